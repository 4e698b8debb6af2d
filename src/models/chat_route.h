#pragma once
// POST /v1/chat/completions: the model text routed to one of the backends,
// one activity line, and the backend's answer (whole or streamed).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/chat_replies.h"

namespace tovan {

// The 15 backends in the order they are tried, and the one further id that
// names a Claude Desktop (or "cursor:" Cursor) chat.
inline constexpr std::string_view k_backend_ids[] = {
    "claude-desktop", "claude-cli", "codex-cli", "cursor-desktop", "chatgpt", "openai", "ollama", "claude",
    "deepseek",       "kimi",       "gemini",    "grok",           "perplexity", "openrouter", "custom"};
inline constexpr std::string_view k_chat_id_backend = "claude-desktop-id";

struct RoutedModel {
  std::string backend;
  std::string model;
  bool operator==(const RoutedModel&) const = default;
};

// "backend/model" with a known backend and a model after the slash; else the
// first model-list entry whose id continues with the whole text after its
// first "/"; else nullopt.
std::optional<RoutedModel> route_model(std::string_view model, AppState& state);

// 127.0.0.0/8 or ::1.
bool is_loopback_address(std::string_view ip);
// "{bridge client} (via bridge)" for a loopback caller with a valid header
// value, else the caller's address.
std::string sender_label(std::string_view peer_ip, const std::optional<std::string>& bridge_client);

namespace chats {
struct LiveCopy;
}
// Wraps a backend's reply so the live copy sees every piece that leaves (and
// its end, failure or drop); the pieces pass on unchanged.
ChatReply live_copy_stream(ChatReply reply, chats::LiveCopy copy, std::shared_ptr<AppState> state);

// One chat request that passed the guard.
struct ChatCall {
  std::string peer_ip;                       // standard text form
  std::optional<std::string> bridge_client;  // header "x-tovan-bridge-client"
  nlohmann::json body;
};

// Everything of the chat route after the caller check.
boost::asio::awaitable<ChatReply> answer_chat_request(std::shared_ptr<AppState> state, ChatCall call);

}  // namespace tovan
