#pragma once
// Cursor's chats (it calls them composers) as its state database keeps them:
// the file's place, the phone's list of them, the live chat behind an
// archived one, one chat's messages and one chat's state. Read only: Cursor
// writes the file while we read it, and every call opens a connection of its
// own and waits up to cursor_db_busy for Cursor's locks.
//
// Values are taken as TEXT or BLOB alike and decoded lossily before JSON is
// parsed, so one bad byte never drops a message. A value of Cursor's that is
// missing, of the wrong type or not JSON counts as missing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "histories/history_reply.h"

namespace tovan::cursor {

inline constexpr std::string_view k_not_installed = "Cursor isn't installed on this PC";
inline constexpr std::string_view k_chat_gone = "That chat isn't in Cursor on this PC any more.";

// An open read-only connection to state.vscdb.
class CursorDb;
using CursorDbRef = std::shared_ptr<CursorDb>;

struct CursorComposerState {
  std::string model;  // "auto" when Cursor names none
  bool generating = false;
  nlohmann::json data;
};

struct CursorConversation {
  // Roles "user", "thinking", "step", "assistant"; the assistant messages
  // were written by `model`.
  std::vector<histories::HistoryMessage> messages;
  std::string model;
  // Different for every reading, the same for a reading handed out again:
  // what was made of an unchanged conversation can be kept under it.
  uint64_t reading = 0;
};
// A conversation as the cache keeps it: shared by every reader, never changed.
using SharedConversation = std::shared_ptr<const CursorConversation>;

// APPDATA (else XDG_CONFIG_HOME, else ~/.config)/Cursor/User/globalStorage/state.vscdb
// when it exists.
std::optional<std::filesystem::path> cursor_db_path();
std::expected<CursorDbRef, std::string> open_cursor_db();
#ifdef TOVAN_TEST_HOOKS
// How many times open_cursor_db was called.
uint64_t cursor_db_opens_for_tests();
#endif

std::optional<nlohmann::json> cursor_kv_value(CursorDb& db, std::string_view key);
std::set<std::string> cursor_composer_ids();
std::optional<std::string> cursor_chat_name(CursorDb& db, std::string_view composer_id);
std::optional<CursorComposerState> cursor_composer_state(CursorDb& db, std::string_view composer_id);
// An archived chat followed to the newest live chat of its name; never fails.
std::string current_cursor_chat(std::string_view composer_id);
// Entries {title, id, status, lastActivity, model}, newest first; never fails.
nlohmann::ordered_json list_cursor_chats();
std::expected<CursorConversation, std::string> read_cursor_conversation(std::string_view composer_id);
// The same without a copy: an unchanged chat hands out what was read before.
std::expected<SharedConversation, std::string> read_shared_cursor_conversation(std::string_view composer_id);
// history_reply of the chat's conversation, its model named: only the shown
// messages are written out, and an unchanged chat answers with the reply
// written from its last reading.
std::expected<histories::HistoryReply, std::string> read_cursor_history(std::string_view composer_id, uint64_t after,
                                                                        bool keep_steps);

// read_cursor_history of the chat an archived one was followed to
// (current_cursor_chat), as the phone polls it: while neither the database
// nor its WAL file changed, the last reply comes back without the database
// being opened.
std::expected<histories::HistoryReply, std::string> read_current_cursor_history(std::string_view composer_id,
                                                                                uint64_t after, bool keep_steps);

// The ids of the bubbles a chat's header list names now.
std::expected<std::set<std::string>, std::string> cursor_bubble_ids(std::string_view composer_id);
struct CursorNewAnswers {
  bool generating = false;
  std::vector<std::string> answers;  // trimmed, in the chat's order
};
// Whether the chat is generating, and the assistant texts of the bubbles its
// header list names beyond `seen`: only those bubbles are read, so a look at
// a long chat costs its header list and the new bubbles.
std::expected<CursorNewAnswers, std::string> read_cursor_answers_since(std::string_view composer_id,
                                                                        const std::set<std::string>& seen);

std::string cursor_tool_line(const nlohmann::json& tool);

// Every chat row with what tells a new chat of the phone's apart: when it
// was made and whether it is a sub-agent's. A database that can't be read is
// an error ("Couldn't read Cursor's chats: …"), never an empty list.
struct CursorComposerRow {
  std::string id;
  int64_t created = 0;
  bool subagent = false;
};
std::expected<std::vector<CursorComposerRow>, std::string> cursor_composer_rows();
std::string cursor_tool_details(const nlohmann::json& tool);

}  // namespace tovan::cursor
