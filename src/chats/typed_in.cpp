/*
 * Remembers typed texts with their times, in memory and in one JSON file, and finds the text
 * nearest to a given time. Recording, lookup and snapshot each take the list's mutex, then load
 * the file if this run has not tried yet. Recording goes on to drop old entries, append the new
 * one and write the whole list back, so loading first is what keeps the entries of earlier runs.
 */
#include "chats/typed_in.h"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "core/store.h"
#include "core/utf8.h"

namespace tovan::chats {

std::optional<std::string> nearest_typed_in(std::span<const TypedIn> list, int64_t time) {
  const TypedIn* best = nullptr;
  int64_t best_gap = 0;
  // For a time of 200, entries at 100 and 300 are equally near and the later-listed 300 is kept,
  // if the limit allows a gap of 100.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const int64_t gap = it->at > time ? it->at - time : time - it->at;
    if (gap > k_typed_in_match_ms) continue;
    // Searching from the newest, only a strictly nearer older entry replaces.
    if (!best || gap < best_gap) {
      best = &*it;
      best_gap = gap;
    }
  }
  if (!best) return std::nullopt;
  return best->text;
}

std::optional<std::filesystem::path> typed_in_path() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / "typed-in.json";
}

std::optional<std::vector<TypedIn>> parse_typed_in(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<TypedIn> out;
  out.reserve(value.size());
  for (const auto& pair : value) {
    // One malformed pair refuses the whole list, so load_typed_in sets the file aside instead of
    // taking a part and letting a later save drop the rest.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_string())
      return std::nullopt;
    // An unsigned number past the signed range is not a time.
    if (pair[0].is_number_unsigned() && pair[0].get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    out.push_back({pair[0].get<int64_t>(), pair[1].get<std::string>()});
  }
  return out;
}

std::string typed_in_json(std::span<const TypedIn> list) {
  auto array = nlohmann::json::array();
  for (const auto& entry : list) array.push_back(nlohmann::json::array({entry.at, entry.text}));
  return compact_json(array);
}

namespace {

struct TypedInList {
  std::mutex mutex;
  std::vector<TypedIn> entries;
  std::atomic<bool> loaded{false};
};

TypedInList& typed_in_list() {
  static TypedInList list;
  return list;
}

// In whole milliseconds this means an age of k_typed_in_keep_ms or more; an entry dated after now
// has a negative age and stays.
bool too_old(const TypedIn& entry, int64_t now) { return now - entry.at > k_typed_in_keep_ms - 1; }

// Fills the list from the file, once per run whatever came of it; the caller
// holds the list's lock.
void load_typed_in(TypedInList& list) {
  // Set before the file is tried, so a missing or unreadable one is not tried again with every
  // call.
  if (list.loaded.exchange(true)) return;
  auto path = typed_in_path();
  if (!path) return;
  StoreFile file(*path);
  auto bytes = file.read();
  if (!bytes || !*bytes) return;
  auto parsed = parse_typed_in(**bytes);
  if (!parsed) {
    // The next recording writes over it: keep what was there.
    auto held = file.lock();
    file.keep_bad_copy(held);
    return;
  }
  const int64_t now = now_ms();
  std::erase_if(*parsed, [&](const TypedIn& e) { return too_old(e, now); });
  // The file's entries go in front to keep the oldest first, the order nearest_typed_in counts on
  // for ties.
  parsed->insert(parsed->end(), std::make_move_iterator(list.entries.begin()),
                 std::make_move_iterator(list.entries.end()));
  list.entries = std::move(*parsed);
}

}  // namespace

void record_typed_in(std::string_view text) {
  auto& list = typed_in_list();
  std::lock_guard lock(list.mutex);
  load_typed_in(list);
  const int64_t now = now_ms();
  std::erase_if(list.entries, [&](const TypedIn& e) { return too_old(e, now); });
  list.entries.push_back({now, trim_white(text)});
  auto path = typed_in_path();
  if (!path) return;
  StoreFile file(*path);
  auto held = file.lock();
  (void)file.save(held, typed_in_json(list.entries));
}

TypedInLookup typed_in_lookup() {
  // Captures nothing: each call goes to the shared list, so it also finds texts recorded after the
  // lookup was made.
  return [](int64_t time) -> std::optional<std::string> {
    auto& list = typed_in_list();
    std::lock_guard lock(list.mutex);
    load_typed_in(list);
    return nearest_typed_in(list.entries, time);
  };
}

std::vector<TypedIn> typed_in_snapshot() {
  auto& list = typed_in_list();
  std::lock_guard lock(list.mutex);
  load_typed_in(list);
  return list.entries;
}

#ifdef TOVAN_TEST_HOOKS
void reset_typed_in_for_tests() {
  auto& list = typed_in_list();
  std::lock_guard lock(list.mutex);
  list.entries.clear();
  list.loaded = false;
}
#endif

}  // namespace tovan::chats
