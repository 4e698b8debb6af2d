#pragma once
// The process-wide clocks, timings and service addresses change in tests only
// through these fixtures. Each puts back what it found when it goes, so a
// failed ASSERT leaves nothing frozen or scaled for the tests after it.
// Declare one before the objects that read what it sets: they go first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovan::test {

// now_ms() stands still at a time the test sets and moves.
class FrozenClock {
 public:
  explicit FrozenClock(int64_t ms);
  ~FrozenClock();
  FrozenClock(const FrozenClock&) = delete;
  FrozenClock& operator=(const FrozenClock&) = delete;

  void set(int64_t ms);
  // Moves it by ms (forward, or back with a negative figure); any thread may.
  void advance(int64_t ms);
  int64_t now() const;

 private:
  std::optional<int64_t> before_;
};

// steady_ms() runs on; the test pushes it forward, and it comes back by as
// much when this goes.
class SteadyClockShift {
 public:
  SteadyClockShift();
  ~SteadyClockShift();
  SteadyClockShift(const SteadyClockShift&) = delete;
  SteadyClockShift& operator=(const SteadyClockShift&) = delete;

  void advance(int64_t ms);

 private:
  int64_t before_;
};

// Entries of the timings table for one test, over what the program's
// ScaledTimings file gives.
class ScopedTimings {
 public:
  ScopedTimings() = default;
  ScopedTimings(std::initializer_list<std::pair<std::string_view, int64_t>> timings);
  ~ScopedTimings();
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;

  void set(std::string_view name, int64_t ms);
  // Back to what it was when this first changed it.
  void reset(std::string_view name);

 private:
  std::vector<std::pair<std::string, std::optional<int64_t>>> before_;
};

// Base addresses of outside services for one test (a loopback fake's).
class ScopedServices {
 public:
  ScopedServices() = default;
  ScopedServices(std::initializer_list<std::pair<std::string_view, std::string>> services);
  ~ScopedServices();
  ScopedServices(const ScopedServices&) = delete;
  ScopedServices& operator=(const ScopedServices&) = delete;

  void set(std::string_view name, std::string url);
  void reset(std::string_view name);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

}  // namespace tovan::test
