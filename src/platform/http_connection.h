#pragma once
// One HTTP/1.1 connection on Boost.Beast, read and written with deadlines:
// the request head with a size limit, the body, the reply, and the lingering
// close after a reply that ends the connection. The phone API server and the
// window's page server both serve their connections through it.
//
// A template over the stream so that tests and fuzz targets can drive a whole
// connection through an in-memory stream (platform/memory_stream.h). Heavy:
// include only in the few files that serve connections.
#include <chrono>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/socket_watchdog.h"

namespace tovan::platform {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// How long a read may take: from its start to the end of what it waits for,
// or from each read off the stream (a slow but steady upload goes on).
enum class ReadDeadline { whole, per_read };

template <class Stream>
class HttpConnection {
 public:
  using Executor = typename Stream::executor_type;
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;
  template <class T>
  using Task = boost::asio::awaitable<T, Executor>;
  using error_code = boost::system::error_code;

  static constexpr size_t k_read_chunk = 16 * 1024;
  static constexpr size_t k_whole = std::numeric_limits<size_t>::max();

  explicit HttpConnection(Stream stream) : stream_(std::move(stream)), watchdog_(stream_) {}
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  Stream& stream() { return stream_; }
  // What was read and not yet parsed: the start of a next request, say.
  boost::beast::flat_buffer& buffer() { return buffer_; }
  Executor get_executor() { return stream_.get_executor(); }

  // Reads until the parser has the request's head. The parser's header limit
  // applies; the deadline counts from the start.
  Task<error_code> read_head(RequestParser& parser, std::chrono::milliseconds deadline) {
    return fill(parser, false, deadline, ReadDeadline::whole);
  }

  // Reads the rest of the request's body into the parser (its body limit applies).
  Task<error_code> read_body(RequestParser& parser, std::chrono::milliseconds deadline, ReadDeadline mode) {
    return fill(parser, true, deadline, mode);
  }

  // Reads more of the body into the parser: until its body holds at least want
  // bytes, the message is complete, or some body is in and the stream has
  // nothing more for now (a read came back short). The body limit applies.
  Task<error_code> read_body_part(RequestParser& parser, size_t want, std::chrono::milliseconds deadline) {
    return fill(parser, true, deadline, ReadDeadline::whole, want);
  }

  // Reads what the stream has into the buffer, with no deadline: for watching
  // a connection while its request is answered.
  Task<error_code> read_some() {
    error_code ec;
    const size_t n = co_await stream_.async_read_some(buffer_.prepare(k_read_chunk), redirect(ec));
    if (!ec) buffer_.commit(n);
    co_return ec;
  }

  // Writes all of data; the deadline covers each slice of it.
  Task<error_code> write(std::string_view data, std::chrono::milliseconds deadline, size_t slice = k_whole) {
    error_code ec;
    while (!data.empty() && !ec) {
      const auto part = data.substr(0, slice);
      arm(deadline);
      co_await boost::asio::async_write(stream_, boost::asio::buffer(part.data(), part.size()), redirect(ec));
      disarm();
      data.remove_prefix(part.size());
    }
    co_return ec;
  }

  // After a reply that ends the connection: reads and drops what the caller
  // still sends (a refused request's body), so that closing does not reset
  // the connection before the caller has read the reply.
  Task<void> close_gently(std::chrono::milliseconds linger) {
    error_code ec;
    stream_.shutdown(boost::asio::socket_base::shutdown_send, ec);
    arm(linger);
    while (!ec) {
      buffer_.consume(buffer_.size());
      buffer_.commit(co_await stream_.async_read_some(buffer_.prepare(k_read_chunk), redirect(ec)));
    }
    disarm();
  }

  // Ends the stream's pending reads and writes (they finish with operation_aborted).
  void cancel() {
    error_code ignored;
    stream_.cancel(ignored);
  }

 private:
  static auto redirect(error_code& ec) {
    return boost::asio::redirect_error(boost::asio::use_awaitable_t<Executor>(), ec);
  }

  void arm(std::chrono::milliseconds deadline) { watchdog_.arm(deadline); }
  void disarm() { watchdog_.disarm(); }

  // Feeds the parser until the head (or the whole message) is in.
  Task<error_code> fill(RequestParser& parser, bool whole, std::chrono::milliseconds deadline, ReadDeadline mode,
                        size_t want = k_whole) {
    error_code ec;
    bool drained = false;
    auto done = [&] {
      if (!whole) return parser.is_header_done();
      if (parser.is_done() || want == k_whole) return parser.is_done();
      const size_t have = parser.get().body().size();
      return have >= want || (drained && have > 0);
    };
    const bool per_read = mode == ReadDeadline::per_read;
    if (!per_read) arm(deadline);
    for (;;) {
      while (buffer_.size() > 0 && !done()) {
        const size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == boost::beast::http::error::need_more || (!ec && used == 0)) {
          ec = {};
          break;
        }
        if (ec) break;
      }
      if (ec || done()) break;
      if (per_read) arm(deadline);
      const size_t n = co_await stream_.async_read_some(buffer_.prepare(k_read_chunk), redirect(ec));
      if (per_read) disarm();
      if (ec) break;  // a request never runs to the end of the connection
      buffer_.commit(n);
      drained = n < k_read_chunk;
    }
    if (!per_read) disarm();
    co_return ec;
  }

  Stream stream_;
  SocketWatchdog<Stream, Timer> watchdog_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace tovan::platform
