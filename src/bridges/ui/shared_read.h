#pragma once
// One read of a window at a time: a caller arriving while a read runs waits
// for it and takes its result instead of reading the window again.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/crash.h"

namespace tovan {

template <class Result>
class SharedRead {
 public:
  template <class Read>
  Result run(Read&& read) {
    std::unique_lock lock(mutex_);
    if (reading_) {
      const uint64_t seen = done_count_;
      done_.wait(lock, [&] { return done_count_ != seen; });
      return *last_;
    }
    reading_ = true;
    lock.unlock();
    std::optional<Result> result;
    try {
      result.emplace(read());
    } catch (...) {
      result.emplace(std::unexpected(current_exception_message()));
    }
    lock.lock();
    last_ = result;
    reading_ = false;
    ++done_count_;
    done_.notify_all();
    return std::move(*result);
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool reading_ = false;
  uint64_t done_count_ = 0;
  std::optional<Result> last_;
};

}  // namespace tovan
