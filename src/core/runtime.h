#pragma once
// The asynchronous run time (one io_context on a few threads) and the pool of
// blocking threads that takes slow work (files, child programs, SQLite, curl).
// Light header: coroutine helpers live in core/async.h.
#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tovan {

// The process-wide run time; started by start_runtime.
boost::asio::io_context& io();
// Starts the run time's threads once; later calls do nothing.
void start_runtime(unsigned threads = 4);
// Whether start_runtime has run.
bool runtime_started();

// Arenas the allocator may use at least (capped when the run time starts, at
// one more than the run time's connection threads when they are more).
inline constexpr int k_memory_arenas = 4;

// Runs a job on the blocking pool, which grows when every thread is busy (some
// jobs hold a thread for many minutes), up to 256 threads; beyond that jobs
// wait for a thread to come free. A thread left idle for k_blocking_idle_end
// ends. The job runs under the crash guard.
inline constexpr std::chrono::milliseconds k_blocking_idle_end{20'000};
void submit_blocking(std::function<void()> job);
// Called by a job once its work is done, just before it hands its result on:
// its thread counts as idle from then on, so the work the result sets off (the
// next job, often) finds a free thread instead of starting another. Only what
// is quick may follow; elsewhere it does nothing.
void blocking_job_done();
// Threads the pool holds now (for tests and figures).
size_t blocking_pool_size();
// Returns once the pool holds at most this many threads; false at the deadline.
bool wait_for_blocking_pool_at_most(size_t threads, std::chrono::steady_clock::time_point deadline);
// How long an idle thread waits before it ends (tests shorten it).
void set_blocking_idle_end(std::chrono::milliseconds after);

// Names a bounded cache and how to ask what it holds in bytes (the caches
// live in the libraries above this one; start-up names them). Each time the
// program hands memory back it writes one line to the file log:
// "Memory handed back: 23.4 MB resident; caches hold 61.2 MB (Codex
// histories 61.2 MB, …)", so the resident size can be told apart from what the
// caches keep by design.
void add_cache_to_memory_report(std::string name, std::function<uint64_t()> bytes);
// Hands free memory back now, or with only_if_due as
// platform::release_free_memory_if_due does, and writes the line above when
// it did; false when it did nothing.
bool give_back_memory(bool only_if_due);
// The line written after a release (exposed for tests).
std::string memory_report_line(uint64_t resident_bytes,
                               const std::vector<std::pair<std::string, uint64_t>>& caches);

}  // namespace tovan
