#pragma once
// The throttle of failed sign-ins: a caller that keeps getting 401 answers from
// the access checks waits before each further request (1 s after five, doubling
// up to 30 s); a 2xx answer clears it. Programs on this PC are never slowed.
#include <cstdint>
#include <optional>
#include <string>

#include "server/request.h"

namespace tovan {

inline constexpr size_t k_throttle_callers = 4096;

// The caller's key: its address off this PC, "relay:" and the relayed client's
// name for a relayed request, nothing for a program on this PC.
std::optional<std::string> throttle_key(const Request& req);
// How long the caller must wait before its request is handled (0: not at all).
// Also forgets the records whose last failure is old enough.
int64_t throttle_wait_ms(const std::string& key);
// Counts a 401 from an access check against the caller, or clears it on 2xx.
void throttle_record(const std::string& key, const Response& res);

// The failures counted for the key (tests).
uint32_t throttle_failures(const std::string& key);
void reset_throttle_for_tests();

}  // namespace tovan
