#include "peers/relay_queue.h"

namespace tovan {

bool RelayQueue::push(std::string message, RelayRequestHandle* from) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || (from && from->aborted)) return false;
    bytes_ += message.size();
    messages_.push_back(std::move(message));
  }
  wake_();
  return true;
}

bool RelayQueue::push_waiting(std::string message, RelayRequestHandle& from) {
  {
    std::unique_lock lock(mutex_);
    ++waiting_;
    room_.wait(lock, [&] { return closed_ || from.aborted || bytes_ < limit_; });
    --waiting_;
    if (closed_ || from.aborted) return false;
    bytes_ += message.size();
    messages_.push_back(std::move(message));
  }
  wake_();
  return true;
}

std::optional<std::string> RelayQueue::pop() {
  std::optional<std::string> out;
  {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    out = std::move(messages_.front());
    messages_.pop_front();
    bytes_ -= out->size();
  }
  room_.notify_all();
  return out;
}

void RelayQueue::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  room_.notify_all();
  wake_();
}

bool RelayQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void RelayQueue::abort(RelayRequestHandle& request) {
  {
    std::lock_guard lock(mutex_);
    request.aborted = true;
  }
  request.cancel->cancel();
  room_.notify_all();
}

size_t RelayQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t RelayQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace tovan
