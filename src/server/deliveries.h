#pragma once
// Phone messages with the phone's message id (tovan_msg_id) into a Claude
// Desktop chat or a Cursor chat: typed in at most once. A message for a busy
// Claude Desktop chat that asks for it (tovan_queue) waits in the queue
// instead. Start-up registers both with the chat route.
#include <memory>

#include <nlohmann/json.hpp>

#include "core/async.h"
#include "core/state.h"
#include "models/chat_backends.h"

namespace tovan {

Task<ChatReply> deliver_with_message_id(std::shared_ptr<AppState> state, nlohmann::json body, ChatDelivery where);
// where.target is the Cursor composer id (the model after "cursor:").
Task<ChatReply> deliver_to_cursor_chat(std::shared_ptr<AppState> state, nlohmann::json body, ChatDelivery where);

// The text typed into a Cursor chat: the message, and when files were saved a
// blank line, "Sent from the phone, saved on this PC:" and one "- " line per
// path; the whole trimmed.
std::string cursor_delivery_text(std::string_view message, const std::vector<std::filesystem::path>& saved);

void register_queue_deliveries();

}  // namespace tovan
