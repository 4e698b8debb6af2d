#pragma once
// The asynchronous run time (one io_context on a few threads) and the pool of
// blocking threads that takes slow work (files, child programs, SQLite, curl).
// Light header: coroutine helpers live in core/async.h.
#include <functional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tovan {

// The process-wide run time; started by start_runtime.
boost::asio::io_context& io();
// Starts the run time's threads once; later calls do nothing.
void start_runtime(unsigned threads = 4);

// Runs a job on the blocking pool, which grows when every thread is busy (some
// jobs hold a thread for many minutes). The job runs under the crash guard.
void submit_blocking(std::function<void()> job);
// Threads the pool has made so far (for tests and figures).
size_t blocking_pool_size();

}  // namespace tovan
