#pragma once
// Moves a body from one TCP socket to another inside the kernel (splice(2)
// through a pipe): a large answer passed through from a local tool to the
// caller then costs no copy into this program and back out, and no wakeup per
// piece. The pipe holds what the caller has not taken yet, so a slow caller
// holds the source back by the pipe's size (beside what the sockets' own
// buffers hold).
//
// Heavy (Asio): include only in the few files that serve connections.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/socket_watchdog.h"

namespace tovan::platform {

struct SpliceLimits {
  // The whole body must be through by then.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // The caller may take nothing for this long.
  std::chrono::milliseconds sink_idle{60'000};
  // What the pipe holds at most (the system may give less).
  size_t pipe_size = 1024 * 1024;
};

enum class SpliceEnd {
  done,         // all of it went out
  source_broke, // the source ended early, failed or ran out of time
  sink_failed,  // the caller's side failed or took nothing for too long
};

namespace splice_detail {

using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline auto redirect(error_code& ec) { return boost::asio::redirect_error(boost::asio::use_awaitable, ec); }

// Both ends of a pipe, closed with it.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  size_t size = 0;
  explicit Pipe(size_t wanted) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    read_end = fds[0];
    write_end = fds[1];
    // A larger pipe moves more per call; the system's limit may refuse it.
    ::fcntl(write_end, F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(wanted, 1 << 30)));
    const int got = ::fcntl(write_end, F_GETPIPE_SZ);
    size = got > 0 ? static_cast<size_t>(got) : 64 * 1024;
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return read_end >= 0; }
};

