#pragma once
// Coroutine helpers on the run time. Heavy (Asio): include only where tasks are written.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/crash.h"
#include "core/runtime.h"

namespace tovan {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// Starts a task on the run time; an escaping exception is logged as a crash.
inline void spawn_task(Task<void> task) {
  asio::co_spawn(io(), std::move(task), [](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (...) {
      log_crash(current_exception_message());
    }
  });
}

// A completion token for co_await that puts the error into `ec` instead of throwing it.
inline auto redirect_into(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Waits without holding a thread.
inline Task<void> sleep_ms(int64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  co_await timer.async_wait(redirect_into(ec));
}

// Runs f on the blocking pool and resumes the task with its result (or its exception).
//
// g++ 12 destroys a lambda or aggregate temporary twice when it is made inside
// a co_await expression. Always name the callable first:
//   auto job = [state] { ... };
//   co_await on_blocking_pool(std::move(job));
template <class F>
auto on_blocking_pool(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
  auto result = std::make_shared<std::optional<Result>>();
  auto error = std::make_shared<std::exception_ptr>();
  submit_blocking([f = std::move(f), channel, result, error]() mutable {
    try {
      // What the work holds goes before its result is handed on.
      F work = std::move(f);
      if constexpr (std::is_void_v<R>) {
        work();
        result->emplace();
      } else {
        result->emplace(work());
      }
    } catch (...) {
      *error = std::current_exception();
    }
    // The task may post its next job at once: this thread is free for it.
    blocking_job_done();
    channel->try_send(boost::system::error_code{});
  });
  boost::system::error_code ec;
  co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (*error) std::rethrow_exception(*error);
  if constexpr (!std::is_void_v<R>) co_return std::move(**result);
}

// A one-permit lock for tasks: waiters take no thread and get in strictly in
// the order in which they asked. lock_for gives up after a time limit; a
// waiter that gives up, or whose task is dropped while it waits, leaves the
// queue, and a hand-over that races its time-out is either taken or passed on
// to the next waiter, never lost.
class FifoLock {
 public:
  class Guard {
   public:
    explicit Guard(FifoLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    FifoLock* lock_;
  };

  Task<Guard> lock() {
    auto guard = co_await wait_turn(std::nullopt, {});
    co_return std::move(*guard);
  }

  // The lock, or nothing when it was not had within limit.
  Task<std::optional<Guard>> lock_for(std::chrono::milliseconds limit) { return wait_turn(limit, {}); }

  // Hands a waker to give_up before waiting; the lock, or nothing when the
  // waker ran (from any thread, even before the wait) before the turn came.
  using GiveUp = std::function<void(std::function<void()> wake)>;
  Task<std::optional<Guard>> lock_unless(GiveUp give_up) { return wait_turn(std::nullopt, std::move(give_up)); }

  // A look at the queue, for tests that line callers up in a known order.
  bool held() const {
    std::lock_guard g(mutex_);
    return held_;
  }
  std::size_t waiting() const {
    std::lock_guard g(mutex_);
    return waiters_.size();
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  enum class Turn { waiting, given, gave_up };
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : bell(ex, 1) {}
    Channel bell;
    Turn turn = Turn::waiting;  // under the lock's mutex
    std::atomic<bool> giving_up{false};
  };

  Task<std::optional<Guard>> wait_turn(std::optional<std::chrono::milliseconds> limit, GiveUp give_up) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard g(mutex_);
      if (!held_) {
        held_ = true;
        co_return Guard(this);
      }
      waiter = std::make_shared<Waiter>(ex);
      waiters_.push_back(waiter);
    }
    // Leaves the queue when the wait ends without the turn (a time-out, or the
    // task dropped); a turn given and never claimed goes to the next waiter.
    struct Leave {
      FifoLock* lock;
      std::shared_ptr<Waiter> waiter;
      bool claimed = false;
      ~Leave() {
        if (claimed) return;
        bool pass_on = false;
        {
          std::lock_guard g(lock->mutex_);
          if (waiter->turn == Turn::given) {
            pass_on = true;
          } else {
            waiter->turn = Turn::gave_up;
            std::erase(lock->waiters_, waiter);
          }
        }
        if (pass_on) lock->unlock();
      }
    } leave{this, waiter};
    std::optional<asio::steady_timer> deadline;
    if (limit) {
      deadline.emplace(ex, *limit);
      std::weak_ptr<Waiter> weak = waiter;
      deadline->async_wait([this, weak](boost::system::error_code ec) {
        auto w = weak.lock();
        if (!w || ec) return;
        {
          std::lock_guard g(mutex_);
          if (w->turn != Turn::waiting) return;
          w->turn = Turn::gave_up;
          std::erase(waiters_, w);
        }
        w->bell.try_send(boost::system::error_code{});
      });
    }
    if (give_up) {
      // Only rings the bell: the turn is settled below, under the mutex, so a
      // turn given at the same moment is claimed, not lost.
      give_up([weak = std::weak_ptr<Waiter>(waiter)] {
        if (auto w = weak.lock()) {
          w->giving_up = true;
          w->bell.try_send(boost::system::error_code{});
        }
      });
    }
    boost::system::error_code ec;
    co_await waiter->bell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (deadline) deadline->cancel();
    {
      std::lock_guard g(mutex_);
      if (waiter->turn != Turn::given) {
        // The wait itself was cancelled (the caller's task is being stopped):
        // Leave takes the waiter out of the queue, as it does for a give-up.
        if (waiter->turn == Turn::waiting && !waiter->giving_up)
          throw boost::system::system_error(asio::error::operation_aborted);
        co_return std::nullopt;
      }
    }
    leave.claimed = true;
    co_return Guard(this);  // handed over by unlock: held_ stayed true
  }

  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard g(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->turn = Turn::given;
    }
    next->bell.try_send(boost::system::error_code{});
  }

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Why a one-shot answer came without a value.
enum class NoAnswer { timed_out, cancelled };

// A one-shot answer: one side gives the value once, the other waits for it
// without a thread, up to a deadline. Whatever comes first of the answer, the
// deadline and cancel() decides the wait; anything later is refused. Both
// sides hold it through a shared_ptr. One wait per answer.
template <class T>
class OneShotAnswer {
 public:
  using Result = std::expected<T, NoAnswer>;

