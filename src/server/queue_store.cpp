/*
 * Keeps two lists, waiting messages and typed message ids, in memory and in one JSON file each.
 * Readers go through queue_ref or typed_ref, which fill the list from its file on first use;
 * writers take a copy, change it and hand it to save_queue or save_typed, which write the file and
 * then replace the list. The building blocks take the caller's QueueHold as proof that the lock is
 * held, while operations such as enqueue_message take it themselves and so must not be called by a
 * holder: the mutex isn't recursive.
 */
#include "server/queue_store.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/store.h"
#include "core/strict_json.h"
#include "core/utf8.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* k_queue_file = "queue.json";
constexpr const char* k_typed_file = "queue-typed.json";

// The lists in memory, for the data folder they were read from.
struct Lists {
  fs::path folder;
  bool queue_loaded = false;
  bool typed_loaded = false;
  std::vector<Queued> queue;
  std::vector<TypedEntry> typed;
  uint64_t queue_bytes = 0;  // of queue.json as last written (or read)
};

// Read and changed under queue_lock; a variable rather than the constant so that tests can lower
// it.
uint64_t g_body_byte_limit = k_queue_most_body_bytes;

// One data folder in a run; tests use many.
std::map<fs::path, Lists>& all_lists() {
  static std::map<fs::path, Lists> all;
  return all;
}

// The reference stays good when other folders are added, since a std::map doesn't move its
// entries. The caller must hold queue_lock.
Lists& lists_for(AppState& state) {
  const fs::path folder = state.data_dir();
  auto [it, added] = all_lists().try_emplace(folder);
  if (added) it->second.folder = folder;
  return it->second;
}

// One line without spaces. Bytes that aren't valid UTF-8 become the replacement character; the
// default handler would throw and the save would be lost.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The file's list, or nothing when it is missing, unreadable or refused (a
// refused file is kept as "<name>.bad" first).
template <class T, class Read>
std::vector<T> read_list(AppState& state, const fs::path& file, Read&& read) {
  // The store's lock is held until the return, so the bytes that were refused are also the ones
  // kept aside.
  StoreFile store(file);
  auto held = store.lock();
  auto bytes = store.read();
  if (!bytes) {
    store_detail::log_unreadable(file, bytes.error());
    return {};
  }
  if (!*bytes) return {};
  if (auto list = read(std::string_view(**bytes))) return std::move(*list);
  const bool kept = store.keep_bad_copy(held);
  app_log(state, "err",
          kept ? fmt::format("{} could not be read; it was kept as {}.bad and starts empty.",
                             file.filename().string(), file.filename().string())
               : fmt::format("{} could not be read and could not be kept aside; it starts empty.",
                             file.filename().string()));
  return {};
}

void write_list(AppState& state, const fs::path& file, const std::string& text) {
  StoreFile store(file);
  auto held = store.lock();
  if (auto saved = store.save(held, text); !saved)
    app_log(state, "err",
            fmt::format("Couldn't save {}: {} It is tried again with the next change.", file.filename().string(),
                        saved.error().text));
}

// One record in either form; nothing when it deviates.
std::optional<Queued> read_record(const json& v) {
  // Two forms are read: an object with named fields, or an array in the order id, chat, body, at
  // and perhaps tries. So ["m1","c1",{},5] gives at 5 and tries 0. queue_file_text writes only the
  // object form, so an array file changes form with its first save.
  Queued q;
  if (v.is_object()) {
    for (const char* key : {"id", "chat", "body", "at"})
      if (!v.contains(key)) return std::nullopt;
    if (!read_json(v["id"], q.id) || !read_json(v["chat"], q.chat) || !read_json(v["at"], q.at)) return std::nullopt;
    q.body = v["body"];
    if (v.contains("tries") && !read_json(v["tries"], q.tries)) return std::nullopt;
    return q;
  }
  if (!v.is_array() || (v.size() != 4 && v.size() != 5)) return std::nullopt;
  if (!read_json(v[0], q.id) || !read_json(v[1], q.chat) || !read_json(v[3], q.at)) return std::nullopt;
  q.body = v[2];
  if (v.size() == 5 && !read_json(v[4], q.tries)) return std::nullopt;
  return q;
}

}  // namespace

