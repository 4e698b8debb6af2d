/*
 * Supplies two millisecond clocks, a wall clock and a monotonic one, each read through an atomic
 * that tests can change from any thread. A fixed wall time replaces the system clock outright,
 * while the steady clock keeps running with an offset added.
 */
#include "core/clock.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace tovan {

namespace {
// Marks "no fixed time", so 0 and ordinary negative times can still be set.
constexpr int64_t k_unset = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> g_fixed{k_unset};
std::atomic<int64_t> g_steady_offset{0};
}  // namespace

int64_t now_ms() {
  const int64_t fixed = g_fixed.load(std::memory_order_relaxed);
  if (fixed != k_unset) return fixed;
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void set_clock_for_tests(std::optional<int64_t> ms) { g_fixed.store(ms ? *ms : k_unset); }

void advance_clock_for_tests(int64_t ms) {
  int64_t cur = g_fixed.load();
  // A failed exchange reloads cur, so a clock cleared meanwhile ends the loop unmoved.
  while (cur != k_unset && !g_fixed.compare_exchange_weak(cur, cur + ms)) {
  }
}

std::optional<int64_t> clock_set_for_tests() {
  const int64_t fixed = g_fixed.load();
  if (fixed == k_unset) return std::nullopt;
  return fixed;
}

int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() +
         g_steady_offset.load(std::memory_order_relaxed);
}

void advance_steady_clock_for_tests(int64_t ms) {
  // Zero and negative moves are ignored, which keeps the clock monotonic.
  if (ms > 0) g_steady_offset.fetch_add(ms);
}

int64_t steady_clock_shift_for_tests() { return g_steady_offset.load(); }

void set_steady_clock_shift_for_tests(int64_t ms) { g_steady_offset.store(ms); }

}  // namespace tovan
