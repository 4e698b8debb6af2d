#pragma once
#include <cstdint>
#include <optional>

namespace tovan {

// The wall-clock time in Unix milliseconds. Tests may set it.
int64_t now_ms();

// Sets (or, with nullopt, clears) a fixed time that now_ms returns instead of
// the system clock. Tests change the clocks only through the fixtures of
// tests/support/test_clock.h, which put them back.
void set_clock_for_tests(std::optional<int64_t> ms);
// Moves a set clock forward.
void advance_clock_for_tests(int64_t ms);
// The fixed time, if one is set.
std::optional<int64_t> clock_set_for_tests();

// A monotonic clock in milliseconds (for time spans, never shown). Tests may
// move it forward, and undo their moves when they end.
int64_t steady_ms();
void advance_steady_clock_for_tests(int64_t ms);
// How far tests moved it in all; setting an earlier figure undoes a test's moves.
int64_t steady_clock_shift_for_tests();
void set_steady_clock_shift_for_tests(int64_t ms);

}  // namespace tovan
