/*
 * Renames a chat by working Claude Desktop's own interface, then judges the result by reading the
 * sidebar back. An attempt clicks the chat's row, opens its menu, pastes the name and polls until
 * that title is listed, so keys sent without a visible result still count as a failure. The job
 * around it makes a second attempt only when a fresh look still lacks the name. The input lock is
 * taken per attempt, so other work may get in between the two.
 */
#include "bridges/claude/claude_rename.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "bridges/claude/claude_new_chat.h"
#include "bridges/claude/claude_window.h"
#include "bridges/ui/ui_toolkit.h"
#include "core/text_utils.h"

namespace tovan {

namespace {

using platform::Key;

// Keys go to whatever window is in front: only into Claude's (a desktop that
// can't tell its foreground window lets them go).
bool claude_in_front(platform::WindowId window) {
  auto front = platform::desktop()->foreground_window();
  return !front || *front == window;
}

// A listing that can't be read counts as not showing the title, so the callers just look again or
// retry.
bool sidebar_shows(platform::WindowId window, std::string_view title) {
  return session_list_has_title(parse_sidebar_sessions(window), title).value_or(false);
}

}  // namespace

std::expected<bool, std::string> session_list_has_title(
    const std::expected<std::vector<SidebarSession>, std::string>& sessions, std::string_view title) {
  if (!sessions) return std::unexpected(sessions.error());
  return std::ranges::any_of(*sessions, [&](const SidebarSession& s) { return s.title == title; });
}

std::expected<void, std::string> rename_typing_error(std::expected<void, std::string> result) {
  if (result) return result;
  return std::unexpected(fmt::format("couldn't type the new name: {}", result.error()));
}

std::expected<void, std::string> rename_desktop_chat(std::string_view title, std::string_view new_name) {
  std::lock_guard input_lock(claude_input_lock());
  // The sidebar match is exact, so the trimmed name is both what gets pasted and what is looked
  // for.
  const std::string name(trim_white_view(new_name));
  if (name.empty()) return std::unexpected(std::string(k_give_it_a_name));
  auto window = ensure_claude_desktop(false);
  if (!window) return std::unexpected(window.error());

  // Windows can refuse a change of foreground window from a process without recent input, so the
  // Alt tap has to come before bring_to_front.
  InputSimulator input;
  (void)input.tap(Key::named("Alt"));
  bring_to_front(*window);
  settle_for("claude_open_front_settle");

  auto chat = find_sidebar_chat(*window, title);
  if (!chat) return std::unexpected(chat.error());
  auto point = element_center(chat->element);
  if (!point) return std::unexpected(point.error());
  click_at(point->x, point->y);
  settle_for("claude_rename_chat_settle");

  if (auto menu = press_menu_entry(*window, fmt::format("More options for {}", title)); !menu) return menu;
  // Starting as an error makes the loop run at least once; after 10 misses the last look's error
  // is returned.
  std::expected<void, std::string> rename = std::unexpected(std::string());
  for (int round = 0; round < 10 && !rename; ++round) {
    settle_for("claude_rename_menu_poll");
    rename = press_menu_entry(*window, "Rename");
  }
  if (!rename) {
    if (claude_in_front(*window)) (void)input.tap(Key::named("Escape"));
    return rename;
  }

  settle_for("claude_rename_box_settle");
  if (!claude_in_front(*window)) return std::unexpected(std::string(k_claude_not_in_front));
  {
    KeptClipboardText kept;
    if (auto copied = clipboard_error(copy_text_to_clipboard(name)); !copied) return copied;
    auto typed = paste_over_and_enter(input);
    // The clipboard goes back only after this pause, and before the typing result is judged, so a
    // failed paste restores it too.
    settle_for("claude_enter_settle");
    kept.put_back();
    if (!typed) return rename_typing_error(std::move(typed));
  }

  for (int round = 0; round < 16; ++round) {
    settle_for("claude_rename_check_poll");
    if (sidebar_shows(*window, name)) return {};
  }
  return std::unexpected(std::string(k_rename_not_taken));
}

std::expected<void, std::string> rename_chat_job(AppState& state, std::string_view title, std::string_view new_name) {
  const std::string name(trim_white_view(new_name));
  auto renamed = rename_desktop_chat(title, new_name);
  if (!renamed) {
    // The first attempt may have been taken after its last look.
    settle_for("claude_rename_retry");
    auto window = ensure_claude_desktop(false);
    // For an empty name the second attempt only returns k_give_it_a_name again. Otherwise its
    // error replaces the first one.
    if (name.empty() || !window || !sidebar_shows(*window, name)) {
      if (auto again = rename_desktop_chat(title, new_name); !again) return again;
    }
  }
  app_log(state, "info",
          fmt::format("Renamed “{}” to “{}” in Claude Desktop from the phone", clip_chars(title, 200, "…"),
                      clip_chars(name, 200, "…")));
  return {};
}

}  // namespace tovan
