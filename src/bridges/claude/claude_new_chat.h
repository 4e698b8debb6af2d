#pragma once
// Starting a new Claude Desktop chat from the phone with its first message:
// first without keys or clicks (the "New" button, the box's value, "Send"),
// else the way a user would (Control+N, a click into the box, a paste and
// Enter). Blocking: run on the blocking pool. Holds claude_input_lock for its
// whole run, so it never clicks or types into the middle of a phone message
// being typed.
//
// Pauses come from the timings table: claude_new_settle (after "New" and
// after Control+N), claude_send_press_retry, claude_front_settle,
// claude_click_focus, claude_new_paste_settle (between the paste and Enter)
// and claude_enter_settle (before the user's clipboard goes back).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/state.h"

namespace tovan {

inline constexpr std::string_view k_new_chat_started = "Started a new Claude Desktop chat from the phone";
// Keys are sent only into Claude's window; when another is in front, none is.
inline constexpr std::string_view k_claude_not_in_front =
    "Claude Desktop isn't in front, so nothing was typed. Try again.";

// click_from_bottom: where to click above the window's bottom edge when the
// typing box can't be found (the setting claude_click_from_bottom).
std::expected<void, std::string> new_chat_job(AppState& state, std::string_view text, int32_t click_from_bottom);

}  // namespace tovan
