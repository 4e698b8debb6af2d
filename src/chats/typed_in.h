#pragma once
// Texts this PC typed into Claude Desktop for the phone, and when.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tovan::chats {

struct TypedIn {
  int64_t at = 0;  // Unix ms
  std::string text;
};

// Texts typed within this many ms of a queue line belong to it.
inline constexpr int64_t k_typed_in_match_ms = 14'999;

// The text of the entry nearest to time and at most 14,999 ms away, searching
// from the newest (the list is oldest first); on a tie the newer wins.
std::optional<std::string> nearest_typed_in(std::span<const TypedIn> list, int64_t time);

// Looks up the typed text for a time; the owner of the typed-in list locks and
// loads it inside.
using TypedInLookup = std::function<std::optional<std::string>(int64_t time)>;

}  // namespace tovan::chats
