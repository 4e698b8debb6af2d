#pragma once
// One request that came from the relay as a "req" frame, performed against
// this PC's own API on 127.0.0.1 and answered with "head", "data" and "end"
// frames (or one "err" frame).
#include <memory>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "peers/relay_queue.h"

namespace tovan {

// Performs the request on the calling (blocking) thread; returns once its
// last frame is queued, or at once after an abort.
void relay_request(AppState& state, RelayQueue& queue, const nlohmann::json& frame, RelayRequestHandle& handle);

// Runs relay_request on the blocking pool; handle.finished turns true at its end.
void start_relay_request(std::shared_ptr<AppState> state, std::shared_ptr<RelayQueue> queue, nlohmann::json frame,
                         std::shared_ptr<RelayRequestHandle> handle);

}  // namespace tovan
