#pragma once
// A relayed request's call to this PC's own API, made on the run time without
// holding a thread: through the running server's door when it listens on the
// port, else over a connection to 127.0.0.1. The answer goes to the relay
// queue as "head", "data" and "end" frames (or one "err" frame). Light header;
// the HTTP client lives in its own translation unit.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "core/http_client.h"
#include "core/local_api.h"
#include "peers/relay_queue.h"

namespace tovan {

struct LocalCall {
  std::string id;  // the relay frame's id
  uint16_t port = 0;
  std::string method;
  std::string target;  // an escaped path and query
  HttpHeaders headers;  // checked for control bytes by the caller
  std::string body;
  // The running server's door on that port: the call then goes straight to
  // its router, with no connection. Without it, a loopback connection.
  std::shared_ptr<const LocalApiDoor> door;
};

// Starts the call on the executor (one thread's, or a strand: an abort's
// close must run between the call's reads); finished runs once its last frame
// is queued (or at once after an abort).
void start_local_call(LocalCall call, std::shared_ptr<RelayQueue> queue, std::shared_ptr<RelayRequestHandle> handle,
                      boost::asio::any_io_executor executor, std::function<void()> finished);

// Calls that went in through the server's door so far (for tests).
uint64_t local_calls_through_door_for_tests();

}  // namespace tovan
