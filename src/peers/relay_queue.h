#pragma once
// The outgoing queue of one relay connection: many relayed requests put their
// frames in, the connection's writer takes them out in order. Data frames wait
// for room while the queue holds its limit, so a large answer to a slow phone
// never sits whole in memory; other frames never wait.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/http_client.h"
#include "core/spare_buffers.h"

namespace tovan {

inline constexpr size_t k_relay_queue_limit = 8 * 1024 * 1024;

// What the relay task keeps of one running relayed request.
struct RelayRequestHandle {
  std::atomic<bool> finished{false};
  std::shared_ptr<HttpCancel> cancel = std::make_shared<HttpCancel>();
  bool aborted = false;  // under the queue's lock
};

class RelayQueue {
 public:
  // wake is called (from any thread) after a message was queued or the queue closed.
  RelayQueue(size_t limit, std::function<void()> wake) : limit_(limit), wake_(std::move(wake)) {}

  // Queues a frame at once; false when the queue is closed or the request aborted.
  bool push(std::string message, RelayRequestHandle* from = nullptr);
  // Queues a data frame, first waiting (on a blocking thread) while the queue
  // is full; false when the queue closed or the request was aborted meanwhile.
  bool push_waiting(std::string message, RelayRequestHandle& from);
  // The next message, if any.
  std::optional<std::string> pop();
  // No more messages go in; waiting producers give up. Queued ones stay for pop.
  void close();
  bool closed() const;
  // The request sends nothing more and stops its local request.
  void abort(RelayRequestHandle& request);
  size_t queued_bytes() const;
  // Producers held back for room now.
  size_t waiting() const;
  // Buffers of frames the writer has sent, for the next data frames.
  SpareBuffers& spares() { return spares_; }

 private:
  const size_t limit_;
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::string> messages_;
  size_t bytes_ = 0;
  size_t waiting_ = 0;
  bool closed_ = false;
  // A few cover the pieces in flight between readers and the writer; an odd
  // large frame is not kept.
  SpareBuffers spares_{4, 1024 * 1024};
};

}  // namespace tovan
