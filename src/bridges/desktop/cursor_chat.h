#pragma once
// Cursor answering the phone: typing into a chat that exists, starting a new
// chat, and the cursor-desktop backend, which hands a whole conversation to
// Cursor's Agents window and waits for the answer in Cursor's database.
//
// The phone sends its whole chat each time. cursor_chat_map remembers, per
// conversation key, the Cursor chat that holds it, how many messages were
// handed over and a digest of them: a request whose first messages differ
// from those (two phone chats that both start with "hi") starts a chat of its
// own instead of landing in the other one.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridges/desktop/cursor_db.h"
#include "models/chat_replies.h"

namespace tovan::cursor {

struct CursorChatMessage {
  std::string role;
  std::string text;  // trimmed, never empty
  bool operator==(const CursorChatMessage&) const = default;
};

std::vector<CursorChatMessage> cursor_chat_messages(const nlohmann::json& messages);
// The first 400 characters of the first message that isn't "system".
std::string cursor_conversation_key(const std::vector<CursorChatMessage>& conversation);
// A digest of the first `count` messages (all there are when fewer).
std::string cursor_conversation_digest(const std::vector<CursorChatMessage>& conversation, size_t count);
// from 0: the whole conversation for a new chat; else what came after `from`.
std::string cursor_prompt_text(const std::vector<CursorChatMessage>& conversation, size_t from);

// The chat the phone's new chat became: the newest row of `after` that
// wasn't in `before` and isn't a sub-agent's (Cursor may start one beside it).
std::optional<std::string> newest_new_cursor_chat(const std::vector<CursorComposerRow>& before,
                                                  const std::vector<CursorComposerRow>& after);

std::expected<std::string, std::string> answer_with_cursor(const nlohmann::json& body);
std::expected<void, std::string> send_to_cursor_chat(std::string_view composer_id, std::string_view text);
std::expected<void, std::string> new_cursor_chat(std::string_view text);

// The two typing procedures as blocking-pool jobs; success answers the empty text.
std::shared_ptr<ToolRun> cursor_send_job(std::string composer_id, std::string text);
std::shared_ptr<ToolRun> new_cursor_chat_job(std::string text);

// Forgets every conversation (a restart does the same).
void forget_cursor_chats_for_tests();

// Registers the backend and cursor_db_path with the model list.
void register_cursor_backend();

}  // namespace tovan::cursor
