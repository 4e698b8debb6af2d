#pragma once
// The backends of the chat route that other subsystems build: the
// command-line tools, Cursor's agent, and the deliveries into Claude Desktop
// and Cursor chats. Those subsystems register their functions at start-up
// (they build on this one, so it cannot call them directly); one that is not
// registered answers that its backend is not available in this build yet.
// The ChatGPT sign-in lives here and is the default of chat_via_chatgpt.
//
// A function that returns a task must not be a capturing coroutine lambda:
// call a free coroutine that takes its parameters by value.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "models/chat_replies.h"

namespace tovan {

struct ChatBackends {
  // Chat through the user's ChatGPT sign-in: (state, model, body, stream).
  std::function<boost::asio::awaitable<ChatReply>(std::shared_ptr<AppState>, std::string, nlohmann::json, bool)>
      chat_via_chatgpt;
  // Blocking, run on the blocking pool: (state, model, body).
  std::function<ToolOutcome(std::shared_ptr<AppState>, std::string, nlohmann::json)> run_claude_code;
  std::function<ToolOutcome(std::shared_ptr<AppState>, std::string, nlohmann::json)> run_codex;
  // Blocking: (body, state).
  std::function<ToolOutcome(nlohmann::json, std::shared_ptr<AppState>)> ask_cursor_agent;
  // (state, body, chat name after "cursor:", message id).
  std::function<boost::asio::awaitable<ChatReply>(std::shared_ptr<AppState>, nlohmann::json, std::string, std::string)>
      deliver_to_cursor_chat;
  // (state, body, backend, chat target, message id, queue flag).
  std::function<boost::asio::awaitable<ChatReply>(std::shared_ptr<AppState>, nlohmann::json, std::string, std::string,
                                                  std::string, bool)>
      deliver_with_message_id;
  // (state, body, backend, chat target).
  std::function<boost::asio::awaitable<ChatReply>(std::shared_ptr<AppState>, nlohmann::json, std::string, std::string)>
      deliver_without_message_id;
};

// Lets a subsystem register its functions (at start-up, or a test its fakes).
void change_chat_backends(const std::function<void(ChatBackends&)>& change);
// A copy of the registered functions with the stand-ins filled in where none
// is registered.
ChatBackends chat_backends();

// The one sentence of a backend that is not built in.
inline constexpr const char* k_backend_not_built = "This backend isn't available in this build yet.";

}  // namespace tovan