// One splice; the bytes moved, 0 at the source's end, -1 when it would wait
// (errno EAGAIN) or failed (errno says).
inline ssize_t splice_once(int from, int to, size_t most) {
  for (;;) {
    const ssize_t n = ::splice(from, nullptr, to, nullptr, most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

using Watchdog = SocketWatchdog<tcp::socket, boost::asio::steady_timer>;

// Waits until the socket can be read (or written); false on the watchdog's
// deadline or an error.
inline boost::asio::awaitable<bool> wait_for(tcp::socket& socket, Watchdog& watchdog, tcp::socket::wait_type what,
                                             std::chrono::milliseconds limit) {
  if (limit.count() <= 0) co_return false;
  error_code ec;
  watchdog.arm(limit);
  co_await socket.async_wait(what, redirect(ec));
  watchdog.disarm();
  co_return !ec;
}

inline std::chrono::milliseconds until(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return std::chrono::hours(24 * 365);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Without a pipe (none left to this process): through a buffer of ours.
inline boost::asio::awaitable<SpliceEnd> copy_through(tcp::socket& from, tcp::socket& to,
                                                      std::optional<uint64_t> length, bool chunked,
                                                      const SpliceLimits& limits, Watchdog& in, Watchdog& out) {
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    if (length && *length == 0) co_return SpliceEnd::done;
    const size_t want = length ? static_cast<size_t>(std::min<uint64_t>(*length, buffer.size())) : buffer.size();
    error_code ec;
    const auto left = until(limits.deadline);
    if (left.count() <= 0) co_return SpliceEnd::source_broke;
    in.arm(left);
    const size_t got = co_await from.async_read_some(boost::asio::buffer(buffer.data(), want), redirect(ec));
    in.disarm();
    if (got == 0) co_return ec == boost::asio::error::eof && !length ? SpliceEnd::done : SpliceEnd::source_broke;
    if (length) *length -= got;
    std::string head = chunked ? fmt::format("{:x}\r\n", got) : std::string();
    const std::array<boost::asio::const_buffer, 3> parts{boost::asio::buffer(head), boost::asio::buffer(buffer.data(), got),
                                                         boost::asio::buffer(chunked ? "\r\n" : "", chunked ? 2 : 0)};
    out.arm(limits.sink_idle);
    co_await boost::asio::async_write(to, parts, redirect(ec));
    out.disarm();
    if (ec) co_return SpliceEnd::sink_failed;
  }
}

}  // namespace splice_detail

// Moves from's bytes to `to`: exactly length bytes when given (what the
// source sends beyond them stays unread), else all until from's end. With
// chunked, each load of the pipe goes out as one HTTP/1.1 chunk; the end mark
// is the caller's to write. Both sockets are made non-blocking.
inline boost::asio::awaitable<SpliceEnd> splice_socket(boost::asio::ip::tcp::socket& from,
                                                       boost::asio::ip::tcp::socket& to,
                                                       std::optional<uint64_t> length, bool chunked,
                                                       SpliceLimits limits) {
  using namespace splice_detail;
  error_code ec;
  from.native_non_blocking(true, ec);
  if (ec) co_return SpliceEnd::source_broke;
  to.native_non_blocking(true, ec);
  if (ec) co_return SpliceEnd::sink_failed;
  Watchdog in(from), out(to);
  Pipe pipe(limits.pipe_size);
  if (!pipe.ok()) co_return co_await copy_through(from, to, length, chunked, limits, in, out);

  size_t held = 0;          // bytes in the pipe
  size_t chunk_left = 0;    // of the chunk being written (chunked)
  bool source_ended = false;
  for (;;) {
    if (Clock::now() >= limits.deadline) co_return SpliceEnd::source_broke;
    bool source_dry = source_ended;
    if (!source_ended && held < pipe.size) {
      const size_t room = pipe.size - held;
      const size_t want = length ? static_cast<size_t>(std::min<uint64_t>(*length, room)) : room;
      if (want == 0) {
        source_ended = source_dry = true;
      } else {
        const ssize_t n = splice_once(from.native_handle(), pipe.write_end, want);
        if (n > 0) {
          held += static_cast<size_t>(n);
          if (length) *length -= static_cast<uint64_t>(n);
        } else if (n == 0) {
          if (length) co_return SpliceEnd::source_broke;  // shorter than announced
          source_ended = source_dry = true;
        } else if (errno == EAGAIN) {
          source_dry = true;
        } else {
          co_return SpliceEnd::source_broke;
        }
      }
    }
    bool sink_full = false;
    if (held > 0) {
      if (chunked && chunk_left == 0) {
        // The chunk's size line goes out before its bytes.
        const std::string line = fmt::format("{:x}\r\n", held);
        out.arm(limits.sink_idle);
        co_await boost::asio::async_write(to, boost::asio::buffer(line), redirect(ec));
        out.disarm();
        if (ec) co_return SpliceEnd::sink_failed;
        chunk_left = held;
      }
      const size_t most = chunked ? chunk_left : held;
      const ssize_t n = splice_once(pipe.read_end, to.native_handle(), most);
      if (n > 0) {
        held -= static_cast<size_t>(n);
        if (chunked) {
          chunk_left -= static_cast<size_t>(n);
          if (chunk_left == 0) {
            out.arm(limits.sink_idle);
            co_await boost::asio::async_write(to, boost::asio::buffer("\r\n", 2), redirect(ec));
            out.disarm();
            if (ec) co_return SpliceEnd::sink_failed;
          }
        }
      } else if (n < 0 && errno == EAGAIN) {
        sink_full = true;
      } else {
        co_return SpliceEnd::sink_failed;
      }
    }
    if (source_ended && held == 0) co_return SpliceEnd::done;
    // Waits only when neither side moved: the caller's side first, since the
    // pipe drains only through it.
    if (sink_full && (source_dry || held == pipe.size)) {
      if (!co_await wait_for(to, out, tcp::socket::wait_write, limits.sink_idle)) co_return SpliceEnd::sink_failed;
    } else if (source_dry && held == 0) {
      if (!co_await wait_for(from, in, tcp::socket::wait_read, until(limits.deadline)))
        co_return SpliceEnd::source_broke;
    }
  }
}

}  // namespace tovan::platform
