#pragma once
// The two window commands around the relay: mailing the set-up details and
// testing whether a phone could reach this PC. Both block (HTTP calls): run
// them on the blocking pool.
#include <expected>
#include <string>

#include "core/state.h"

namespace tovan {

// Asks the relay to mail this PC's pairing details to the address.
std::expected<void, std::string> email_setup(AppState& state, std::string to);
// The verdict: good news as the value, bad news as the error.
std::expected<std::string, std::string> test_connection(AppState& state);

}  // namespace tovan
