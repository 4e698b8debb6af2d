#pragma once
// The outgoing queue of one relay connection: many relayed requests put their
// frames in, the connection's writer takes them out in order. Data frames wait
// (holding no thread) for room while the queue holds its limit, so a large
// answer to a slow phone never sits whole in memory; other frames never wait.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/spare_buffers.h"

namespace tovan {

// The most of a local answer sent as one "data" frame: what has already
// arrived is gathered up to this, so a fast local answer makes fewer frames,
// each costing a lock, a wake-up and a websocket header. Small enough that
// the piece, its frame and the frames in flight stay in the processor's
// caches: frames much larger were each encoded into, masked from and sent
// out of cold memory.
inline constexpr size_t k_relay_piece = 128 * 1024;
// What waits for the relay before a large answer is held back. The socket's
// own buffer keeps the line busy; more here only meant more memory, fresh
// for every frame past the spares.
inline constexpr size_t k_relay_queue_limit = 1024 * 1024;
// Frame buffers kept for reuse: a full queue's worth (one frame may go past
// the limit), the frame being written and the one being built. A queue that
// drains and fills again then makes its frames in the same memory.
inline constexpr size_t k_relay_spare_frames = k_relay_queue_limit / (k_relay_piece / 3 * 4) + 4;

// What the relay task keeps of one running relayed request.
struct RelayRequestHandle {
  std::atomic<bool> finished{false};
  std::shared_ptr<HttpCancel> cancel = std::make_shared<HttpCancel>();
  bool aborted = false;  // under the queue's lock
  // Stops the local request's connection; run once, on abort. Under the queue's lock.
  std::function<void()> stop;
};

class RelayQueue {
 public:
  // wake is called (from any thread) after a message was queued or the queue closed.
  RelayQueue(size_t limit, std::function<void()> wake) : limit_(limit), wake_(std::move(wake)) {}

  // Queues a frame at once; false when the queue is closed or the request aborted.
  bool push(std::string message, RelayRequestHandle* from = nullptr);
  // Queues a data frame once the queue has room. With room (or closed, or the
  // request aborted) it decides at once and returns whether the frame went in,
  // leaving done uncalled; otherwise it returns none and done(queued) runs
  // later, once, on whichever thread made the room, closed or aborted. A
  // request waits for one frame at a time, so its frames keep their order.
  std::optional<bool> push_when_room(std::string message, RelayRequestHandle& from, std::function<void(bool)> done);
  // Sets from.stop, unless the request was aborted already (then false).
  bool on_abort(RelayRequestHandle& from, std::function<void()> stop);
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
  // True when nothing is queued and nothing was taken out since the last call
  // that returned; seen is the caller's note of what it saw.
  bool quiet_since(uint64_t& seen) const;
#ifdef TOVAN_TEST_HOOKS
  // The threads that have put frames in or taken them out.
  size_t threads_seen_for_tests() const;
#endif

 private:
#ifdef TOVAN_TEST_HOOKS
  void note_thread();  // under the lock
  std::vector<std::thread::id> threads_seen_;
#endif
  const size_t limit_;
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  struct Waiter {
    RelayRequestHandle* from;
    std::string message;
    std::function<void(bool)> done;
  };
  std::deque<std::string> messages_;
  std::deque<Waiter> waiters_;
  size_t bytes_ = 0;
  bool closed_ = false;
  uint64_t popped_ = 0;
  // The frames of a large answer come back while the queue fills and drains,
  // and each one not kept would be fresh memory, faulted in page by page, for
  // the next. An odd large frame is not kept; the writer's tick gives them
  // all back once the queue has been quiet for a tick.
  SpareBuffers spares_{k_relay_spare_frames, 1024 * 1024};
};

}  // namespace tovan
