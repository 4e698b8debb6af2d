#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <functional>
#include <latch>
#include <thread>

#include "core/async.h"

namespace tovan {
namespace {

// Shared with the tasks, which may still release the lock after the test woke.
struct Refreshes {
  FifoLock lock;
  std::mutex m;
  std::vector<std::string> events;
  std::atomic<int> finished{0};
  std::promise<void> done;
  void record(std::string e) {
    std::lock_guard g(m);
    events.push_back(std::move(e));
  }
};

Task<void> refresh(std::shared_ptr<Refreshes> r, int n) {
  {
    auto guard = co_await r->lock.lock();
    r->record("start " + std::to_string(n));
    co_await sleep_ms(20);  // the network requests of a refresh
    r->record("end " + std::to_string(n));
  }
  if (++r->finished == 3) r->done.set_value();
}

// Asked one after another: 1, 2, 3.
Task<void> ask_three(std::shared_ptr<Refreshes> r) {
  spawn_task(refresh(r, 1));
  co_await sleep_ms(2);
  spawn_task(refresh(r, 2));
  co_await sleep_ms(2);
  spawn_task(refresh(r, 3));
}

TEST(FifoLock, WaitersGetInStrictlyInTheOrderTheyAsked) {
  start_runtime();
  auto r = std::make_shared<Refreshes>();
  auto done = r->done.get_future();
  spawn_task(ask_three(r));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard g(r->m);
  EXPECT_EQ(r->events, (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2", "start 3", "end 3"}));
}

// Coroutine lambdas must not capture: their frames outlive the closure, so
// everything they use comes in as a parameter.
Task<void> wait_for_other_job(std::shared_future<void> other, std::shared_ptr<std::promise<void>> done) {
  auto job = [other] { other.wait(); };
  co_await on_blocking_pool(std::move(job));
  done->set_value();
}

Task<void> two_jobs_then_answer(std::shared_ptr<std::promise<int>> result,
                                std::shared_ptr<std::promise<void>> other_done) {
  // The first job waits for the second: they need two threads at once.
  auto started = std::make_shared<std::promise<void>>();
  spawn_task(wait_for_other_job(started->get_future().share(), other_done));
  auto start = [started] { started->set_value(); };
  co_await on_blocking_pool(std::move(start));
  auto answer = [] { return 42; };
  const int v = co_await on_blocking_pool(std::move(answer));
  result->set_value(v);
}

TEST(BlockingPool, RunsSlowWorkOffTheRunTimeAndGrows) {
  start_runtime();
  // Promises are shared: set_value may still be running when the test wakes.
  auto result = std::make_shared<std::promise<int>>();
  auto other_done = std::make_shared<std::promise<void>>();
  auto f = result->get_future();
  auto other = other_done->get_future();
  spawn_task(two_jobs_then_answer(result, other_done));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
  EXPECT_GE(blocking_pool_size(), 2u);
}

TEST(BlockingPool, IdleThreadsEndWhileABusyOneKeepsItsJobAndThePoolGrowsAgain) {
  start_runtime();
  using namespace std::chrono_literals;
  set_blocking_idle_end(30ms);
  const auto deadline = [] { return std::chrono::steady_clock::now() + 10s; };
  // Four jobs at once need four threads; one of them stays busy.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto long_started = std::make_shared<std::promise<void>>();
  auto long_done = std::make_shared<std::promise<void>>();
  submit_blocking([released, long_started, long_done] {
    long_started->set_value();
    released.wait();
    long_done->set_value();
  });
  ASSERT_EQ(long_started->get_future().wait_for(10s), std::future_status::ready);
  auto all_in = std::make_shared<std::latch>(3);
  auto go = std::make_shared<std::promise<void>>();
  auto going = go->get_future().share();
  std::vector<std::future<void>> in, quick;
  for (int i = 0; i < 3; ++i) {
    auto entered = std::make_shared<std::promise<void>>();
    auto done = std::make_shared<std::promise<void>>();
    in.push_back(entered->get_future());
    quick.push_back(done->get_future());
    // Each waits for the others, so each holds a thread of its own, and stays
    // until the pool's size has been seen (an idle thread could end first).
    submit_blocking([all_in, entered, going, done] {
      all_in->arrive_and_wait();
      entered->set_value();
      going.wait();
      done->set_value();
    });
  }
  for (auto& f : in) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_GE(blocking_pool_size(), 4u);
  go->set_value();
  for (auto& f : quick) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);

  // The idle ones end; the busy one does not, and its job is not cut short.
  EXPECT_TRUE(wait_for_blocking_pool_at_most(1, deadline()));
  EXPECT_EQ(blocking_pool_size(), 1u);
  auto long_f = long_done->get_future();
  EXPECT_EQ(long_f.wait_for(0s), std::future_status::timeout);

  // A new job beside the busy one still gets a thread.
  auto next = std::make_shared<std::promise<void>>();
  submit_blocking([next] { next->set_value(); });
  EXPECT_EQ(next->get_future().wait_for(10s), std::future_status::ready);

  release->set_value();
  EXPECT_EQ(long_f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(wait_for_blocking_pool_at_most(0, deadline()));
  set_blocking_idle_end(k_blocking_idle_end);
}

// Jobs one after another, each posted once the last one's result is back, as
// a task that reads files one by one does.
Task<void> jobs_in_turn(int count, std::shared_ptr<std::promise<size_t>> most_threads) {
  size_t most = 0;
  for (int i = 0; i < count; ++i) {
    auto job = [] { return blocking_pool_size(); };
    most = std::max(most, co_await on_blocking_pool(std::move(job)));
  }
  most_threads->set_value(most);
}

TEST(BlockingPool, JobsPostedOneAfterAnotherShareOneThread) {
  start_runtime();
  using namespace std::chrono_literals;
  // Start from an empty pool, then keep whatever thread starts.
  set_blocking_idle_end(30ms);
  ASSERT_TRUE(wait_for_blocking_pool_at_most(0, std::chrono::steady_clock::now() + 10s));
  set_blocking_idle_end(k_blocking_idle_end);
  auto most = std::make_shared<std::promise<size_t>>();
  auto seen = most->get_future();
  spawn_task(jobs_in_turn(500, most));
  ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
  // A thread whose job just handed its result on is free for the next job.
  EXPECT_EQ(seen.get(), 1u);
  EXPECT_EQ(blocking_pool_size(), 1u);
}

Task<void> catch_pool_exception(std::shared_ptr<std::promise<std::string>> result) {
  try {
    auto fail = []() -> int { throw std::runtime_error("disk gone"); };
    co_await on_blocking_pool(std::move(fail));
    result->set_value("no exception");
  } catch (const std::exception& e) {
    result->set_value(e.what());
  }
}

TEST(BlockingPool, PassesExceptionsBackToTheTask) {
  start_runtime();
  auto result = std::make_shared<std::promise<std::string>>();
  auto f = result->get_future();
  spawn_task(catch_pool_exception(result));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "disk gone");
}

using Answer = OneShotAnswer<std::string>;

Task<void> wait_for_answer(std::shared_ptr<Answer> answer, int64_t limit_ms,
                           std::shared_ptr<std::promise<Answer::Result>> done) {
  const std::chrono::milliseconds limit(limit_ms);
  auto got = co_await Answer::wait(answer, limit);
  done->set_value(std::move(got));
}

TEST(OneShotAnswer, TheFirstOfAnswerDeadlineAndCancelDecidesAndLaterAnswersAreRefused) {
  start_runtime();
  enum class Act { nothing, set, cancel, set_then_cancel };
  struct Case {
    const char* name;
    bool act_before_waiting;
    Act act;
    int64_t limit_ms;
    Answer::Result expected;
  };
  const Case cases[] = {
      {"answered while waiting", false, Act::set, 60'000, "yes"},
      {"answered before the wait, no time left", true, Act::set, 0, "yes"},
      {"no answer in time", false, Act::nothing, 20, std::unexpected(NoAnswer::timed_out)},
      {"cancelled while waiting", false, Act::cancel, 60'000, std::unexpected(NoAnswer::cancelled)},
      {"cancelled before the wait", true, Act::cancel, 60'000, std::unexpected(NoAnswer::cancelled)},
      {"a cancel after the answer changes nothing", false, Act::set_then_cancel, 60'000, "yes"},
  };
  for (const auto& c : cases) {
    auto answer = std::make_shared<Answer>(io().get_executor());
    auto act = [&] {
      if (c.act == Act::set || c.act == Act::set_then_cancel) { EXPECT_TRUE(answer->set("yes")) << c.name; }
      if (c.act == Act::cancel) { EXPECT_TRUE(answer->cancel()) << c.name; }
      if (c.act == Act::set_then_cancel) { EXPECT_FALSE(answer->cancel()) << c.name; }
    };
    if (c.act_before_waiting) act();
    auto done = std::make_shared<std::promise<Answer::Result>>();
    auto result = done->get_future();
    spawn_task(wait_for_answer(answer, c.limit_ms, done));
    if (!c.act_before_waiting) act();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    EXPECT_EQ(result.get(), c.expected) << c.name;
    EXPECT_FALSE(answer->set("late")) << c.name;
  }
}

}  // namespace
}  // namespace tovan
