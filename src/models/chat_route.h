#pragma once
// src/models is the chat-completion engine: routing a chat request to one of
// its backends (one table of them: chat_backends.h), the relay to the
// OpenAI-compatible APIs, replies and event streams, the model list, ChatGPT
// (chat, sign-in, tokens), Ollama and web research.
//
// Others may call: answer_chat_request (here) for the chat route; models.h for
// the model list; chatgpt_sign_in.h, chatgpt_tokens.h, ollama.h, websearch.h
// and created_pictures.h for their own routes and commands; chat_messages.h
// and attachments.h for the phone's messages and the files they carry. A subsystem that builds a
// backend registers it through change_chat_backends (chat_backends.h) and
// change_model_sources (model_sources.h) at start-up. Everything else in the
// folder is internal.
//
// This header: POST /v1/chat/completions: the model text routed to one of the
// backends, one activity line, and the backend's answer (whole or streamed).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/chat_replies.h"

namespace tovan {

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
  std::shared_ptr<StopSignal> caller_gone;   // fires when the caller goes away; may be null
};

// Everything of the chat route after the caller check.
boost::asio::awaitable<ChatReply> answer_chat_request(std::shared_ptr<AppState> state, ChatCall call);

}  // namespace tovan