std::mutex& queue_lock() {
  static std::mutex lock;
  return lock;
}

QueueHold hold_queue() { return QueueHold(queue_lock()); }

// Put together by hand so that the keys keep this order; a json object would sort them by name.
// The length of this text is also what the byte limit is measured against, so a change of layout
// changes what fits. An empty queue gives "[]".
std::string queue_file_text(const std::vector<Queued>& queue) {
  std::string out = "[";
  for (size_t i = 0; i < queue.size(); ++i) {
    const Queued& q = queue[i];
    if (i) out += ',';
    out += R"({"id":)" + compact(json(q.id)) + R"(,"chat":)" + compact(json(q.chat)) + R"(,"body":)" +
           compact(q.body) + fmt::format(R"(,"at":{},"tries":{}}})", q.at, q.tries);
  }
  out += ']';
  return out;
}

std::string typed_file_text(const std::vector<TypedEntry>& typed) {
  std::string out = "[";
  for (size_t i = 0; i < typed.size(); ++i) {
    if (i) out += ',';
    out += "[" + compact(json(typed[i].id)) + fmt::format(",{}]", typed[i].at);
  }
  out += ']';
  return out;
}

// All or nothing: one bad record refuses the whole text, so that a damaged file is set aside
// rather than saved again without that record. "[]" is a valid, empty list, which differs from
// nothing.
std::optional<std::vector<Queued>> read_queue_text(std::string_view text) {
  if (!utf8_valid(text)) return std::nullopt;
  auto parsed = parse_strict_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Queued> out;
  out.reserve(parsed->size());
  for (const auto& v : *parsed) {
    auto q = read_record(v);
    if (!q) return std::nullopt;
    out.push_back(std::move(*q));
  }
  return out;
}

std::optional<std::vector<TypedEntry>> read_typed_text(std::string_view text) {
  if (!utf8_valid(text)) return std::nullopt;
  auto parsed = parse_strict_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<TypedEntry> out;
  out.reserve(parsed->size());
  for (const auto& v : *parsed) {
    TypedEntry e;
    if (!v.is_array() || v.size() != 2 || !read_json(v[0], e.id) || !read_json(v[1], e.at)) return std::nullopt;
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The reference is good only while the lock is held and until the next save_queue, which replaces
// the vector's contents. The assert checks for this very mutex, not just any lock.
const std::vector<Queued>& queue_ref(AppState& state, const QueueHold& held) {
  assert(held.owns_lock() && held.mutex() == &queue_lock());
  (void)held;
  Lists& l = lists_for(state);
  if (!l.queue_loaded) {
    l.queue = read_list<Queued>(state, l.folder / k_queue_file, read_queue_text);
    // Measured on the text as it would be written, not on the file as found, so spacing or the
    // array form in the file doesn't count.
    l.queue_bytes = queue_file_text(l.queue).size();
    // Set last: if reading throws, the list still counts as unloaded and the next use tries again.
    l.queue_loaded = true;
  }
  return l.queue;
}

const std::vector<TypedEntry>& typed_ref(AppState& state, const QueueHold& held) {
  assert(held.owns_lock() && held.mutex() == &queue_lock());
  (void)held;
  Lists& l = lists_for(state);
  if (!l.typed_loaded) {
    l.typed = read_list<TypedEntry>(state, l.folder / k_typed_file, read_typed_text);
    l.typed_loaded = true;
  }
  return l.typed;
}

}  // namespace

std::vector<Queued> load_queue(AppState& state, const QueueHold& held) { return queue_ref(state, held); }

// The text is made before the queue is moved from. Memory and queue_bytes take the new list even
// if the write failed, so the limit follows what is in memory.
void save_queue(AppState& state, const QueueHold& held, std::vector<Queued> queue) {
  assert(held.owns_lock() && held.mutex() == &queue_lock());
  (void)held;
  Lists& l = lists_for(state);
  const std::string text = queue_file_text(queue);
  write_list(state, l.folder / k_queue_file, text);
  l.queue_bytes = text.size();
  l.queue = std::move(queue);
  l.queue_loaded = true;
}

std::vector<TypedEntry> load_typed(AppState& state, const QueueHold& held) { return typed_ref(state, held); }

void save_typed(AppState& state, const QueueHold& held, std::vector<TypedEntry> typed) {
  assert(held.owns_lock() && held.mutex() == &queue_lock());
  (void)held;
  Lists& l = lists_for(state);
  write_list(state, l.folder / k_typed_file, typed_file_text(typed));
  l.typed = std::move(typed);
  l.typed_loaded = true;
}

std::vector<TypedEntry> add_typed(std::vector<TypedEntry> typed, std::string_view id, int64_t now) {
  // With now at 1,000,000,000, an entry at 395,200,000 has age 604,800,000 and goes; one a
  // millisecond later stays. A future entry has a negative age and so stays too.
  std::erase_if(typed, [&](const TypedEntry& e) {
    // Wrapping subtraction: an entry from the far past or future cannot overflow.
    const auto age = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(e.at));
    return e.id == id || age >= k_typed_keep_ms;
  });
  typed.push_back({std::string(id), now});
  // New entries go at the end, so the front holds those marked longest ago: 5,001 entries lose the
  // first one.
  if (typed.size() > k_typed_most) typed.erase(typed.begin(), typed.end() - k_typed_most);
  return typed;
}

