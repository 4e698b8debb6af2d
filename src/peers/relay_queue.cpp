/*
 * Passes frames from many producers to one writer, with a single mutex guarding the messages, the
 * waiters, the byte count and each request's abort state. Frames enter through push or
 * push_when_room and leave through pop, which also moves waiting frames into the room it made.
 * Callbacks run after the lock is released, since one that called back into the queue would
 * deadlock on the non-recursive mutex.
 */
#include "peers/relay_queue.h"

#include <algorithm>
#include <vector>

namespace tovan {

// Ignores the limit, so its frame can overtake one still held in waiters_: a request must see its
// last data frame let in before it pushes its end frame.
bool RelayQueue::push(std::string message, RelayRequestHandle* from) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || (from && from->aborted)) return false;
#ifdef TOVAN_TEST_HOOKS
    note_thread();
#endif
    bytes_ += message.size();
    messages_.push_back(std::move(message));
  }
  wake_();
  return true;
}

std::optional<bool> RelayQueue::push_when_room(std::string message, RelayRequestHandle& from,
                                               std::function<void(bool)> done) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || from.aborted) return false;
    // Waiters exist only while the queue is full, so a frame with room never
    // overtakes one that waited.
    if (bytes_ >= limit_) {
      waiters_.push_back({&from, std::move(message), std::move(done)});
      return std::nullopt;
    }
#ifdef TOVAN_TEST_HOOKS
    note_thread();
#endif
    bytes_ += message.size();
    messages_.push_back(std::move(message));
  }
  wake_();
  return true;
}

bool RelayQueue::on_abort(RelayRequestHandle& from, std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  if (from.aborted) return false;
  from.stop = std::move(stop);
  return true;
}

std::optional<std::string> RelayQueue::pop() {
  std::optional<std::string> out;
  std::vector<std::function<void(bool)>> let_in;
  {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return std::nullopt;
#ifdef TOVAN_TEST_HOOKS
    note_thread();
#endif
    out = std::move(messages_.front());
    messages_.pop_front();
    ++popped_;
    bytes_ -= out->size();
    // One frame may overshoot the limit. With a limit of 100 and 120 bytes queued, popping 50
    // leaves 70; a waiting frame of 60 goes in, making 130, and the next waiter stays.
    while (!waiters_.empty() && bytes_ < limit_) {
      auto& w = waiters_.front();
      bytes_ += w.message.size();
      messages_.push_back(std::move(w.message));
      let_in.push_back(std::move(w.done));
      waiters_.pop_front();
    }
  }
  if (!let_in.empty()) wake_();
  for (auto& done : let_in) done(true);
  return out;
}

void RelayQueue::close() {
  std::deque<Waiter> refused;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    refused.swap(waiters_);
  }
  for (auto& w : refused) w.done(false);
  wake_();
}

bool RelayQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void RelayQueue::abort(RelayRequestHandle& request) {
  std::function<void()> stop;
  std::vector<std::function<void(bool)>> refused;
  {
    std::lock_guard lock(mutex_);
    if (request.aborted) return;
    request.aborted = true;
    stop = std::move(request.stop);
    request.stop = nullptr;
    // Frames of this request already in messages_ stay queued; what goes is the one still waiting
    // for room.
    std::erase_if(waiters_, [&](Waiter& w) {
      if (w.from != &request) return false;
      refused.push_back(std::move(w.done));
      return true;
    });
  }
  request.cancel->cancel();
  if (stop) stop();
  for (auto& done : refused) done(false);
}

bool RelayQueue::quiet_since(uint64_t& seen) const {
  std::lock_guard lock(mutex_);
  // An empty queue may have filled and drained between calls: with seen at 5 and popped_ at 8 this
  // is false, and seen becomes 8 for the next call.
  const bool quiet = messages_.empty() && popped_ == seen;
  seen = popped_;
  return quiet;
}

size_t RelayQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t RelayQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

#ifdef TOVAN_TEST_HOOKS
void RelayQueue::note_thread() {
  const auto me = std::this_thread::get_id();
  if (std::find(threads_seen_.begin(), threads_seen_.end(), me) == threads_seen_.end()) threads_seen_.push_back(me);
}

size_t RelayQueue::threads_seen_for_tests() const {
  std::lock_guard lock(mutex_);
  return threads_seen_.size();
}
#endif

}  // namespace tovan
