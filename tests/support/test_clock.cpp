/*
 * Changes process-wide test settings and puts the earlier ones back on destruction. The two clock
 * fixtures save a single value when made; ScopedTimings and ScopedServices save a value per name,
 * just before first changing it. Fixtures over the same setting must end in the reverse order of
 * their making, or an older value is put back too soon.
 */
#include "support/test_clock.h"

#include <algorithm>

#include "core/clock.h"
#include "core/services.h"

namespace tovan::test {

namespace {

// Remembers an entry's value the first time a fixture changes it.
template <class T, class Read>
void remember(std::vector<std::pair<std::string, std::optional<T>>>& before, std::string_view name, Read read) {
  // Only the first value is kept: if an entry held 50 and is set to 10 and then 20, the list still
  // says 50.
  const bool known = std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.first == name; });
  if (!known) before.emplace_back(std::string(name), read(name));
}

// The outer optional tells whether the name was ever changed here; the inner one is the saved
// setting, which may itself be empty.
template <class T>
std::optional<std::optional<T>> earlier(const std::vector<std::pair<std::string, std::optional<T>>>& before,
                                        std::string_view name) {
  for (const auto& [n, v] : before)
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace

// The initializer reads the old setting before the body replaces it.
FrozenClock::FrozenClock(int64_t ms) : before_(clock_set_for_tests()) { set_clock_for_tests(ms); }

FrozenClock::~FrozenClock() { set_clock_for_tests(before_); }

void FrozenClock::set(int64_t ms) { set_clock_for_tests(ms); }

void FrozenClock::advance(int64_t ms) { advance_clock_for_tests(ms); }

int64_t FrozenClock::now() const { return now_ms(); }

SteadyClockShift::SteadyClockShift() : before_(steady_clock_shift_for_tests()) {}

// Puts back the saved shift itself, however many advances were made.
SteadyClockShift::~SteadyClockShift() { set_steady_clock_shift_for_tests(before_); }

void SteadyClockShift::advance(int64_t ms) { advance_steady_clock_for_tests(ms); }

ScopedTimings::ScopedTimings(std::initializer_list<std::pair<std::string_view, int64_t>> timings) {
  for (const auto& [name, ms] : timings) set(name, ms);
}

ScopedTimings::~ScopedTimings() {
  for (auto it = before_.rbegin(); it != before_.rend(); ++it) set_timing_for_tests(it->first, it->second);
}

void ScopedTimings::set(std::string_view name, int64_t ms) {
  // This must come before the change, or the new value would be saved as the old one.
  remember(before_, name, timing_set_for_tests);
  set_timing_for_tests(name, ms);
}

void ScopedTimings::reset(std::string_view name) {
  // The saved entry stays in the list, so a later set keeps the same first value; a name never set
  // here is left alone.
  if (auto was = earlier(before_, name)) set_timing_for_tests(name, *was);
}

ScopedServices::ScopedServices(std::initializer_list<std::pair<std::string_view, std::string>> services) {
  for (const auto& [name, url] : services) set(name, url);
}

ScopedServices::~ScopedServices() {
  for (auto it = before_.rbegin(); it != before_.rend(); ++it) set_service_url_for_tests(it->first, it->second);
}

void ScopedServices::set(std::string_view name, std::string url) {
  remember(before_, name, service_url_set_for_tests);
  set_service_url_for_tests(name, std::move(url));
}

void ScopedServices::reset(std::string_view name) {
  if (auto was = earlier(before_, name)) set_service_url_for_tests(name, *was);
}

}  // namespace tovan::test