int64_t now_unix_ms() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::max<int64_t>(0, since.count());
}

// One hold covers the checks and the append, so two requests with the same id can't both add it.
// The id is looked for before the limits, so a message sent again while it waits gets
// already_there even when the queue is full.
Enqueued enqueue_message(AppState& state, const std::string& id, const std::string& chat, json body) {
  auto held = hold_queue();
  {
    const auto& waiting = queue_ref(state, held);
    if (std::ranges::any_of(waiting, [&](const Queued& q) { return q.id == id; })) return Enqueued::already_there;
    if (waiting.size() >= k_queue_most_messages) return Enqueued::full;
    // The file's size stands for the bodies it holds.
    if (lists_for(state).queue_bytes + compact(body).size() > g_body_byte_limit) return Enqueued::full;
  }
  // A fresh copy, taken after the reference above has gone out of scope, because save_queue
  // replaces the list it pointed to.
  auto queue = load_queue(state, held);
  queue.push_back({id, chat, std::move(body), now_unix_ms(), 0});
  save_queue(state, held, std::move(queue));
  return Enqueued::added;
}

bool is_queued(AppState& state, std::string_view id) {
  auto held = hold_queue();
  return std::ranges::any_of(queue_ref(state, held), [&](const Queued& q) { return q.id == id; });
}

// The check and the mark share one hold, so of two callers with the same id only one gets true.
bool mark_typed(AppState& state, std::string_view id) {
  auto held = hold_queue();
  if (std::ranges::any_of(typed_ref(state, held), [&](const TypedEntry& e) { return e.id == id; })) return false;
  save_typed(state, held, add_typed(load_typed(state, held), id, now_unix_ms()));
  return true;
}

void unmark_typed(AppState& state, std::string_view id) {
  auto held = hold_queue();
  auto typed = load_typed(state, held);
  std::erase_if(typed, [&](const TypedEntry& e) { return e.id == id; });
  save_typed(state, held, std::move(typed));
}

// Goes by the list as it stands; old entries leave it only when add_typed next runs.
bool was_typed(AppState& state, std::string_view id) {
  auto held = hold_queue();
  return std::ranges::any_of(typed_ref(state, held), [&](const TypedEntry& e) { return e.id == id; });
}

#ifdef TOVAN_TEST_HOOKS
// Destroys every Lists entry, so no reference from lists_for may be kept across this call.
void forget_queue_store_for_tests() {
  auto held = hold_queue();
  all_lists().clear();
  g_body_byte_limit = k_queue_most_body_bytes;
}

void set_queue_byte_limit_for_tests(uint64_t bytes) {
  auto held = hold_queue();
  g_body_byte_limit = bytes;
}
#endif

}  // namespace tovan
