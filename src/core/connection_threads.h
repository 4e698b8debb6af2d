#pragma once
// Single-threaded contexts for connections that live on one thread whole.
// Kept apart from runtime.h, which nearly every file includes.
namespace boost::asio {
class io_context;
}

namespace tovan {

// One of a few contexts that each run on a single thread of their own, as
// many as the run time has threads (started on first use), handed out in
// turn; asked on a connection thread, that thread's own. A connection that
// lives on one whole (its reads, writes, timers and handlers) runs on one
// thread with no hand-over between threads and no strand.
boost::asio::io_context& connection_context();

// The connection context this thread runs, or null on any other thread. Work
// started from a connection's thread can stay on it (no other thread woken).
boost::asio::io_context* this_threads_connection_context();

}  // namespace tovan
