#pragma once
// A whole chat written as one prompt text for a command-line agent, each
// message between marks that carry a code made up for this one text, so text
// inside a message that imitates a mark or another speaker stays part of it.
#include <functional>
#include <span>
#include <string>

namespace tovan::chats {

struct AgentChatItem {
  std::string writer;  // "User", "Assistant", ...; cleaned before it stands in a mark
  std::string text;    // written unchanged
};

inline constexpr size_t k_agent_mark_code_length = 16;

// The opening paragraph with the code, an empty line, then one block per item
// ("[code from \"writer\"]", the text, "[code end]") with an empty line
// between blocks. The code is drawn again while any item's text contains it.
std::string wrap_chat_for_agent(std::span<const AgentChatItem> items);
// The same with the codes drawn from draw_code (for tests).
std::string wrap_chat_for_agent(std::span<const AgentChatItem> items, const std::function<std::string()>& draw_code);

}  // namespace tovan::chats