  explicit OneShotAnswer(const asio::any_io_executor& ex) : bell_(ex, 1) {}

  // False when the wait was decided already (or its waiter has gone).
  bool set(T value) { return decide(Result(std::move(value))); }
  // Ends the wait without a value; false when it was decided already.
  bool cancel() { return decide(Result(std::unexpect, NoAnswer::cancelled)); }

  // The answer, or why none came within limit. Once this returns, or its task
  // is dropped while it waits, the answer takes nothing more.
  static Task<Result> wait(std::shared_ptr<OneShotAnswer> self, std::chrono::milliseconds limit) {
    struct RefuseLateAnswers {
      OneShotAnswer* answer;
      ~RefuseLateAnswers() { answer->cancel(); }
    } refuse_late{self.get()};
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    std::weak_ptr<OneShotAnswer> weak = self;
    deadline.async_wait([weak](boost::system::error_code ec) {
      if (auto answer = weak.lock(); answer && !ec) answer->decide(Result(std::unexpect, NoAnswer::timed_out));
    });
    boost::system::error_code ec;
    co_await self->bell_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    self->cancel();  // a receive that was cancelled itself may find nothing decided
    std::optional<Result> result;
    {
      std::lock_guard lock(self->mutex_);
      result = std::move(self->result_);
    }
    co_return std::move(*result);
  }

 private:
  bool decide(Result result) {
    {
      std::lock_guard lock(mutex_);
      if (result_) return false;
      result_.emplace(std::move(result));
    }
    bell_.try_send(boost::system::error_code{});
    return true;
  }

  std::mutex mutex_;
  std::optional<Result> result_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

}  // namespace tovan
