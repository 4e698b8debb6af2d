#pragma once
// The agent tools list_chats and send_to_chat: the user's chats on this PC and
// on the linked PCs, reached only through each PC's HTTP API (this PC on
// loopback, the others through the relay), as the phone reaches them.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

struct ChatPc {
  std::string id;    // "this", or the other PC's id
  std::string name;  // shown to the agent
  std::string base;  // ends in "/v1"
  std::string code;  // the Bearer code
};

inline constexpr uint64_t k_list_chats_default = 40;

// This PC first, then every linked PC when a relay address is set.
std::vector<ChatPc> chat_pcs(AppState& state);

// GET (no body) or POST (a JSON body) of base + path with a fresh client and
// its own time limit: the reply's JSON (a body that is no JSON reads as {}),
// or "{name} didn't answer: …" / "{name} said {status}[: {msg}]". Blocks.
std::expected<nlohmann::json, std::string> post_json_to_pc(const ChatPc& pc, std::string_view path,
                                                           const std::optional<nlohmann::json>& body,
                                                           int64_t limit_ms);

// The action for one node of the ChatGPT window's screen.
nlohmann::json build_gpt_action(const nlohmann::json& screen, const nlohmann::json& node, std::string_view action,
                                std::string_view input);

// What send_to_chat delivers: the agent's words behind a line saying whose.
std::string agent_chat_message(std::string_view from, std::string_view text);

// Control characters (line breaks included) as spaces, so a chat stays on one line.
std::string one_line(std::string_view text);

// The chats, newest first, one line each ending with the reference to give
// send_to_chat; never fails.
boost::asio::awaitable<std::string> list_chats(std::shared_ptr<AppState> state, uint64_t limit);
// The agent's message into one chat: "Sent to that chat on {pc}." or why not.
boost::asio::awaitable<std::expected<std::string, std::string>> send_to_chat(std::shared_ptr<AppState> state,
                                                                              std::string chat, std::string text,
                                                                              std::string from);

}  // namespace tovan
