#pragma once
// A deadline for a socket's operations: when it passes, the socket's pending
// reads and writes are cancelled. Arming again replaces the deadline; a timer
// that fires just as its operation finished (and the connection moved on or
// ended) does nothing.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/system/error_code.hpp>

namespace tovan::platform {

template <class Socket, class Timer>
class SocketWatchdog {
 public:
  explicit SocketWatchdog(Socket& socket) : socket_(socket), timer_(socket.get_executor()) {}

  void arm(std::chrono::milliseconds deadline) {
    timer_.expires_after(deadline);
    timer_.async_wait([this, armed = ++*armings_, alive = std::weak_ptr<uint64_t>(armings_)](boost::system::error_code ec) {
      const auto current = alive.lock();
      if (ec || !current || *current != armed) return;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    });
  }
  void disarm() {
    ++*armings_;
    timer_.cancel();
  }

 private:
  Socket& socket_;
  Timer timer_;
  std::shared_ptr<uint64_t> armings_ = std::make_shared<uint64_t>(0);
};

}  // namespace tovan::platform
