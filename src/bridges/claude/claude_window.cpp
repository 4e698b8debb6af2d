/*
 * Looks for Claude Desktop's window in the desktop's window list and, when none matches, launches
 * the app and polls that same search until a window shows or time runs out. The launch goes by
 * Store app id first and falls back to fixed program paths. ensure_claude_desktop takes neither
 * the input lock nor the starting flag; both are process-wide objects that callers use to
 * coordinate.
 */
#include "bridges/claude/claude_window.h"

#include <fmt/format.h>

#include "bridges/claude/claude_desktop_app.h"
#include "core/log.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/system.h"

namespace tovan {

namespace claude_desktop {

// The order matters, as the caller starts the first path that exists. Nothing is checked here, and
// an unset folder just drops its candidates, so the list can be empty.
std::vector<std::filesystem::path> program_files() {
  std::vector<std::filesystem::path> out;
  if (auto local = platform::local_appdata_dir()) {
    out.push_back(*local / "AnthropicClaude" / "claude.exe");
    out.push_back(*local / "Programs" / "claude" / "claude.exe");
  }
  if (auto program_files = platform::env("ProgramFiles"); program_files && !program_files->empty())
    out.push_back(std::filesystem::path(*program_files) / "Claude" / "claude.exe");
  return out;
}

}  // namespace claude_desktop

std::optional<platform::WindowId> find_claude_window() {
  auto d = platform::desktop();
  std::optional<platform::WindowId> best;
  int64_t best_area = 0;
  for (const auto& w : d->windows()) {
    if (!w.visible || w.title.empty() || !w.rect) continue;
    auto image = d->process_image(w.pid);
    if (!image || !ascii_equal_ignoring_case(last_path_component(*image), claude_desktop::k_image_name)) continue;
    // Widening before the subtraction keeps extreme coordinates from overflowing; left -1920,
    // right 0, top 0, bottom 1080 gives 1920 * 1080 = 2073600.
    const int64_t area = (int64_t{w.rect->right} - w.rect->left) * (int64_t{w.rect->bottom} - w.rect->top);
    // Z order runs from the top: on a tie the window further back wins.
    if (!best || area >= best_area) {
      best = w.id;
      best_area = area;
    }
  }
  return best;
}

namespace {

// The Store app's id, empty when there is none or the query ran too long.
std::expected<std::string, std::string> store_app_id(platform::Desktop& d) {
  auto id = d.store_app_id(claude_desktop::k_store_pattern, timing_ms("claude_store_query_limit"));
  if (id) return trim_white(*id);
  // Only a timeout turns into an empty id, which sends the caller on to the program files; other
  // errors end the start.
  if (id.error().code != platform::k_e_timeout) return std::unexpected(platform::desktop_error_text(id.error()));
  file_log("warn", "The query for Claude Desktop's Store app took too long; looking for its program files");
  return std::string();
}

}  // namespace

std::expected<platform::WindowId, std::string> ensure_claude_desktop(bool start) {
  if (auto window = find_claude_window()) return *window;
  if (!start) return std::unexpected("Claude Desktop isn't open");

  auto d = platform::desktop();
  auto app_id = store_app_id(*d);
  if (!app_id) return std::unexpected(app_id.error());
  // An empty id skips the Store start, and a Store start that returns false still leaves the
  // program files to try.
  bool launched = !app_id->empty() && d->start_store_app(*app_id);
  if (!launched) {
    for (const auto& path : claude_desktop::program_files()) {
      if (!d->program_file_exists(path)) continue;
      // The first existing file decides: if it fails to start, later paths are not tried.
      if (auto started = d->start_program(path); !started)
        return std::unexpected(
            fmt::format("couldn't start Claude Desktop: {}", platform::desktop_error_text(started.error())));
      launched = true;
      break;
    }
    if (!launched) return std::unexpected("Claude Desktop isn't installed");
  }

  // Taken after the launch, so a slow Store query doesn't use up the wait for the window.
  const int64_t since = d->now();
  for (;;) {
    if (auto window = find_claude_window()) {
      // A window that just appeared is not ready for input yet.
      d->pause(timing_ms("claude_open_settle"));
      return *window;
    }
    // Checked after each look, so even an expired wait gets a last one: with limit 1000 and poll
    // 300, looks fall at about 0, 300, 600, 900 and 1200.
    if (d->now() - since > timing_ms("claude_open_limit")) return std::unexpected("Claude Desktop didn't open");
    d->pause(timing_ms("claude_open_poll"));
  }
}

std::mutex& claude_input_lock() {
  static std::mutex lock;
  return lock;
}

std::atomic<bool>& claude_starting() {
  static std::atomic<bool> flag{false};
  return flag;
}

void start_claude_for_chats(AppState& state) {
  // Built before anything else runs, so its destructor clears the flag on a return or an exception
  // alike.
  struct ClearFlag {
    ~ClearFlag() { claude_starting().exchange(false); }
  } clear_flag;
  app_log(state, "info", "Starting Claude Desktop for the phone");
  if (auto window = ensure_claude_desktop(true); !window)
    app_log(state, "err", fmt::format("Couldn't start Claude Desktop: {}", window.error()));
}

std::expected<platform::WindowId, std::string> start_claude_desktop_job() { return ensure_claude_desktop(true); }

}  // namespace tovan
