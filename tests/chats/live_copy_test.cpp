/*
 * Checks how a reply that is still arriving gets copied into a stored chat. A request goes through
 * start_live_copy, which stores the user message and names the reply; the body then passes chunk
 * by chunk through live_copy_chunk into a LiveReplyState, which rewrites the stored reply now and
 * then. A state ends once, by live_copy_ended, live_copy_failed or being dropped, and the last two
 * mark the reply unfinished. Tests move a steady clock by hand to make rewrites due, and read the
 * result back from the store.
 */
#include "chats/live_copy.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "chats/chat_sync.h"
#include "support/test_clock.h"
#include "store_fixture.h"

namespace tovan::chats {
namespace {

using namespace std::chrono_literals;
using test::StoreFixture;
using Clock = std::chrono::steady_clock;

json live_json(const char* text) { return json::parse(text); }

// A steady clock that the test moves.
struct FakeClock {
  Clock::time_point now{};
  LiveClock fn() {
    // The function keeps a pointer to this clock, so the clock must outlive the LiveReplyState
    // that calls it. The tests declare the clock first for that reason: locals are destroyed in
    // reverse order, and dropping a state may still write.
    return [this] { return now; };
  }
};

std::string delta_line(std::string_view piece) {
  // The braces nest to an array holding one object: the piece "A" gives data:
  // {"choices":[{"delta":{"content":"A"}}]} followed by a blank line.
  return fmt::format("data: {}\n\n", json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump());
}

class LiveCopyTest : public ::testing::Test {
 protected:
  // Goes through the store and not straight to the file, so it also sees changes that are not
  // saved to disk yet.
  std::optional<json> chat(const std::string& id = "c") { return load_synced_chat(f.state->settings_path, id); }
  // The stored reply message, or null when there is none.
  json reply(const std::string& id = "r") {
    auto stored = chat();
    if (!stored) return nullptr;
    for (const auto& m : (*stored)["messages"])
      if (m.value("id", "") == id) return m;
    return nullptr;
  }
  LiveCopy copy() { return LiveCopy{"c", "r", "openai/gpt-5", 500}; }

  // Declared before the store, so it is destroyed after it: the writes that the store settles in
  // its destructor still run under the frozen time.
  tovan::test::FrozenClock wall{7'000};
  StoreFixture f;
};

TEST_F(LiveCopyTest, TimesFromIntegersOrDecimalTexts) {
  // A whole number counts, as an integer or as a text with an optional sign. A fraction, trailing
  // letters, a lone sign, null or a value past 64 bits reads as 0.
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{"42", 42}, {"\"42\"", 42}, {"\"+42\"", 42},  {"\"-3\"", -3}, {"0", 0},
               {"-5", -5}, {"\"abc\"", 0}, {"\"4x\"", 0},    {"1.5", 0},    {"\"\"", 0},
               {"\"+\"", 0}, {"\"99999999999999999999\"", 0}, {"null", 0}};
  for (const auto& c : cases) {
    const json request = {{"t", json::parse(c.value)}};
    EXPECT_EQ(read_time_field(request, "t"), c.want) << c.value;
  }
}

TEST_F(LiveCopyTest, StartWritesTheUserMessage) {
  // The last user message is the one stored: "first" and the later assistant message are passed
  // over. Its text parts are joined by a line break and the image part is skipped, which gives
  // "look\nhere".
  const json request = live_json(R"({"model":"openai/gpt-5","tovan_chat":"c","tovan_reply":"r","tovan_said":"u1",
      "tovan_said_at":"42","tovan_reply_at":43,
      "messages":[{"role":"user","content":"first"},
                  {"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{}},
                                            {"type":"text","text":"here"}]},
                  {"role":"assistant","content":"not this"}]})");
  auto live = start_live_copy(*f.state, request, "openai/gpt-5");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->chat_id, "c");
  EXPECT_EQ(live->reply_id, "r");
  EXPECT_EQ(live->model, "openai/gpt-5");
  EXPECT_EQ(live->reply_time, 43);
  EXPECT_EQ((*chat())["messages"], live_json(R"([{"id":"u1","role":"user","text":"look\nhere","time":42,"model":""}])"));
  EXPECT_EQ((*chat())["title"], "look");
}

