#pragma once
// The one table of outside services and the timings of the program.
//
// Release builds use the defaults below. Test builds (TOVAN_TEST_HOOKS) point
// every service at http://127.0.0.1:1/ and read a JSON file named by the
// environment variable TOVAN_TEST_OVERRIDES:
//   {"services": {"<name>": "<base address>"}, "timings": {"<name>": <ms>}}
// and further top-level texts that test hooks of other modules read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {

// Base address of an outside service by its table name ("update", "relay",
// "webapp", "openai", ...). Throws std::out_of_range for a name not in the table.
std::string service_url(std::string_view name);
// A timing in milliseconds by its name. Throws std::out_of_range when unknown.
int64_t timing_ms(std::string_view name);

// True when the address's host lies under the reserved ".invalid" domain:
// client wrappers refuse it before any name lookup.
bool host_is_reserved_invalid(std::string_view url);
// The host part of an absolute address, lower-cased, without port or brackets.
std::string url_host(std::string_view url);

#ifdef TOVAN_TEST_HOOKS
// Replaces one entry for this process (nullopt: back to the file or default).
// Tests go through tests/support/test_clock.h's fixtures, which put them back.
void set_service_url_for_tests(std::string_view name, std::optional<std::string> url);
void set_timing_for_tests(std::string_view name, std::optional<int64_t> ms);
// What the two above set, if anything.
std::optional<std::string> service_url_set_for_tests(std::string_view name);
std::optional<int64_t> timing_set_for_tests(std::string_view name);
// A top-level text of the override file other than the two tables.
std::optional<std::string> test_override_text(std::string_view key);
#endif

}  // namespace tovan
