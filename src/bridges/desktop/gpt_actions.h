#pragma once
// One action of the phone on one control of the ChatGPT/Codex desktop
// window (a GptAction: a node of a GptScreen with "action" and, to type,
// "input" and "files"), checked against a fresh read before anything is
// pressed or typed. Blocking: run it on the blocking pool.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridges/desktop/gpt_window.h"
#include "bridges/ui/ui_toolkit.h"
#include "platform/desktop.h"

namespace tovan::gpt {

inline constexpr size_t k_message_limit = 100'000;  // bytes

inline constexpr std::string_view k_window_changed = "The GPT window changed. Refresh and try again.";
inline constexpr std::string_view k_missing_control = "Missing control";
inline constexpr std::string_view k_screen_changed = "The screen changed. Refresh and try again.";
inline constexpr std::string_view k_not_visible = "That control is no longer visible.";
inline constexpr std::string_view k_disabled = "That control is disabled.";
inline constexpr std::string_view k_unsupported = "Unsupported GPT control action.";
inline constexpr std::string_view k_missing_message = "Missing message";
inline constexpr std::string_view k_message_size = "Enter a message under 100,000 bytes.";
inline constexpr std::string_view k_draft_present = "There is already a draft on your PC. Send or clear it there first.";
inline constexpr std::string_view k_focus_failed = "Couldn't focus the GPT message box.";
inline constexpr std::string_view k_draft_unverified = "Couldn't verify the draft. Check the PC before sending again.";

// {"ok": true}, or the first check or step that failed. Holds the window's lock.
std::expected<nlohmann::json, std::string> gpt_act(const nlohmann::json& action);

// The app's enabled send button, first in list order.
platform::ElementRef find_send_button(const UiAutomation& automation, platform::WindowId window);

// Control+V into the focused box, then for "send" Enter once the box shows
// the message's start.
std::expected<void, std::string> paste_message(InputSimulator& input, std::string_view action,
                                               const platform::ElementRef& box, std::string_view message);

}  // namespace tovan::gpt
