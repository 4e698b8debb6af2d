#pragma once
// The history of a Claude chat as the phone and the window read it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "histories/chat_folders.h"
#include "histories/history_item.h"

namespace tovan::histories {

// Entries shown by default: the last 200.
inline constexpr uint64_t k_history_window = 200;

struct HistoryMessage {
  std::string role;
  std::string text;
  std::vector<std::string> images;
  std::vector<std::string> looked;
  std::vector<std::string> details;
  std::vector<std::string> sizes;
  std::string at;
  std::vector<std::string> choices;
  std::string ask_id;
  std::string model;  // "assistant" only, where the reader knows it; not part of the reply's JSON
};

struct HistoryReply {
  std::vector<HistoryMessage> messages;
  uint64_t total = 0;
  uint64_t from = 0;
  std::string model;
  uint64_t context = 0;
  // Live keys, present only on the roads that set them.
  std::optional<uint64_t> live_tokens;
  std::optional<std::vector<std::string>> queued;
  std::optional<std::vector<std::vector<std::string>>> queued_pics;
  std::optional<bool> running;
  std::optional<std::string> doing;
  // When set, the messages as history_messages_body wrote them, kept from an
  // unchanged source; `messages` is then empty.
  std::shared_ptr<const std::string> messages_body;
};

nlohmann::json to_json(const HistoryMessage& m);
// {messages, total, from, model, context} and the live keys that are set.
nlohmann::json to_json(const HistoryReply& r);

// to_json's bytes as a JSON reply writes them (compact, keys in byte order),
// written straight from the values: a reply of many megabytes is never built
// twice.
std::string history_reply_body(const HistoryReply& r);
// The same bytes in parts, written messages kept from an unchanged source
// shared among them rather than copied.
std::vector<std::shared_ptr<const std::string>> history_reply_parts(const HistoryReply& r);
std::string history_messages_body(const std::vector<HistoryMessage>& messages);

// Replies whose messages were written already, for sources that did not
// change: a chat polled every few seconds is written once per change. Each
// reply is kept under a key (the source and the query) with the identity of
// the source it was made from. Bounded; the least recently used are dropped
// first.
std::optional<HistoryReply> kept_reply(const std::string& key, std::string_view identity);
// Writes the reply's messages into messages_body (when they are few enough
// megabytes to keep) and keeps the reply; a reply whose body is written
// already is kept with that body.
void keep_reply(const std::string& key, std::string identity, HistoryReply& reply);

// The reply for a list of entries: steps and thinking dropped unless kept,
// each picture shown with its first entry only, empty replies dropped, and
// the entries from `after` on (the last 200 when after is 0).
HistoryReply history_reply(const TranscriptItems& items, uint64_t after, bool keep_steps);
HistoryReply history_reply(const std::vector<HistoryItem>& items, uint64_t after, bool keep_steps);
// The same of messages another program's reader gave (no context known).
HistoryReply history_reply(const std::vector<HistoryMessage>& messages, uint64_t after, bool keep_steps);
// The same, the shown messages' texts moved out of `messages`.
HistoryReply history_reply(std::vector<HistoryMessage>&& messages, uint64_t after, bool keep_steps);
// The index of the first entry that history_reply shows (the list's size
// when it shows none).
size_t first_shown_entry(const TranscriptItems& items, uint64_t after, bool keep_steps);
// The same of messages another program's reader gave.
size_t first_shown_entry(const std::vector<HistoryMessage>& messages, uint64_t after, bool keep_steps);
// history_reply of a transcript, with only the entries it shows parsed whole.
// With `written`, the messages may come as messages_body, kept while the
// file's identity, size and time stay the same.
std::expected<HistoryReply, std::string> transcript_history_reply(const std::filesystem::path& path, uint64_t after,
                                                                  bool keep_steps, bool written = false);
// The entries of the Claude Desktop chat with that title.
std::expected<TranscriptItems, std::string> desktop_history_items(std::string_view title,
                                                                 const PickedAccounts& picked);
// The window's chat_history command.
std::expected<HistoryReply, std::string> chat_history_job(std::string_view title, uint64_t after,
                                                          const PickedAccounts& picked);

}  // namespace tovan::histories
