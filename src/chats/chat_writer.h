#pragma once
// One writer per synced chat file. Changes that nobody waits for (the live
// copy's messages) are queued and applied together on the blocking pool, then
// written once; changes that are answered (the phone's copies, removals) are
// applied and written before they return. The parsed chat is kept while the
// chat is in use and dropped after a quiet time, so a conversation costs one
// parse, not one per message.
//
// Reads go through the writer too: they see every queued change, written or
// not. Nothing is acknowledged before it is on disk: queued changes are told
// to no one, and an answered change writes everything queued before it.
//
// Lock order: a chat's own lock, then its file's store lock. Saves take the
// chat's save lock, then the store lock; never the other way round.
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tovan::chats {

// The stored value: nothing when there is no file (or it was set aside).
using StoredChat = std::optional<nlohmann::json>;

// Queues a change of the chat in this file; returns at once, touching no file.
void change_chat_behind(const std::filesystem::path& file, std::function<void(StoredChat&)> change);

// Applies the queued changes, then this one, and writes the result before it
// returns. The change returns the value to keep, or an error that leaves the
// chat as it was.
std::expected<nlohmann::json, std::string> change_chat_now(
    const std::filesystem::path& file, const std::function<std::expected<nlohmann::json, std::string>(StoredChat&)>& change);

// Deletes the file; queued changes made before it are dropped with it. A
// missing file is an error unless the writer held the chat unwritten.
std::expected<void, std::string> remove_chat_now(const std::filesystem::path& file);

// The chat with every queued change applied; nothing when there is none (no
// file, unreadable, not UTF-8 or not JSON).
StoredChat read_chat(const std::filesystem::path& file);

// Writes every queued change of every chat before it returns.
void settle_chat_writes();

// Drops the parsed copies of chats untouched for the quiet time and written.
// Called by the writer itself from time to time; tests call it directly.
void drop_quiet_chats(std::chrono::milliseconds quiet);
// How many chats are held parsed right now.
size_t held_chat_count();

}  // namespace tovan::chats
