#pragma once
// A deadline for a socket's operations: when it passes, the socket's pending
// reads and writes are cancelled. Arming again replaces the deadline; a timer
// that fires just as its operation finished (and the connection moved on or
// ended) does nothing.
//
// A kept-alive connection arms and disarms for every read and write. The
// timer is therefore set again only when a deadline comes sooner than its
// current wake-up: a later deadline is only noted, and a wake-up before the
// deadline waits on until it. Most requests then cost no timer work at all.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/system/error_code.hpp>

namespace tovan::platform {

template <class Socket, class Timer>
class SocketWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SocketWatchdog(Socket& socket) : state_(std::make_shared<State>(socket)) {}
  SocketWatchdog(const SocketWatchdog&) = delete;
  SocketWatchdog& operator=(const SocketWatchdog&) = delete;
  // The timer's handler may run after the watchdog is gone: it holds the
  // state weakly, and the socket is no longer touched then.
  ~SocketWatchdog() {
    state_->deadline.reset();
    state_->timer.cancel();
  }

  void arm(std::chrono::milliseconds deadline) {
    auto& s = *state_;
    const auto at = Clock::now() + deadline;
    s.deadline = at;
    if (s.waiting && s.wake_at <= at) return;
    s.wake_at = at;
    s.timer.expires_at(at);  // cancels a wait that would come too late
    wait(state_);
  }
  void disarm() { state_->deadline.reset(); }

 private:
  struct State {
    explicit State(Socket& s) : socket(s), timer(s.get_executor()) {}
    Socket& socket;
    Timer timer;
    std::optional<Clock::time_point> deadline;
    Clock::time_point wake_at{};
    bool waiting = false;
    uint64_t waits = 0;  // tells a superseded wait's handler from the current one
  };

  static void wait(const std::shared_ptr<State>& state) {
    state->waiting = true;
    state->timer.async_wait(
        [weak = std::weak_ptr<State>(state), id = ++state->waits](boost::system::error_code ec) {
          const auto s = weak.lock();
          if (!s || s->waits != id) return;  // gone, or set again meanwhile
          s->waiting = false;
          if (ec || !s->deadline) return;
          if (Clock::now() < *s->deadline) {
            // Woken for an earlier deadline that was replaced by a later one.
            s->wake_at = *s->deadline;
            s->timer.expires_at(s->wake_at);
            wait(s);
            return;
          }
          s->deadline.reset();
          boost::system::error_code ignored;
          s->socket.cancel(ignored);
        });
  }

  std::shared_ptr<State> state_;
};

}  // namespace tovan::platform
