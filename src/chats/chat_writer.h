#pragma once
// One writer per synced chat file. Changes that nobody waits for (the live
// copy's messages) are only queued: the caller takes a small lock of that
// chat's queue and returns, never waiting on a parse or a save. A clock thread
// saves each chat with queued changes at most once per timing
// "chat_save_gap" on the blocking pool, applying everything queued by then in
// one go (rewrites of a reply still streaming at most once per
// "chat_stream_save_gap"). Changes that are answered (the phone's copies, removals) are applied
// and written before they return. The parsed chat is kept while the chat is
// in use and dropped once it has been quiet for timing "chat_keep_quiet".
//
// Reads go through the writer too: they see every queued change, written or
// not.
//
// What a crash may lose: queued changes are acknowledged to no one, so a
// crash may lose those of the last save gap (the live copy's messages,
// which the phone keeps and sends again with its copy of the chat): for a
// reply still streaming, the text of its last stream save gap; its last
// write, once the reply ended, waits only the ordinary gap. A change
// that is answered writes everything queued before it, and returns only once
// that is on disk. An orderly stop writes everything queued
// (flush_kept_stores).
//
// A save of a long chat whose beginning is unchanged (a reply written into
// its end, a merge that changed its last messages) rewrites only the file's
// end in place, through the journal "<name>.json.tail" beside it
// (platform::rewrite_file_end): after every save the file is the whole chat,
// and a stop half way leaves either the old file or a journal that
// finish_chat_file_rewrites puts in place at the next start. Readers of chat
// files that bypass the writer hold hold_chat_files_for_reading while they
// read, so they never see an end half rewritten.
//
// Lock order: a chat's save lock, then its own lock, then its queue's lock;
// a chat's save lock, then its file's store lock. The queue's lock is never held across anything
// but the queue's own work.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovan::chats {

// The stored value: nothing when there is no file (or it was set aside).
using StoredChat = std::optional<nlohmann::json>;

// Where each message of a held chat sits, by message key, kept beside the
// chat so a message written into a long chat is found without a scan. Only
// the queued changes are handed it and keep it in step; any other change of
// the chat clears it.
struct MessagePlaces {
  bool valid = false;
  size_t messages = 0;  // the length of the list it was made for
  std::unordered_map<std::string, size_t> at;
  // Each message's text in the file, once a save wrote them all, so a save
  // after a few queued messages writes only those again. The changes that
  // keep the places note here the messages they changed or added. Shared
  // with a save that writes them while the chat changes on.
  bool texts_ready = false;
  std::vector<std::shared_ptr<const std::string>> texts;
  std::vector<size_t> touched;
  void clear() {
    valid = false;
    messages = 0;
    std::unordered_map<std::string, size_t>().swap(at);
    texts_ready = false;
    std::vector<std::shared_ptr<const std::string>>().swap(texts);
    std::vector<size_t>().swap(touched);
  }
};

// A chat file's text as a save writes it: the text before the messages, each
// message's text, the text after them (or the whole text in one piece when
// the messages are not kept apart).
struct ChatFilePieces {
  std::string head;
  std::vector<std::shared_ptr<const std::string>> messages;
  std::string tail;
  // In order, with the commas between the messages.
  std::vector<std::string_view> views() const;
  // The same one at a time: how many, and the one at an index.
  size_t view_count() const;
  std::string_view view(size_t k) const;
  std::string joined() const;
};

// The chat's file text (compact_json's bytes), reusing the kept texts of the
// messages no queued change touched.
ChatFilePieces chat_file_pieces(const nlohmann::json& chat, MessagePlaces& places);
std::string chat_file_text(const nlohmann::json& chat, MessagePlaces& places);

using QueuedChange = std::function<void(StoredChat&, MessagePlaces&)>;

