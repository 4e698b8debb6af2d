#pragma once
#include <cstdint>
#include <optional>

namespace tovan {

// The wall-clock time in Unix milliseconds. Tests may set it.
int64_t now_ms();

// Sets (or, with nullopt, clears) a fixed time that now_ms returns instead of
// the system clock.
void set_clock_for_tests(std::optional<int64_t> ms);
// Moves a set clock forward.
void advance_clock_for_tests(int64_t ms);

// A monotonic clock in milliseconds (for time spans, never shown). Tests may
// move it forward; it never goes back.
int64_t steady_ms();
void advance_steady_clock_for_tests(int64_t ms);

}  // namespace tovan
