/*
 * Checks for, fetches and installs updates through functions handed in by use_update_services.
 * Each update command copies the set under its mutex and calls the copy after releasing it, so a
 * slow download never holds up a replacement of the set. A function that isn't there gives the
 * "aren't available" reply. The Ollama command stands apart: it installs nothing and only looks
 * for the program on the PATH.
 */
#include <mutex>

#include "bridges/claude/ai_apps.h"
#include "commands/pc_commands.h"
#include "core/async.h"
#include "platform/system.h"

namespace tovan {

namespace {

// Guards g_services; both reading and replacing go through it.
std::mutex g_services_mutex;
UpdateServices g_services;

UpdateServices services() {
  std::lock_guard lock(g_services_mutex);
  return g_services;
}

constexpr std::string_view k_no_updates = "Updates aren't available in this build.";

}  // namespace

void use_update_services(const UpdateServices& given) {
  std::lock_guard lock(g_services_mutex);
  g_services = given;
}

Task<CommandResult> cmd_check_update(std::shared_ptr<AppState> state, CommandArgs) {
  // The copy lives in the coroutine's frame, so the function stays alive while its task is
  // awaited, even if the services are replaced meanwhile.
  const auto s = services();
  if (!s.status_json) co_return std::unexpected(std::string(k_no_updates));
  co_return co_await s.status_json(std::move(state));
}

Task<CommandResult> cmd_download_update(std::shared_ptr<AppState> state, CommandArgs args) {
  auto url = args.text("url");
  const auto s = services();
  if (!s.fetch) co_return std::unexpected(std::string(k_no_updates));
  auto saved = co_await s.fetch(std::move(state), std::move(url));
  if (!saved) co_return std::unexpected(saved.error());
  co_return json_string(*saved);
}

CommandResult cmd_install_update(AppState& state, const CommandArgs& args) {
  const auto path = args.text("path");
  const auto s = services();
  // Both are needed before anything starts: a swapped program with no way to exit would leave the
  // old one running.
  if (!s.swap_in || !s.exit_soon) return std::unexpected(std::string(k_no_updates));
  if (auto swapped = s.swap_in(state, path); !swapped) return std::unexpected(swapped.error());
  // Asked only after the swap worked. Without a managed state there is no exit, and the command
  // still succeeds.
  if (auto shared = managed_state()) s.exit_soon(std::move(shared));
  return std::string("null");
}

Task<CommandResult> cmd_install_ollama(std::shared_ptr<AppState>, CommandArgs) {
  // Running a downloaded install script would be unsound: only an Ollama
  // already installed counts.
  auto find = [] {
    const auto path = platform::env("PATH");
    return path && program_on_path(*path, "ollama").has_value();
  };
  // Searching the PATH reads the disk, so it runs on the blocking pool.
  const bool found = co_await on_blocking_pool(std::move(find));
  if (found) co_return json_string("Ollama is already on this PC. Start it and it appears above.");
  // Not found is sent as an error, so the page can tell this advice from the success text above.
  co_return std::unexpected(std::string(
      "Installing Ollama from Tovan isn't available on this system. Install it with your system's package manager "
      "or from Ollama's website, then come back and tick Ollama."));
}

}  // namespace tovan
