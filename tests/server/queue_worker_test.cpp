// The queue worker's passes with stand-ins for Claude Desktop (the busy test,
// the title lookup and the typing), on a steady clock the test moves.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/queue_store.h"
#include "server/queue_worker.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan::test {
namespace {

using nlohmann::json;

// What the stand-ins answer and what they saw.
struct Fakes {
  // Guards all the fields below, which are touched by the test's thread, the runtime that runs the
  // pass and the thread of a late typing.
  std::mutex mutex;
  std::set<std::string> busy;
  // A chat that isn't in here counts as gone.
  std::map<std::string, std::string> titles;
  // Statuses of the next typings; 200 when none is left. 0: the answer is
  // 502 at the time limit, and the typing goes in a little later.
  std::deque<int> statuses;
  std::vector<std::string> typed;  // "title:body n"
  // Runs inside the busy test, which lets a test change the queue after the pass has chosen a
  // message but before it is typed.
  std::function<void(const std::string&)> on_busy_test;
};

Fakes& fakes() {
  static Fakes f;
  return f;
}

// The hook is copied under the lock and run without it, since it may be slow or take the queue
// hold, and the mutex can't be locked twice by one thread.
bool fake_busy(const std::string& chat) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(fakes().mutex);
    hook = fakes().on_busy_test;
  }
  if (hook) hook(chat);
  std::lock_guard lock(fakes().mutex);
  return fakes().busy.contains(chat);
}

std::optional<std::string> fake_title(const std::string& chat) {
  std::lock_guard lock(fakes().mutex);
  auto it = fakes().titles.find(chat);
  if (it == fakes().titles.end()) return std::nullopt;
  return it->second;
}

// Follows the contract of a real typing: start is called before anything is typed, and finish
// tells exactly once whether the text went in. The reply is separate and may come earlier. The
// parameters are values because a coroutine can outlive its caller's references.
Task<ChatReply> fake_send(std::shared_ptr<AppState> state, std::string title, json body,
                          std::shared_ptr<TypingEnd> end) {
  int status = 200;
  {
    std::lock_guard lock(fakes().mutex);
    if (!fakes().statuses.empty()) {
      status = fakes().statuses.front();
      fakes().statuses.pop_front();
    }
  }
  end->start();
  if (status == 0) {
    // The thread holds its own share of the end and a finished copy of the line, because the
    // coroutine has usually returned its 502 before the 30 ms are over.
    std::thread([end, line = title + ":" + body.value("n", "")] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      {
        std::lock_guard lock(fakes().mutex);
        fakes().typed.push_back(line);
      }
      // Finish comes after the line is recorded, so whoever waits for the end also finds the
      // typing in the list.
      end->finish(true);
    }).detach();
    co_return error_reply(*state, 502, "Claude Desktop didn't take the message.");
  }
  if (status == 200) {
    std::lock_guard lock(fakes().mutex);
    fakes().typed.push_back(title + ":" + body.value("n", ""));
  }
  end->finish(status == 200);
  if (status == 200) co_return json_reply(200, json{{"delivered", true}});
  co_return error_reply(*state, status, "Claude Desktop: refused");
}

class QueueWorker : public testing::Test {
 protected:
  void SetUp() override {
    // The passes run on the runtime's io context, so it must be going before the first one is
    // spawned.
    start_runtime();
    forget_queue_store_for_tests();
    {
      std::lock_guard lock(fakes().mutex);
      fakes().busy.clear();
      fakes().titles = {{"c1", "Chat one"}, {"c2", "Chat two"}};
      fakes().statuses.clear();
      fakes().typed.clear();
      fakes().on_busy_test = nullptr;
    }
    state_ = std::make_shared<AppState>();
    state_->settings_path = dir_ / "settings.json";
    parts_.busy = fake_busy;
    parts_.find_title = fake_title;
    parts_.send = fake_send;
  }
  void TearDown() override {
    std::lock_guard lock(fakes().mutex);
    // The hook may hold a share of a test's AppState, which would otherwise live on in the static
    // Fakes.
    fakes().on_busy_test = nullptr;
  }

  // Runs one pass on the runtime and blocks the test until it ends, so tests read as a sequence of
  // steps. The wait stops a hanging pass from hanging the run, and get rethrows what the pass
  // threw.
  void pass() {
    std::promise<void> done;
    auto ended = done.get_future();
    asio::co_spawn(io(), queue_worker_pass(state_, table_, parts_), [&](std::exception_ptr e) {
      if (e) done.set_exception(e);
      else done.set_value();
    });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ended.get();
  }
  void queue(const std::string& id, const std::string& chat) {
    ASSERT_EQ(enqueue_message(*state_, id, chat, json{{"n", id}}), Enqueued::added);
  }
  std::vector<std::string> typed() {
    std::lock_guard lock(fakes().mutex);
    return fakes().typed;
  }
  std::vector<Queued> waiting() {
    auto held = hold_queue();
    return load_queue(*state_, held);
  }
  std::vector<std::string> log_lines(std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& e : log_ring_copy(*state_))
      if (e.kind == kind) out.push_back(e.text);
    return out;
  }

  SteadyClockShift clock_;
  TempDir dir_;
  std::shared_ptr<AppState> state_;
  // The same table goes to each pass of a test, so what one pass leaves in it is there for the
  // next; a new test starts with an empty one.
  QueueWorkerTable table_;
  QueueWorkerParts parts_;
};

