#include "core/runtime.h"

#include "core/connection_threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/crash.h"
#include "core/log.h"
#include "platform/memory.h"

namespace tovan {

namespace {

struct Runtime {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  std::once_flag started;
  std::atomic<bool> running{false};
  std::atomic<unsigned> threads{1};
};

// Runs the context until the process ends; a handler that throws is logged
// and the thread goes back to work.
void run_forever(boost::asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      log_crash(current_exception_message());
    }
  }
}

struct ConnectionContext {
  // One thread: the context knows it needs no locking between threads.
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  // Set once the thread has taken its allocator arena.
  std::atomic<bool> has_arena{false};
};

struct ConnectionContexts {
  std::vector<std::unique_ptr<ConnectionContext>> contexts;
  std::atomic<size_t> next{0};
};

thread_local boost::asio::io_context* t_connection_context = nullptr;

ConnectionContexts& connection_contexts();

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
    // At the bound, jobs wait for a thread to come free.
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
  bool wait_until_at_most(size_t threads, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ended_.wait_until(lock, deadline, [&] { return threads_ <= threads; });
  }
  void set_idle_end(std::chrono::milliseconds after) {
    std::lock_guard lock(mutex_);
    idle_end_ = after;
    wake_.notify_all();  // waiting threads take up the new time
  }
  // The calling thread's job has done its work: the thread counts as idle
  // from now on, so a job that what it hands on sets off finds it free
  // instead of starting a thread of its own.
  void job_done() {
    if (!t_in_job || t_counted_idle) return;
    std::lock_guard lock(mutex_);
    t_counted_idle = true;
    ++idle_;
  }

 private:
  static constexpr size_t k_max_threads = 256;
  // Longer than the gaps within one piece of work (a streamed answer's
  // saves come 15 s apart, a phone's lists a few seconds apart), so memory
  // is not handed back in the middle of it only to be faulted in again.
  static constexpr std::chrono::milliseconds k_release_later{20'000};
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!std::exchange(t_counted_idle, false)) ++idle_;  // else its job did
      // Once the pool has been quiet for a while, the last thread to go idle
      // gives the memory of the work back. Not at once: work comes in bursts
      // (a list, then the next), and memory handed back between them is
      // only faulted in again. Nor when the process has hardly grown since
      // the last release (platform::release_free_memory_if_due).
      const bool release_owed = idle_ == threads_ && jobs_.empty();
      // A thread left idle for a while ends; the pool grows again on demand.
      const auto quiet_since = std::chrono::steady_clock::now();
      bool released = false;
      while (jobs_.empty()) {
        const auto end_at = quiet_since + idle_end_;
        const auto until =
            release_owed && !released ? std::min(end_at, quiet_since + k_release_later) : end_at;
        if (wake_.wait_until(lock, until) != std::cv_status::timeout || !jobs_.empty()) continue;
        if (release_owed && !released) {
          released = true;
          if (idle_ != threads_) continue;  // work came meanwhile: its own last thread releases
          lock.unlock();
          give_back_memory(true);
          lock.lock();
        } else if (std::chrono::steady_clock::now() >= end_at) {
          --idle_;
          const bool last = --threads_ == 0;
          ended_.notify_all();
          lock.unlock();
          if (last) give_back_memory(true);
          return;
        }
      }
      --idle_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      t_in_job = true;
      lock.unlock();
      run_guarded(job);
      job = nullptr;  // what the job holds goes before the thread waits
      t_in_job = false;
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  std::chrono::milliseconds idle_end_{k_blocking_idle_end};
  // On a pool thread: whether it runs a job, and whether that job has
  // counted it idle already (job_done).
  static thread_local bool t_in_job;
  static thread_local bool t_counted_idle;
};

thread_local bool BlockingPool::t_in_job = false;
thread_local bool BlockingPool::t_counted_idle = false;

BlockingPool& pool() {
  static auto* p = new BlockingPool();
  return *p;
}

}  // namespace

boost::asio::io_context& io() { return runtime().context; }

