#pragma once
// Spent text buffers kept for the next pieces of a stream: a large answer then
// reuses a few allocations instead of having fresh memory mapped in (and
// faulted in page by page) for every piece. Safe from any thread.
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovan {

class SpareBuffers {
 public:
  // Keeps at most count buffers, none with room for more than largest bytes.
  SpareBuffers(size_t count, size_t largest) : count_(count), largest_(largest) {}

  void recycle(std::string buffer) {
    if (buffer.capacity() > largest_) return;
    std::lock_guard lock(mutex_);
    if (spares_.size() < count_) spares_.push_back(std::move(buffer));
  }
  // Gives every kept buffer back (a stream that went quiet).
  void clear() {
    std::vector<std::string> gone;
    std::lock_guard lock(mutex_);
    gone.swap(spares_);
  }
  // A kept buffer (its old text still in it), or an empty one.
  std::string take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    auto out = std::move(spares_.back());
    spares_.pop_back();
    return out;
  }

 private:
  const size_t count_;
  const size_t largest_;
  std::mutex mutex_;
  std::vector<std::string> spares_;
};

}  // namespace tovan
