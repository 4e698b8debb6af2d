#include "chats/typed_in.h"

namespace tovan::chats {

std::optional<std::string> nearest_typed_in(std::span<const TypedIn> list, int64_t time) {
  const TypedIn* best = nullptr;
  int64_t best_gap = 0;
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

}  // namespace tovan::chats
