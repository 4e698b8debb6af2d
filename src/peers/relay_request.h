#pragma once
// One request that came from the relay as a "req" frame, performed against
// this PC's own API on 127.0.0.1 and answered with "head", "data" and "end"
// frames (or one "err" frame).
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "peers/relay_queue.h"

namespace tovan {

// Runs the request as a task on the executor (the relay connection's; no
// thread held while it waits);
// handle.finished turns true at its end. Past the cap on relayed requests in
// flight it is answered at once with an "err" frame.
void start_relay_request(std::shared_ptr<AppState> state, std::shared_ptr<RelayQueue> queue, nlohmann::json frame,
                         std::shared_ptr<RelayRequestHandle> handle, boost::asio::any_io_executor executor);

// Relayed requests holding a place now (tests).
int relayed_in_flight_for_tests();

}  // namespace tovan
