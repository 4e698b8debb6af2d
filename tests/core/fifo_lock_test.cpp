/*
 * Tests the timed wait of FifoLock: turns go out in order of arrival, a waiter that times out or
 * is cancelled leaves the queue, and a turn is not lost between release and time out. Each test
 * starts the runtime, then uses run to spawn a coroutine there and block the test thread for its
 * result. A turn is held through the object the lock returns and ends when that object is
 * destroyed or reset.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <future>

#include "core/async.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Runs the task on the run time and waits for its result.
template <class T>
T run(Task<T> task) {
  // Shared with the completion handler, which may still be using the promise when run returns.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(io(), std::move(task), [promise](std::exception_ptr ep, T value) {
    if (ep) promise->set_exception(ep);
    else promise->set_value(std::move(value));
  });
  EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
  // Rethrows in the test thread whatever the task threw.
  return future.get();
}

Task<bool> hold_then_time_out(FifoLock* lock) {
  auto held = co_await lock->lock_for(1s);
  if (!held) co_return false;
  // The same coroutine still holds the lock, and holding it gives no second turn, so this wait
  // must run out.
  auto waiter = co_await lock->lock_for(30ms);
  co_return !waiter.has_value();
}

Task<bool> free_at_once(FifoLock* lock) {
  // A zero wait succeeds only if the lock is free now, which shows that nothing was left in the
  // queue.
  auto held = co_await lock->lock_for(0ms);
  co_return held.has_value();
}

TEST(FifoLockFor, AWaiterThatTimesOutLeavesTheQueue) {
  start_runtime();
  FifoLock lock;
  EXPECT_TRUE(run(hold_then_time_out(&lock)));
  // Nobody holds it and no stale waiter is served first.
  EXPECT_TRUE(run(free_at_once(&lock)));
}

// A holds; B's wait is dropped (its task stopped); C waits. A's release goes to C.
Task<std::string> dropped_waiter_passes_over(FifoLock* lock) {
  // Kept in an optional so that the turn can be given back at a chosen moment.
  auto a = std::make_optional(co_await lock->lock());
  auto order = std::make_shared<std::string>();
  // The lock and the string come in as parameters, which the coroutine frame copies; captures
  // would live in the lambda object instead.
  auto b = [](FifoLock* l, std::shared_ptr<std::string> o) -> Task<void> {
    // Whichever side ends first cancels the other. A still holds the lock, so the 20 ms sleep wins
    // and the lock wait is dropped.
    auto got = co_await (l->lock_for(10s) || sleep_ms(20));
    if (got.index() == 0) *o += "B";
  };
  auto c = [](FifoLock* l, std::shared_ptr<std::string> o) -> Task<void> {
    auto got = co_await l->lock_for(10s);
    if (got) *o += "C";
  };
  auto ex = co_await asio::this_coro::executor;
  auto b_done = std::make_shared<OneShotAnswer<bool>>(ex);
  auto c_done = std::make_shared<OneShotAnswer<bool>>(ex);
  asio::co_spawn(ex, b(lock, order), [b_done](std::exception_ptr) { b_done->set(true); });
  // Gives B time to queue, so that it stands ahead of C.
  co_await sleep_ms(5);
  asio::co_spawn(ex, c(lock, order), [c_done](std::exception_ptr) { c_done->set(true); });
  (void)co_await OneShotAnswer<bool>::wait(b_done, 5s);  // B gave up
  // Handing the turn to the departed B would leave C waiting and the string empty.
  a.reset();
  (void)co_await OneShotAnswer<bool>::wait(c_done, 5s);
  co_return *order;
}

TEST(FifoLockFor, ADroppedWaiterIsPassedOver) {
  start_runtime();
  FifoLock lock;
  EXPECT_EQ(run(dropped_waiter_passes_over(&lock)), "C");
  EXPECT_TRUE(run(free_at_once(&lock)));
}

Task<int> ordered_waiters(FifoLock* lock) {
  auto order = std::make_shared<std::vector<int>>();
  auto ex = co_await asio::this_coro::executor;
  auto all = std::make_shared<OneShotAnswer<bool>>(ex);
  auto count = std::make_shared<std::atomic<int>>(0);
  auto waiter = [](FifoLock* l, int n, std::shared_ptr<std::vector<int>> o) -> Task<void> {
    auto got = co_await l->lock_for(10s);
    if (got) o->push_back(n);
    // got is still alive here, so the turn is held a little longer while the others wait.
    co_await sleep_ms(1);
  };
  // Holding the lock first makes all five waiters queue before one is served.
  auto first = std::make_optional(co_await lock->lock());
  for (int n = 1; n <= 5; ++n) {
    asio::co_spawn(ex, waiter(lock, n, order), [all, count](std::exception_ptr) {
      if (++*count == 5) all->set(true);
    });
    // The pause fixes the order of arrival.
    co_await sleep_ms(2);
  }
  first.reset();
  (void)co_await OneShotAnswer<bool>::wait(all, 10s);
  // Serving 1, 2, 3 builds 1, 12, 123, so a swapped or missing waiter shows in the digits.
  int encoded = 0;
  for (int n : *order) encoded = encoded * 10 + n;
  co_return encoded;
}

TEST(FifoLockFor, WaitersAreServedInOrder) {
  start_runtime();
  FifoLock lock;
  EXPECT_EQ(run(ordered_waiters(&lock)), 12345);
}

// The holder lets go just as the waiter's time runs out: the turn is either
// taken by the waiter or left free, never lost.
Task<bool> hand_over_against_time_out(FifoLock* lock, int round) {
  auto held = std::make_optional(co_await lock->lock());
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<OneShotAnswer<bool>>(ex);
  auto waiter = [](FifoLock* l, std::shared_ptr<OneShotAnswer<bool>> d) -> Task<void> {
    auto got = co_await l->lock_for(2ms);
    d->set(got.has_value());
  };
  asio::co_spawn(ex, waiter(lock, done), asio::detached);
  // Releases after 1'500 to 2'400 microseconds, around the waiter's 2 ms; round 5 aims at exactly
  // 2'000.
  asio::steady_timer timer(ex, std::chrono::microseconds(1'500 + (round % 10) * 100));
  co_await timer.async_wait(asio::use_awaitable);
  held.reset();
  (void)co_await OneShotAnswer<bool>::wait(done, 5s);
  // The waiter may still hold the turn when it reports, so this allows time. A lost turn would
  // make it run out.
  auto again = co_await lock->lock_for(2s);
  co_return again.has_value();
}

TEST(FifoLockFor, AHandOverRacingATimeOutIsNeverLost) {
  start_runtime();
  FifoLock lock;
  // Goes through the ten release times twenty times on one lock, stopping at the first lost turn.
  for (int round = 0; round < 200; ++round) ASSERT_TRUE(run(hand_over_against_time_out(&lock, round))) << round;
}

}  // namespace
}  // namespace tovan
