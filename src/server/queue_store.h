#pragma once
// Phone messages waiting for a busy Claude Desktop chat (queue.json), and the
// message ids typed into a Claude Desktop or Cursor chat during the last
// seven days (queue-typed.json).
//
// Both lists are read from their files at first use (again when the data
// folder changes), kept in memory, and written through whole on every change,
// all under queue_lock. A file that fails its strict read is copied to
// "<name>.bad" with an err line before anything replaces it. A save that
// fails is one err line in the activity log; the list in memory keeps the
// change (so a second typing is still refused) and the next change writes the
// file again. Nothing here fails towards its caller.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

// One waiting message.
struct Queued {
  std::string id;       // the phone's tovan_msg_id; one waiting record per id
  std::string chat;     // the Claude Desktop chat id
  nlohmann::json body;  // the chat request as the phone sent it
  int64_t at = 0;       // Unix ms when queued (or put back by the send-now route)
  uint32_t tries = 0;   // attempts in a row on which the chat was not found
};

// A message id and when it was marked as typed in (Unix ms).
struct TypedEntry {
  std::string id;
  int64_t at = 0;
  bool operator==(const TypedEntry&) const = default;
};

// The one lock over both lists and both files. Never held while waiting for
// anything but their file input and output.
std::mutex& queue_lock();
using QueueHold = std::unique_lock<std::mutex>;
[[nodiscard]] QueueHold hold_queue();

// Phone input limits: the waiting messages and the bytes of their bodies
// (counted as the size of queue.json).
inline constexpr size_t k_queue_most_messages = 100;
inline constexpr uint64_t k_queue_most_body_bytes = 128ull << 20;
// The longest tovan_msg_id taken from the phone.
inline constexpr size_t k_message_id_most_bytes = 256;
inline constexpr int64_t k_typed_keep_ms = 604'800'000;  // seven days
inline constexpr size_t k_typed_most = 5'000;

// ---- building blocks: the caller holds queue_lock ----
std::vector<Queued> load_queue(AppState& state, const QueueHold& held);
void save_queue(AppState& state, const QueueHold& held, std::vector<Queued> queue);
std::vector<TypedEntry> load_typed(AppState& state, const QueueHold& held);
void save_typed(AppState& state, const QueueHold& held, std::vector<TypedEntry> typed);

// Drops the id and every entry seven days old or more (entries stamped in the
// future stay), appends (id, now), keeps the newest 5,000.
std::vector<TypedEntry> add_typed(std::vector<TypedEntry> typed, std::string_view id, int64_t now);
// The wall clock in Unix ms, 0 before 1970.
int64_t now_unix_ms();

// ---- operations that take queue_lock themselves ----
enum class Enqueued { added, already_there, full };
// Appends {id, chat, body, now, 0} unless the id waits already, or the queue
// holds k_queue_most_messages or the bodies would pass k_queue_most_body_bytes.
Enqueued enqueue_message(AppState& state, const std::string& id, const std::string& chat, nlohmann::json body);
bool is_queued(AppState& state, std::string_view id);
// True when this call marked the id (false: it was marked already).
bool mark_typed(AppState& state, std::string_view id);
void unmark_typed(AppState& state, std::string_view id);
bool was_typed(AppState& state, std::string_view id);

// ---- the file layouts ----
std::string queue_file_text(const std::vector<Queued>& queue);
std::string typed_file_text(const std::vector<TypedEntry>& typed);
// Nothing when the text is not a whole, valid file of that kind.
std::optional<std::vector<Queued>> read_queue_text(std::string_view text);
std::optional<std::vector<TypedEntry>> read_typed_text(std::string_view text);

#ifdef TOVAN_TEST_HOOKS
// Forgets the lists in memory (the next use reads the files again) and puts
// the byte limit back.
void forget_queue_store_for_tests();
void set_queue_byte_limit_for_tests(uint64_t bytes);
#endif

}  // namespace tovan