void start_runtime(unsigned threads) {
  auto& rt = runtime();
  std::call_once(rt.started, [&] {
    rt.threads = std::max(threads, 1u);
    // Each busy thread would otherwise get an arena of its own, which keeps
    // what it freed; a few shared ones keep the process small. Each
    // connection thread has one to itself (they are the busiest), and the
    // other threads share them all.
    platform::limit_memory_arenas(std::max(k_memory_arenas, static_cast<int>(rt.threads) + 1));
    platform::set_memory_thresholds();
    // The connection threads first, before the run time's own threads
    // allocate: each takes a new arena in turn (see take_memory_arena).
    connection_contexts();
    for (unsigned i = 0; i < threads; ++i) spawn_guarded_thread("async", [&rt] { run_forever(rt.context); }).detach();
    rt.running.store(true);
  });
}

bool runtime_started() { return runtime().running.load(); }

namespace {

ConnectionContexts& connection_contexts() {
  static ConnectionContexts* const all = [] {
    auto* made = new ConnectionContexts();  // never destroyed, like the run time
    for (unsigned i = 0; i < runtime().threads; ++i) {
      made->contexts.push_back(std::make_unique<ConnectionContext>());
      auto* made_one = made->contexts.back().get();
      spawn_guarded_thread("connection", [made_one] {
        platform::take_memory_arena();
        made_one->has_arena.store(true);
        made_one->has_arena.notify_one();
        t_connection_context = &made_one->context;
        run_forever(made_one->context);
      }).detach();
      // One at a time: a thread that allocated in between would take the
      // next new arena, and two connection threads could end up on one.
      made_one->has_arena.wait(false);
    }
    return made;
  }();
  return *all;
}

}  // namespace

boost::asio::io_context& connection_context() {
  auto* all = &connection_contexts();
  // A connection handed on from a connection thread (HTTP/1.1 going over to
  // HTTP/2) stays on that thread: another would gain nothing, and taking the
  // next in turn for it would leave every other context out of the turns.
  if (t_connection_context) return *t_connection_context;
  return all->contexts[all->next++ % all->contexts.size()]->context;
}

boost::asio::io_context* this_threads_connection_context() { return t_connection_context; }

void submit_blocking(std::function<void()> job) { pool().submit(std::move(job)); }

void blocking_job_done() { pool().job_done(); }

size_t blocking_pool_size() { return pool().size(); }

bool wait_for_blocking_pool_at_most(size_t threads, std::chrono::steady_clock::time_point deadline) {
  return pool().wait_until_at_most(threads, deadline);
}

void set_blocking_idle_end(std::chrono::milliseconds after) { pool().set_idle_end(after); }

namespace {

struct MemoryReport {
  std::mutex lock;
  std::vector<std::pair<std::string, std::function<uint64_t()>>> caches;
};

MemoryReport& memory_report() {
  static auto* report = new MemoryReport();  // pool threads may release while the program ends
  return *report;
}

std::string megabytes(uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024 * 1024)); }

}  // namespace

void add_cache_to_memory_report(std::string name, std::function<uint64_t()> bytes) {
  auto& report = memory_report();
  std::lock_guard guard(report.lock);
  report.caches.emplace_back(std::move(name), std::move(bytes));
}

std::string memory_report_line(uint64_t resident_bytes,
                               const std::vector<std::pair<std::string, uint64_t>>& caches) {
  uint64_t total = 0;
  std::string each;
  for (const auto& [name, bytes] : caches) {
    total += bytes;
    each += fmt::format("{}{} {}", each.empty() ? "" : ", ", name, megabytes(bytes));
  }
  std::string line = fmt::format("Memory handed back: {} resident; caches hold {}", megabytes(resident_bytes),
                                 megabytes(total));
  if (!each.empty()) line += fmt::format(" ({})", each);
  return line;
}

bool give_back_memory(bool only_if_due) {
  if (only_if_due) {
    if (!platform::release_free_memory_if_due()) return false;
  } else {
    platform::release_free_memory();
  }
  std::vector<std::pair<std::string, uint64_t>> caches;
  {
    auto& report = memory_report();
    std::lock_guard guard(report.lock);
    for (const auto& [name, bytes] : report.caches) caches.emplace_back(name, bytes());
  }
  file_log("info", memory_report_line(platform::resident_bytes(), caches));
  return true;
}

}  // namespace tovan