TEST_F(QueueWorker, TypesOneMessagePerChatPerPassInOrderThirtySecondsApart) {
  queue("m1", "c1");
  queue("m2", "c1");
  queue("m3", "c2");
  pass();
  EXPECT_EQ(typed(), (std::vector<std::string>{"Chat one:m1", "Chat two:m3"}));
  // c1 has just been typed into, so m2 must wait. It is still held after 29 seconds and goes in
  // once the full 30 have passed.
  pass();
  clock_.advance(29'000);  // (the steady clock also runs on by itself)
  pass();
  EXPECT_EQ(typed().size(), 2u);
  clock_.advance(1'000);
  pass();
  EXPECT_EQ(typed(), (std::vector<std::string>{"Chat one:m1", "Chat two:m3", "Chat one:m2"}));
  EXPECT_EQ(read_file(dir_ / "queue.json"), "[]");
  for (const char* id : {"m1", "m2", "m3"}) EXPECT_TRUE(was_typed(*state_, id)) << id;
  EXPECT_EQ(log_lines("info").size(), 3u);
}

TEST_F(QueueWorker, ABusyChatCountsNoTryAndAFailedTypingGoesBackToTheFront) {
  queue("m1", "c1");
  queue("m2", "c1");
  {
    std::lock_guard lock(fakes().mutex);
    fakes().busy.insert("c1");
  }
  // Moving on 30 seconds after each pass rules out the spacing as the reason that nothing is
  // typed; only the busy chat is left.
  for (int i = 0; i < 3; ++i) {
    pass();
    clock_.advance(30'000);
  }
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(waiting().front().tries, 0u);
  const int64_t at = waiting().front().at;
  {
    std::lock_guard lock(fakes().mutex);
    fakes().busy.clear();
    // Only the next typing fails. The list is then empty, so the one after it succeeds.
    fakes().statuses = {503};
  }
  pass();
  ASSERT_EQ(waiting().size(), 2u);
  // m1 returns ahead of m2 with its first time and no try counted, and its mark is gone, so the
  // order within the chat is kept.
  EXPECT_EQ(waiting()[0].id, "m1");
  EXPECT_EQ(waiting()[0].at, at);
  EXPECT_EQ(waiting()[0].tries, 0u);
  EXPECT_FALSE(was_typed(*state_, "m1"));
  clock_.advance(30'000);
  pass();
  EXPECT_EQ(typed(), std::vector<std::string>{"Chat one:m1"});
}

TEST_F(QueueWorker, AMessageWhoseChatIsGoneIsDroppedOnTheTwentyFirstTry) {
  queue("gone", "c9");
  // c9 has no title, so each due pass adds one try. After 20 the message is still waiting, and the
  // pass after the loop drops it.
  for (uint32_t tries = 1; tries <= 20; ++tries) {
    pass();
    ASSERT_EQ(waiting().size(), 1u);
    EXPECT_EQ(waiting()[0].tries, tries);
    EXPECT_FALSE(was_typed(*state_, "gone"));
    pass();  // too soon: no try
    EXPECT_EQ(waiting()[0].tries, tries);
    clock_.advance(30'000);
  }
  pass();
  EXPECT_TRUE(waiting().empty());
  EXPECT_FALSE(was_typed(*state_, "gone"));
  EXPECT_EQ(log_lines("err"),
            std::vector<std::string>{"A waiting message's chat no longer exists in Claude Desktop; it was dropped"});
}

TEST_F(QueueWorker, AMessageCalledBackAfterThePassChoseItIsNotTyped) {
  queue("m1", "c1");
  {
    std::lock_guard lock(fakes().mutex);
    // Empties the queue during the busy test, when m1 is already chosen. The pass therefore has to
    // look again before typing, and it can't keep the queue held while it asks.
    fakes().on_busy_test = [state = state_](const std::string&) {
      auto held = hold_queue();
      save_queue(*state, held, {});
    };
  }
  pass();
  EXPECT_TRUE(typed().empty());
  EXPECT_FALSE(was_typed(*state_, "m1"));
}

TEST_F(QueueWorker, ARefusedMessageIsDroppedSoTheChatsNextOneGoesIn) {
  queue("poison", "c1");
  queue("next", "c1");
  {
    std::lock_guard lock(fakes().mutex);
    // A 400 is final, unlike the 503 in the test above that puts its message back: trying again
    // would only block the chat's later messages.
    fakes().statuses = {400};
  }
  pass();
  ASSERT_EQ(waiting().size(), 1u);
  EXPECT_EQ(waiting()[0].id, "next");
  EXPECT_FALSE(was_typed(*state_, "poison"));
  ASSERT_EQ(log_lines("err").size(), 2u);  // the refusal's reply, then the drop
  EXPECT_EQ(log_lines("err")[1], "A waiting message couldn't be typed in and was dropped: Claude Desktop: refused");
  clock_.advance(30'000);
  pass();
  EXPECT_EQ(typed(), std::vector<std::string>{"Chat one:next"});
}

TEST_F(QueueWorker, ATypingThatOutlivesItsAnswerIsWaitedForAndNotPutBack) {
  queue("slow", "c1");
  {
    std::lock_guard lock(fakes().mutex);
    fakes().statuses = {0};
  }
  pass();
  // There is no sleep here: pass returns only after the typing has ended, so the late line is
  // already in the list although the answer was a 502.
  EXPECT_EQ(typed(), std::vector<std::string>{"Chat one:slow"});
  EXPECT_TRUE(waiting().empty());
  EXPECT_TRUE(was_typed(*state_, "slow"));
  EXPECT_EQ(log_lines("info"), std::vector<std::string>{"Typed in a message that waited for Claude to finish"});
}

TEST_F(QueueWorker, ChatBusyAnswersForAWaitingMessageWithoutAskingTheSession) {
  queue("m1", "waiting-chat");
  EXPECT_TRUE(chat_busy(*state_, "waiting-chat"));
  EXPECT_FALSE(chat_busy(*state_, "no-such-session-anywhere"));
}

}  // namespace
}  // namespace tovan::test
