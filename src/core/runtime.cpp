#include "core/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/crash.h"

namespace tovan {

namespace {

struct Runtime {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  std::once_flag started;
};

Runtime& runtime() {
  // Never destroyed: tasks may still run while the process ends.
  static auto* rt = new Runtime();
  return *rt;
}

class BlockingPool {
 public:
  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // Every queued job needs an idle thread of its own; a woken thread that has
    // not taken its job yet still counts as idle, so compare against the queue.
    if (jobs_.size() > idle_ && threads_ < k_max_threads) {
      ++threads_;
      spawn_guarded_thread("blocking", [this] { work(); }).detach();
    } else {
      wake_.notify_one();
    }
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  static constexpr size_t k_max_threads = 256;
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      --idle_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_guarded(job);
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

BlockingPool& pool() {
  static auto* p = new BlockingPool();
  return *p;
}

}  // namespace

boost::asio::io_context& io() { return runtime().context; }

void start_runtime(unsigned threads) {
  auto& rt = runtime();
  std::call_once(rt.started, [&] {
    for (unsigned i = 0; i < threads; ++i) {
      spawn_guarded_thread("async", [&rt] {
        // A handler that throws is logged and the thread goes back to work.
        for (;;) {
          try {
            rt.context.run();
            return;
          } catch (...) {
            log_crash(current_exception_message());
          }
        }
      }).detach();
    }
  });
}

void submit_blocking(std::function<void()> job) { pool().submit(std::move(job)); }

size_t blocking_pool_size() { return pool().size(); }

}  // namespace tovan
