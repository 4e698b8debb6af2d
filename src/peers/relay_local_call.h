#pragma once
// A relayed request's call to this PC's own API on 127.0.0.1, made on the run
// time without holding a thread: the answer goes to the relay queue as "head",
// "data" and "end" frames (or one "err" frame). Light header; the HTTP client
// lives in its own translation unit.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/http_client.h"
#include "peers/relay_queue.h"

namespace tovan {

struct LocalCall {
  std::string id;  // the relay frame's id
  uint16_t port = 0;
  std::string method;
  std::string target;  // an escaped path and query
  HttpHeaders headers;  // checked for control bytes by the caller
  std::string body;
};

// Starts the call; finished runs once its last frame is queued (or at once
// after an abort).
void start_local_call(LocalCall call, std::shared_ptr<RelayQueue> queue, std::shared_ptr<RelayRequestHandle> handle,
                      std::function<void()> finished);

}  // namespace tovan
