#pragma once
// Texts this PC typed into Claude Desktop for the phone, and when: kept for an
// hour in memory and in typed-in.json in the data folder (a compact JSON array
// of [Unix ms, text] pairs, oldest first), so a restart keeps them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::chats {

struct TypedIn {
  int64_t at = 0;  // Unix ms
  std::string text;
  bool operator==(const TypedIn&) const = default;
};

// Texts typed within this many ms of a queue line belong to it.
inline constexpr int64_t k_typed_in_match_ms = 14'999;
// Entries this old or older are dropped when loading and recording.
inline constexpr int64_t k_typed_in_keep_ms = 3'600'000;

// The text of the entry nearest to time and at most 14,999 ms away, searching
// from the newest (the list is oldest first); on a tie the newer wins.
std::optional<std::string> nearest_typed_in(std::span<const TypedIn> list, int64_t time);

// Looks up the typed text for a time; the owner of the typed-in list locks and
// loads it inside.
using TypedInLookup = std::function<std::optional<std::string>(int64_t time)>;

// typed-in.json in the data folder; nothing when there is no data folder.
std::optional<std::filesystem::path> typed_in_path();

// The file's entries, or nothing when it is not an array of [integer, string]
// pairs.
std::optional<std::vector<TypedIn>> parse_typed_in(std::string_view text);
std::string typed_in_json(std::span<const TypedIn> list);

// Records a text typed in now (trimmed), dropping entries an hour old, and
// writes the list over the file. Failures are dropped: the memory serves.
void record_typed_in(std::string_view text);

// The lookup of the queue replay over the process's list (loaded from the
// file on first use).
TypedInLookup typed_in_lookup();
// A copy of the list as it is now (loaded from the file on first use).
std::vector<TypedIn> typed_in_snapshot();

#ifdef TOVAN_TEST_HOOKS
// Empties the list and lets the next use read the file again.
void reset_typed_in_for_tests();
#endif

}  // namespace tovan::chats
