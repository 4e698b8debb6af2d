#pragma once
// The backends of the chat route: one table of {id, display name, kind,
// entry}, and the functions that other subsystems build (the command-line
// tools, Cursor's agent, the deliveries into Claude Desktop and Cursor chats).
// Those subsystems register their functions at start-up (they build on this
// one, so it cannot call them directly); one that is not registered answers
// that its backend is not available in this build yet. The ChatGPT sign-in
// lives here and is the default of chat_via_chatgpt.
//
// A function that returns a task must not be a capturing coroutine lambda:
// call a free coroutine that takes its parameters by value.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/chat_replies.h"

namespace tovan {

// Where a delivery goes.
struct ChatDelivery {
  std::string backend;     // "claude-desktop" or the chat-id backend; empty for a Cursor chat
  std::string target;      // the chat's name or id (a Cursor chat: its name after "cursor:")
  std::string message_id;  // the body's "tovan_msg_id"; may be empty
  bool queue = false;      // the body's "tovan_queue" is true
};

// Chat through a sign-in: (state, model, body, stream).
using ChatFn =
    std::function<boost::asio::awaitable<ChatReply>(std::shared_ptr<AppState>, std::string, nlohmann::json, bool)>;
// A program that answers when done; blocking, run on the blocking pool:
// (state, model, body).
using ChatToolFn = std::function<ToolOutcome(std::shared_ptr<AppState>, std::string, nlohmann::json)>;
// A message delivered into a chat of a desktop program: (state, body, where).
using ChatDeliveryFn =
    std::function<boost::asio::awaitable<ChatReply>(std::shared_ptr<AppState>, nlohmann::json, ChatDelivery)>;

struct ChatBackends {
  ChatFn chat_via_chatgpt;
  ChatToolFn run_claude_code;
  ChatToolFn run_codex;
  ChatToolFn ask_cursor_agent;  // Cursor has one agent, whatever model the request names
  ChatDeliveryFn deliver_to_cursor_chat;
  ChatDeliveryFn deliver_with_message_id;     // a Claude Desktop chat, the phone's message id known
  ChatDeliveryFn deliver_without_message_id;  // a Claude Desktop chat, no message id
};

// Lets a subsystem register its functions (at start-up, or a test its fakes).
void change_chat_backends(const std::function<void(ChatBackends&)>& change);
// A copy of the registered functions with the stand-ins filled in where none
// is registered.
ChatBackends chat_backends();

// The one sentence of a backend that is not built in; its answer is
// "{display name}: {sentence}".
inline constexpr const char* k_backend_not_built = "This backend isn't available in this build yet.";

// How a backend is reached.
enum class BackendKind {
  desktop_chat,  // delivered into the Claude Desktop chat that the model names
  chat_id,       // the chat-id prefix: a Claude Desktop chat by id, or "cursor:" and a Cursor chat; lists no models
  sign_in,       // through the user's ChatGPT sign-in
  tool,          // a program that answers when done
  openai_api,    // the OpenAI API with the user's OpenAI key
  api_provider,  // an OpenAI-compatible API provider with the user's key for it (see providers.h)
  local_server,  // Ollama's OpenAI-compatible API, no key
};

struct ChatBackendRow;

// One routed chat request that passed every check of the route.
struct BackendCall {
  std::shared_ptr<AppState> state;
  const ChatBackendRow* row = nullptr;
  std::string backend;  // the row's id
  std::string model;    // the text after "{backend}/"
  nlohmann::json body;
  bool stream = false;
  Settings settings;      // as the request found them
  ChatBackends backends;  // as the request found them
  std::shared_ptr<StopSignal> caller_gone;  // may be null
};

using BackendEntry = boost::asio::awaitable<ChatReply> (*)(BackendCall call);

struct ChatBackendRow {
  std::string_view id;    // the prefix of model ids
  std::string_view name;  // the backend's name in messages
  BackendKind kind;
  BackendEntry entry;
};

// Every backend, in the order the model list asks them; the chat-id prefix last.
std::span<const ChatBackendRow> chat_backend_table();
const ChatBackendRow* find_chat_backend(std::string_view id);
// The ids of the backends that list models (all but the chat-id prefix), in order.
std::span<const std::string_view> listed_backend_ids();

}  // namespace tovan
