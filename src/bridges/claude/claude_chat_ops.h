#pragma once
// What the phone does to Claude Desktop's chats besides sending: stopping
// Claude at work, reading the question Claude asks with the buttons that
// answer it, and pressing one of them. Blocking: run on the blocking pool.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "platform/desktop.h"

namespace tovan {

// The question on screen and the buttons that answer it.
struct PermissionPrompt {
  std::string question;              // folded, at most 300 characters; "" when none was found
  std::vector<std::string> choices;  // button names in tree order, folded, no two equal in a row
  bool operator==(const PermissionPrompt&) const = default;
};

// One element as the prompt rules see it.
struct PromptElement {
  int32_t control_type = 0;
  std::string name;
  std::optional<platform::Rect> rect;  // nullopt when it could not be read
};

inline constexpr int32_t k_type_text = 50020;
inline constexpr std::string_view k_own_session_question = "Start this in its own session?";

// The buttons that answer, from a listing in tree order.
std::vector<std::string> prompt_choices(const std::vector<PromptElement>& elements);
// The text that goes with those buttons, from a second listing.
std::string prompt_question(const std::vector<PromptElement>& elements, const std::vector<std::string>& choices);

// Stops Claude in the chat of that title (blank: the chat shown): a stop
// button, else Escape. Holds claude_input_lock.
std::expected<void, std::string> stop_claude_job(AppState& state, std::string_view title);
// Presses the button of that name in the chat (blank title, or a chat not in
// the sidebar: the chat shown). Holds claude_input_lock when it opens a chat.
std::expected<void, std::string> answer_claude_job(AppState& state, std::string_view title, std::string_view choice);
// The prompt Claude Desktop shows; changes nothing.
std::expected<PermissionPrompt, std::string> claude_asking_job();
// claude_asking_job one at a time: callers arriving meanwhile share its result.
std::expected<PermissionPrompt, std::string> read_claude_asking();

}  // namespace tovan