TEST_F(LiveCopyTest, StartTimesBelowOneOrUnreadableAreNow) {
  // The values read as 0, -4 or -2. None is at least 1, so both times fall back to the frozen wall
  // clock's 7000.
  for (const char* t : {"0", "-4", "\"abc\"", "\"4x\"", "1.5", "\"-2\""}) {
    const json request = {{"tovan_chat", "c"},    {"tovan_reply", "r"},     {"tovan_said", "u"},
                          {"tovan_said_at", json::parse(t)}, {"tovan_reply_at", json::parse(t)},
                          {"messages", json::array()}};
    auto live = start_live_copy(*f.state, request, "m");
    ASSERT_TRUE(live) << t;
    EXPECT_EQ(live->reply_time, 7'000) << t;
    // No user message in the request: the user message has an empty text.
    EXPECT_EQ((*chat())["messages"][0], live_json(R"({"id":"u","role":"user","text":"","time":7000,"model":""})")) << t;
  }
}

TEST_F(LiveCopyTest, StartNeedsAChatAndAReply) {
  // In turn: no reply id, an empty chat id, a reply id that is a number, and a request that is no
  // object.
  for (const char* request : {R"({"tovan_chat":"c"})", R"({"tovan_chat":"","tovan_reply":"r","tovan_said":"u"})",
                              R"({"tovan_chat":"c","tovan_reply":5,"tovan_said":"u"})", R"([1])"}) {
    EXPECT_FALSE(start_live_copy(*f.state, live_json(request), "m")) << request;
  }
  // Two of the refused requests carried tovan_said, so this also shows that a refusal comes before
  // any write.
  EXPECT_FALSE(chat());
  // Without tovan_said only the reply is written, later.
  auto live = start_live_copy(*f.state, live_json(R"({"tovan_chat":"c","tovan_reply":"r","tovan_reply_at":9,
      "messages":[{"role":"user","content":"hi"}]})"), "m");
  ASSERT_TRUE(live);
  EXPECT_FALSE(chat());
}

TEST_F(LiveCopyTest, StreamRewritesAfterThreeSecondsAndEndsWhole) {
  FakeClock clock;
  // With an empty runner the writes happen inside the call, so reply() may be read right after
  // each chunk.
  LiveReplyState live(f.state, copy(), {}, clock.fn());
  std::vector<json> seen;
  for (int second = 1; second <= 10; ++second) {
    clock.now += 1s;
    live_copy_chunk(live, delta_line(fmt::format("p{} ", second)));
    // Kept after each chunk, written or not, so the loop below can check what a reader saw at
    // every second. Second 1 is at index 0.
    seen.push_back(reply());
  }
  // Written at 4 s (more than 3 s after the start) and 8 s; exactly 3 s later is not enough.
  for (int second = 1; second <= 10; ++second) {
    const json& r = seen[second - 1];
    const json want = second < 4   ? json(nullptr)
                      : second < 8 ? json("p1 p2 p3 p4 ")
                                   : json("p1 p2 p3 p4 p5 p6 p7 p8 ");
    EXPECT_EQ(r.is_null() ? json(nullptr) : r["text"], want) << second;
  }
  // The closing line is no JSON and adds no text. The ending then writes p9 and p10, which no
  // rewrite had stored since second 8.
  live_copy_chunk(live, "data: [DONE]\n\n");
  live_copy_ended(live);
  EXPECT_EQ(reply(), live_json(R"({"id":"r","role":"assistant","text":"p1 p2 p3 p4 p5 p6 p7 p8 p9 p10 ","time":500,
      "model":"openai/gpt-5"})"));
  EXPECT_EQ((*chat())["mainModel"], "openai/gpt-5");
}

// A reply's rewrites while it streams may wait for the stream save gap; its
// end, whole or cut off, is saved within the ordinary gap.
TEST_F(LiveCopyTest, RewritesWaitForTheStreamGapAndTheEndIsSavedSoon) {
  // No gap for ordinary saves and ten years for stream saves, so a reply found on disk must have
  // come through an ordinary save. The product, 315,360,000,000 ms, does not fit in 32 bits, hence
  // int64_t.
  tovan::test::ScopedTimings timings{{"chat_save_gap", 0},
                                     {"chat_stream_save_gap", int64_t{10} * 365 * 24 * 3'600'000}};
  // Reads the file itself, unlike reply(), which also sees what is still waiting to be saved.
  const auto on_disk = [&] { return tovan::test::read_file(f.chat_file("c.json")); };
  for (const bool completed : {true, false}) {
    SCOPED_TRACE(completed ? "ended" : "cut off");
    ASSERT_TRUE(upsert_chat_message(*f.state, "c", {{"id", "said"}, {"role", "user"}, {"text", "q"}, {"time", 1}}));
    FakeClock clock;
    LiveCopy c = copy();
    // A separate id for each round: the search in the file must not find the reply that the round
    // before left there.
    c.reply_id = completed ? "ended" : "cut";
    // On the heap so that the test can choose the moment the state is dropped.
    auto live = std::make_unique<LiveReplyState>(f.state, c, LiveWriteRunner{}, clock.fn());
    for (int second = 1; second <= 10; ++second) {
      clock.now += 1s;
      live_copy_chunk(*live, delta_line(fmt::format("p{} ", second)));
    }
    EXPECT_EQ(reply(c.reply_id)["text"], "p1 p2 p3 p4 p5 p6 p7 p8 ");  // read at once
    EXPECT_EQ(on_disk().find(c.reply_id), std::string::npos);
    if (completed) live_copy_ended(*live);
    live.reset();  // a reply cut off: its last write as it is dropped
    // The file is saved some time after the call returns, so the test polls for it.
    ASSERT_TRUE(tovan::test::wait_until([&] { return on_disk().find(c.reply_id) != std::string::npos; }));
    const json stored = json::parse(on_disk())["messages"].back();
    EXPECT_EQ(stored["id"], c.reply_id);
    EXPECT_EQ(stored["text"], "p1 p2 p3 p4 p5 p6 p7 p8 p9 p10 ");
    EXPECT_EQ(stored.contains("unfinished"), !completed);
  }
}

TEST_F(LiveCopyTest, StreamLinesOtherThanDataAddNothing) {
  FakeClock clock;
  LiveReplyState live(f.state, copy(), {}, clock.fn());
  // Comment lines, event lines and blank lines are skipped, with either kind of line end.
  live_copy_chunk(live, ": still thinking\n\nevent: message\r\n");
  live_copy_chunk(live, "data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\r\n\r\ndata: not json\n");
  // The space after "data:" is optional. A delta without content and an empty list of choices are
  // valid but hold no text.
  live_copy_chunk(live, "data:{\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\ndata: {\"choices\":[]}\n");
  // Spaces around the line do no harm, and a line cut after "data: " is joined with the next chunk
  // before it is read.
  live_copy_chunk(live, "  data:   {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}   \ndata: ");
  live_copy_chunk(live, "{\"choices\":[{\"delta\":{\"content\":\"C\"}}]}\n");
  // A data line counts once its line break has come. This one never gets it, so its text stays out
  // even when the body ends.
  live_copy_chunk(live, "data: {\"choices\":[{\"delta\":{\"content\":\"never ended\"}}]}");
  EXPECT_EQ(live_reply_text(live), "ABC");
  live_copy_ended(live);
  EXPECT_EQ(reply()["text"], "ABC");
}

TEST_F(LiveCopyTest, ACharacterSplitBetweenChunksIsStoredWhole) {
  // The JSON text keeps these characters as raw UTF-8 and not as escapes, so the cuts really fall
  // inside them. The first and last cut leave one chunk empty.
  const std::string line = delta_line("Grüße, 日本 🎉");
  // Cut inside every multi-byte character in turn.
  for (size_t cut = 0; cut <= line.size(); ++cut) {
    FakeClock clock;
    LiveReplyState live(f.state, copy(), {}, clock.fn());
    live_copy_chunk(live, std::string_view(line).substr(0, cut));
    live_copy_chunk(live, std::string_view(line).substr(cut));
    ASSERT_EQ(live_reply_text(live), "Grüße, 日本 🎉") << cut;
    live_copy_ended(live);
  }
  // A whole JSON answer cut the same way, and a broken byte that no chunk completes.
  const std::string answer = R"({"choices":[{"message":{"content":"naïve"}}]})";
  // "ï" takes two bytes, so one past its start lies between them.
  const size_t cut = answer.find("ï") + 1;
  {
    FakeClock clock;
    LiveReplyState live(f.state, copy(), {}, clock.fn());
    live_copy_chunk(live, answer.substr(0, cut));
    live_copy_chunk(live, answer.substr(cut));
    live_copy_ended(live);
  }
  EXPECT_EQ(reply()["text"], "naïve");
  {
    FakeClock clock;
    LiveReplyState live(f.state, copy(), {}, clock.fn());
    live_copy_chunk(live, delta_line("ok"));
    live_copy_chunk(live, "\xe6\x97");  // the start of a character, then the body ends
    live_copy_ended(live);
    // The two bytes begin a three-byte character. When the body ends they become one U+FFFD (ef bf
    // bd) in the pending text, and the reply keeps just "ok".
    EXPECT_EQ(live.pending_text, "\xef\xbf\xbd");
  }
  EXPECT_EQ(reply()["text"], "ok");
}

TEST_F(LiveCopyTest, SingleJsonAnswerIsWrittenOnceAtTheEnd) {
  FakeClock clock;
  LiveReplyState live(f.state, copy(), {}, clock.fn());
  // Past the three-second gap, so the very first chunk already makes a rewrite due.
  clock.now += 10s;
  live_copy_chunk(live, R"({"choices":[{"message":{"role":"assistant",)");
  EXPECT_TRUE(reply().is_null());  // the rewrite found no whole answer yet
  live_copy_chunk(live, R"("content":"Hello there"}}]})");
  // The body is complete JSON by now, yet the reply appears only with the ending.
  EXPECT_TRUE(reply().is_null());
  live_copy_ended(live);
  EXPECT_EQ(reply()["text"], "Hello there");
  EXPECT_FALSE(reply().contains("unfinished"));
}

TEST_F(LiveCopyTest, ErrorAnswersWriteNoReply) {
  // A JSON error answer, an error event in a stream, and a body that is neither. Even an orderly
  // ending stores nothing for them.
  for (const char* body : {R"({"error":{"message":"Bad key","type":"tovan_desktop"}})",
                           "data: {\"error\":{\"message\":\"upstream\"}}\n\n", "plain text"}) {
    FakeClock clock;
    LiveReplyState live(f.state, copy(), {}, clock.fn());
    live_copy_chunk(live, body);
    live_copy_ended(live);
    EXPECT_TRUE(reply().is_null()) << body;
  }
  // An error event marks the body a stream, so it is never read as one JSON answer.
  FakeClock clock;
  LiveReplyState live(f.state, copy(), {}, clock.fn());
  live_copy_chunk(live, "data: {\"error\":{}}\n");
  EXPECT_TRUE(live.stream_seen);
  EXPECT_EQ(live_reply_text(live), "");
}

TEST_F(LiveCopyTest, ACutOffReplyIsMarkedUnfinished) {
  {
    FakeClock clock;
    LiveReplyState live(f.state, copy(), {}, clock.fn());
    live_copy_chunk(live, delta_line("half of it"));
  }  // the phone went away: the body is dropped
  EXPECT_EQ(reply(), live_json(R"({"id":"r","role":"assistant","text":"half of it","time":500,"model":"openai/gpt-5",
      "unfinished":true})"));

  {
    FakeClock clock;
    // Unlike a body that ends without an answer, a dropped one is stored even with an empty text.
    LiveReplyState live(f.state, LiveCopy{"c", "r2", "m", 600}, {}, clock.fn());
  }  // dropped before any chunk
  EXPECT_EQ(reply("r2"), live_json(R"({"id":"r2","role":"assistant","text":"","time":600,"model":"m","unfinished":true})"));

  {
    FakeClock clock;
    LiveReplyState live(f.state, LiveCopy{"c", "r3", "m", 700}, {}, clock.fn());
    live_copy_chunk(live, delta_line("some"));
    // The first ending counts: neither the later call nor the destructor takes the unfinished mark
    // away.
    live_copy_failed(live);
    live_copy_ended(live);  // too late: the copy already ended
  }
  EXPECT_EQ(reply("r3")["text"], "some");
  EXPECT_EQ(reply("r3")["unfinished"], true);
}

TEST_F(LiveCopyTest, PooledWritesRunInOrderAndTheNewestWins) {
  std::vector<std::function<void()>> jobs;
  FakeClock clock;
  {
    // Collects the jobs in place of running them, like a thread pool with no free thread.
    LiveReplyState live(f.state, copy(), [&](std::function<void()> job) { jobs.push_back(std::move(job)); },
                        clock.fn());
    for (int i = 0; i < 5; ++i) {
      // Four seconds make each chunk due for a rewrite, and the drop adds a final write.
      clock.now += 4s;
      live_copy_chunk(live, delta_line(std::to_string(i)));
    }
  }  // dropped while the first job still waits for a thread
  // All those writes share one waiting job, which stores the newest text when it runs.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(chat());
  // Runs after the state is gone, so a job must not rely on the LiveReplyState still existing.
  jobs[0]();
  EXPECT_EQ(reply()["text"], "01234");
  EXPECT_EQ(reply()["unfinished"], true);
}

TEST_F(LiveCopyTest, APhoneMergeAndALiveCopyOfOneChatBothSurvive) {
  ASSERT_TRUE(merge_synced_chat(*f.state, live_json(R"({"id":"c","updatedAt":1,"messages":[]})")));
  constexpr int k_phone_copies = 40;
  std::thread phone([&] {
    for (int i = 0; i < k_phone_copies; ++i) {
      // Each phone copy holds one new message and lacks the live reply, so a merge must keep
      // stored messages that the incoming copy does not have.
      const json copy = {{"id", "c"},
                         {"updatedAt", 1000 + i},
                         {"messages", json::array({{{"id", fmt::format("phone-{}", i)}, {"time", 10 + i}}})}};
      // In a lambda a failed ASSERT leaves just the lambda, so the other thread and the checks
      // below still run.
      ASSERT_TRUE(merge_synced_chat(*f.state, copy));
    }
  });
  std::thread live_copy([&] {
    FakeClock clock;
    std::string whole;
    LiveReplyState live(f.state, copy(), {}, clock.fn());
    for (int i = 0; i < 40; ++i) {
      clock.now += 4s;  // every piece rewrites the reply
      const std::string piece = fmt::format("w{} ", i);
      whole += piece;
      live_copy_chunk(live, delta_line(piece));
    }
    live_copy_ended(live);
    // The phone may still be merging here; the reply has to be whole all the same.
    EXPECT_EQ(reply()["text"], whole);
  });
  phone.join();
  live_copy.join();
  const json stored = *chat();
  // 40 phone messages and the one live reply make 41.
  EXPECT_EQ(stored["messages"].size(), size_t(k_phone_copies + 1));
  EXPECT_EQ(reply()["text"].get<std::string>().substr(0, 6), "w0 w1 ");
}

}  // namespace
}  // namespace tovan::chats
