#pragma once
// The relay connection: one websocket to the relay service through which the
// phone reaches this PC from anywhere. Light header: the websocket code stays
// in bridge.cpp.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace tovan {

// The relay's status while its address is the build's placeholder (a host
// under ".invalid"): nothing is tried, and the activity log says once per
// start what to set.
inline constexpr std::string_view k_relay_not_set_up_status = "Relay not set up · this network only";
inline constexpr std::string_view k_relay_not_set_up_text =
    "The relay isn't set up: its address (bridge_url in settings.json) is a placeholder, so the phone reaches this "
    "PC on your network only. Set bridge_url to a relay of your own, or use_bridge to false.";

// Starts the relay task anew; an older task ends at its next check.
void start_bridge(std::shared_ptr<AppState> state);
// Replaces the relay status text and tells the window.
void set_bridge_status(AppState& state, std::string text);
std::string bridge_status(AppState& state);

#ifdef TOVAN_TEST_HOOKS
// Trusts only this CA file for wss relays (nullopt: the system's store).
void set_bridge_ca_file_for_tests(std::optional<std::filesystem::path> ca_file);
// The back-off waits (in retry units) and pauses after "replaced" (in pause
// units) of every relay task so far, in order; and the tasks running now.
struct BridgeWaits {
  std::vector<int> retries;
  std::vector<int> pauses;
};
BridgeWaits bridge_waits_for_tests();
void clear_bridge_waits_for_tests();
int running_bridge_tasks_for_tests();
// Text messages read from relays so far, by every task.
int64_t bridge_texts_read_for_tests();
// Silence checks that found the relay alive so far, by every task.
int64_t bridge_silence_checks_for_tests();
// The threads that have queued or sent frames on the newest relay connection
// (0 before the first).
size_t relay_queue_threads_for_tests();
#endif

}  // namespace tovan
