#include "models/chat_backends.h"

#include <mutex>

#include "core/async.h"
#include "models/chatgpt_chat.h"

namespace tovan {

using nlohmann::json;

namespace {

std::mutex g_mutex;
ChatBackends g_registered;

Task<ChatReply> cursor_chat_not_built(std::shared_ptr<AppState> state, json, std::string, std::string) {
  co_return error_reply(*state, 502, std::string("Cursor: ") + k_backend_not_built);
}

Task<ChatReply> delivery_not_built(std::shared_ptr<AppState> state, json, std::string, std::string, std::string, bool) {
  co_return error_reply(*state, 502, std::string("Claude Desktop: ") + k_backend_not_built);
}

Task<ChatReply> plain_delivery_not_built(std::shared_ptr<AppState> state, json, std::string, std::string) {
  co_return error_reply(*state, 502, std::string("Claude Desktop: ") + k_backend_not_built);
}

ToolOutcome tool_not_built() { return std::unexpected(std::string(k_backend_not_built)); }

}  // namespace

void change_chat_backends(const std::function<void(ChatBackends&)>& change) {
  std::lock_guard lock(g_mutex);
  change(g_registered);
}

ChatBackends chat_backends() {
  ChatBackends b;
  {
    std::lock_guard lock(g_mutex);
    b = g_registered;
  }
  if (!b.chat_via_chatgpt) b.chat_via_chatgpt = chat_via_chatgpt;
  if (!b.run_claude_code) b.run_claude_code = [](std::shared_ptr<AppState>, std::string, json) { return tool_not_built(); };
  if (!b.run_codex) b.run_codex = [](std::shared_ptr<AppState>, std::string, json) { return tool_not_built(); };
  if (!b.ask_cursor_agent) b.ask_cursor_agent = [](json, std::shared_ptr<AppState>) { return tool_not_built(); };
  if (!b.deliver_to_cursor_chat) b.deliver_to_cursor_chat = cursor_chat_not_built;
  if (!b.deliver_with_message_id) b.deliver_with_message_id = delivery_not_built;
  if (!b.deliver_without_message_id) b.deliver_without_message_id = plain_delivery_not_built;
  return b;
}

}  // namespace tovan
