#pragma once
// The one table of outside services and the timings of the program.
//
// Release builds use the defaults below. Test builds (TOVAN_TEST_HOOKS) point
// every service at http://127.0.0.1:1/ and read a JSON file named by the
// environment variable TOVAN_TEST_OVERRIDES:
//   {"services": {"<name>": "<base address>"}, "timings": {"<name>": <ms>}}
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

#ifdef TOVAN_TEST_HOOKS
// Replaces one timing for the rest of the process; nullopt drops the replacement.
void set_timing_for_tests(std::string_view name, std::optional<int64_t> ms);
#endif

// True when the address's host lies under the reserved ".invalid" domain:
// client wrappers refuse it before any name lookup.
bool host_is_reserved_invalid(std::string_view url);
// The host part of an absolute address, lower-cased, without port or brackets.
std::string url_host(std::string_view url);

}  // namespace tovan
