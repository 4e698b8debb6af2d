/*
 * Holds one process-wide set of callbacks behind a mutex; readers get a copy, so they run the
 * callbacks without the lock.
 */
#include "models/model_sources.h"

#include <mutex>

namespace tovan {

namespace {
std::mutex g_sources_mutex;
ModelSources g_sources;
}  // namespace

// change runs with the lock held, so it must not call this function or model_sources: the mutex is
// not recursive.
void change_model_sources(const std::function<void(ModelSources&)>& change) {
  std::lock_guard lock(g_sources_mutex);
  change(g_sources);
}

ModelSources model_sources() {
  ModelSources s;
  {
    std::lock_guard lock(g_sources_mutex);
    s = g_sources;
  }
  // Fills the copy, not the shared set, so callers can call each function without testing it for
  // empty.
  if (!s.check_claude_cli) s.check_claude_cli = [] { return false; };
  if (!s.read_sidebar_statuses)
    s.read_sidebar_statuses = []() -> std::expected<std::vector<SidebarRow>, std::string> {
      return std::unexpected(std::string(k_claude_desktop_not_open));
    };
  if (!s.codex_cli_installed) s.codex_cli_installed = [] { return false; };
  if (!s.codex_home) s.codex_home = [] { return std::filesystem::path(); };
  if (!s.codex_model_entries) s.codex_model_entries = [](const nlohmann::json&) { return std::vector<nlohmann::json>{}; };
  if (!s.cursor_db_path) s.cursor_db_path = [] { return std::optional<std::filesystem::path>(); };
  return s;
}

}  // namespace tovan