// How soon a queued change is saved: a change that only rewrites a reply
// still streaming may wait for the longer timing "chat_stream_save_gap"
// (a reply rewritten every few seconds is then saved a few times, not each
// time), any other one is saved a "chat_save_gap" after the last save. A
// change that cannot wait brings the waiting ones with it.
enum class SaveUrgency { normal, streaming };

// Queues a change of the chat in this file; returns at once, touching no file.
void change_chat_behind(const std::filesystem::path& file, QueuedChange change,
                        SaveUrgency urgency = SaveUrgency::normal);

// Applies the queued changes, then this one, and writes the result before it
// returns. The change returns the value to keep, or an error that leaves the
// chat as it was.
std::expected<nlohmann::json, std::string> change_chat_now(
    const std::filesystem::path& file, const std::function<std::expected<nlohmann::json, std::string>(StoredChat&)>& change);

// The same for a change that works on the held chat itself, keeping the
// message places (and their texts) in step or clearing them, so a long chat
// is neither copied nor written out whole again. An error returned must leave
// both as they were. Returns a copy of the saved chat.
using InPlaceChange = std::function<std::expected<void, std::string>(StoredChat&, MessagePlaces&)>;
std::expected<nlohmann::json, std::string> change_chat_in_place(const std::filesystem::path& file,
                                                                const InPlaceChange& change);

// Deletes the file; queued changes made before it are dropped with it. A
// missing file is an error unless the writer held the chat unwritten.
std::expected<void, std::string> remove_chat_now(const std::filesystem::path& file);

// The chat with every queued change applied; nothing when there is none (no
// file, unreadable, not UTF-8 or not JSON).
StoredChat read_chat(const std::filesystem::path& file);

// True, with chat set as read_chat gives it, when the writer holds the chat
// (parsed, or with changes not yet on disk); false when its file alone holds
// it, for a reader that reads the file's bytes where they lie (under
// hold_chat_files_for_reading), falling back on read_chat for what it cannot
// read.
bool held_chat(const std::filesystem::path& file, StoredChat& chat);

// Calls see(file, chat) for each chat whose writer holds changes not yet on
// disk (queued ones applied first), under that chat's lock.
void visit_unwritten_chats(const std::function<void(const std::filesystem::path&, const StoredChat&)>& see);

// Writes every queued change of every chat before it returns.
void settle_chat_writes();

// Drops the parsed copies of chats untouched for the quiet time and written.
// Called by the writer's clock from time to time; tests call it directly.
void drop_quiet_chats(std::chrono::milliseconds quiet);
// How many chats are held parsed right now.
size_t held_chat_count();

// Held while reading a chat file's bytes directly (not through read_chat):
// no end is rewritten in place meanwhile.
std::shared_lock<std::shared_mutex> hold_chat_files_for_reading();
// The journal of a chat file's end rewritten in place: "<name>.json.tail".
std::filesystem::path chat_end_journal(const std::filesystem::path& file);
// Puts in place the ends that a stop left half rewritten in the folder's chat
// files (from their journals). Run at start, before anything reads them;
// returns how many files were mended.
size_t finish_chat_file_rewrites(const std::filesystem::path& folder);
// Files of at least this many bytes have their end rewritten in place.
inline constexpr uint64_t k_in_place_least_file = 64 * 1024;

// A chat file's text as JSON; nothing when it is not UTF-8 or not JSON.
std::optional<nlohmann::json> parse_chat_text(std::string_view bytes);
// What a damaged chat file (cut short, broken bytes) still holds: the chat
// as far as its last whole message; nothing when not even that reads.
std::optional<nlohmann::json> salvage_chat_text(std::string_view bytes);

// A chat file found damaged: kept as "<name>.bad" and, when anything could be
// read, written back as far as its last whole message.
struct DamagedChat {
  std::filesystem::path file;
  std::string id;   // the chat's id, else the file's name
  size_t messages = 0;  // kept
  bool salvaged = false;
};
// The damaged chat files found since the last call (for the activity log).
std::vector<DamagedChat> take_damaged_chats();

}  // namespace tovan::chats
