#pragma once
// The phone's and the window's chats kept on this PC: one JSON file per chat in
// the folder "chats" of the data folder, merged from every copy that arrives.
//
// Every change (merge, replace, remove, single-message write) goes through that
// chat's own writer (chats/chat_writer.h), so two writers of one chat never
// lose each other's messages while writers of different chats never wait on
// each other. A file is replaced by renaming its temporary file over it
// in one step, so a failed or interrupted write leaves the previous copy in
// place. Loading and listing see what the chats' writers hold, written or
// not; listing holds only the list index's own lock while it reads files.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chats/chat_writer.h"
#include "core/state.h"

namespace tovan::chats {

using nlohmann::json;
using ChatStatus = std::expected<void, std::string>;

inline constexpr std::string_view k_chat_has_no_id = "That chat has no id.";
// Kept id characters that name a file.
inline constexpr size_t k_chat_file_id_limit = 80;

// The folder "chats" beside settings.json (the relative "chats" when the path
// has no folder); created with its parents, a failure ignored.
std::filesystem::path synced_chats_dir(const std::filesystem::path& settings_path);

// Says in the activity log which chat files were found damaged since the
// last call, naming each chat.
void log_damaged_chats(AppState& state);

// The file name of a chat id: an id of 1 to 80 ASCII letters, digits, "-" and
// "_" gives "<id>.json"; any other non-empty id gives its first 80 such
// characters, "-" and the first 12 hex digits of its SHA-256, so two ids never
// share a file. The empty id has no file ("").
std::string synced_chat_file_name(std::string_view id);
// The chat's file in synced_chats_dir; nothing for the empty id.
std::optional<std::filesystem::path> synced_chat_path(const std::filesystem::path& settings_path,
                                                      std::string_view id);

// The stored chat as it is in its file (any JSON value); nothing when the file
// is missing or unreadable, or the id is empty. A damaged file (cut short,
// broken bytes) is read as far as its last whole message, kept as
// "<name>.json.bad" and written back with what it still holds.
std::optional<json> load_synced_chat(const std::filesystem::path& settings_path, std::string_view id);

// Writes the chat as compact JSON (keys in ascending byte order) through
// "<name>.json.tmp" renamed over "<name>.json", under the chat's lock. A
// failed write says "The change wasn't saved (…)." with the system's text.
ChatStatus save_synced_chat(const std::filesystem::path& settings_path, std::string_view id, const json& chat);

// The message's id when a non-empty string, else "<time>|<text>".
std::string message_key(const json& message);
// An integer within the signed 64-bit range at the key of an object; 0 for
// anything else (missing, another type, a fraction or exponent, too large).
int64_t read_int_field(const json& value, std::string_view key);

// The string accounts in order, a single non-empty "account" that none of
// them equals first, empty texts removed.
std::vector<std::string> chat_accounts(const json& chat);
// deletedMessages when the chat is an object and it is one; else {}.
json chat_deletions(const json& chat);
// first, with each entry of second that is later than first's (or that first
// lacks as an integer); equal times keep first's entry.
json merge_deletions(const json& first, const json& second);
// The chat without the messages (and their pictures) that the united
// deletions name; updatedAt raised to the latest deletion.
json apply_deletions(json chat, const json& deletions);
// The merge of a stored copy with an arriving one (both present), without the
// file work: messages united by key, the newer copy's fields, pictures and
// accounts united, deletions applied.
// With origins, where each message of the result came from: the index in
// the stored copy's list of a stored message kept as it was, else -1; and
// each message's key. Left empty when they could not be told.
struct MergeOrigins {
  std::vector<int64_t> from_stored;
  std::vector<std::string> keys;
};
json merge_chat_copies(json stored, const json& incoming, MergeOrigins* origins = nullptr);

// One message written into a chat (created when missing): a message with the
// same key gets the new message's keys over its own. Written before it returns.
ChatStatus upsert_chat_message(AppState& state, std::string_view chat_id, const json& message);
// The same, handed to the chat's writer: returns at once and touches no file
// (the live copy's writes). Reads see it at once; the disk soon after: within
// "chat_save_gap", or "chat_stream_save_gap" for a rewrite of a reply still
// streaming (SaveUrgency::streaming).
ChatStatus queue_chat_message(AppState& state, std::string_view chat_id, json message,
                              SaveUrgency urgency = SaveUrgency::normal);
// What a reader holding the chat up to the message keyed `key` lacks: the
// chat's fields, "from" (where the returned messages start in the stored
// list) and only the messages after that one, with only the pictures they
// name. The whole chat, without "from", when no message has that key (it was
// deleted, or the chat was never read), so the reader takes it all.
json synced_chat_after(json chat, std::string_view key);

// Merges an arriving copy into the stored one and saves the result.
std::expected<json, std::string> merge_synced_chat(AppState& state, const json& chat);
// Saves the given chat in place of the stored one, keeping only the stored
// copy's deletions.
std::expected<json, std::string> replace_synced_chat(AppState& state, const json& chat);
// Deletes the chat's file; a missing file is an error too.
ChatStatus remove_synced_chat(AppState& state, std::string_view id);

// {"chats": [ChatSummary...]}, newest updatedAt first (stable).
// Answered from an index of the folder's files: only files whose size,
// modification time or inode moved are read again.
json list_synced_chats(const std::filesystem::path& settings_path);
// The same list as the reply's bytes, kept while no file changed.
// After a few chats changed, the kept reply is spliced rather than written whole.
std::shared_ptr<const std::string> synced_chats_body(const std::filesystem::path& settings_path);
// The list of the folder listed last, written whole from its index (what the
// spliced reply must equal); empty before any listing.
std::string synced_chats_body_rebuilt(const std::filesystem::path& settings_path);
// {id, title, updatedAt, count, kind, model, accounts} of one stored chat.
json chat_summary(const json& chat);
// "claude-cli", "claude-desktop", "deepseek", "gpt", "gemini", "grok", "claude" or "other".
std::string chat_kind(const json& chat);

}  // namespace tovan::chats
