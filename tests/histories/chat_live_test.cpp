/*
 * Checks what is reported about a chat while it is going on: tokens since the user last spoke, the
 * model shown, messages still queued, and whether a sent message has reached the transcript. The
 * tests write transcript lines and Claude Desktop session entries into a ClaudeHome, ask, change
 * one side and ask again. Counts, shown models and typed-in texts are remembered between calls, so
 * the fixture clears them before and after each test. File times are set by hand where a result
 * could depend on them.
 */
#include "histories/chat_live.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "chats/typed_in.h"
#include "claude_fixture.h"
#include "core/rfc3339.h"
#include "histories/chat_picture.h"
#include "support/scaled_timings.h"
#include "support/temp_dir.h"

namespace tovan::histories {
namespace {

using namespace tovan::histories::test;
using tovan::test::write_file;

// A look for an arrived message waits 750 ms in the program; here 10.
const tovan::test::ScaledTimings g_scaled("test_histories", R"({"claude_arrival_wait": 10})");

// The usage is set after extra is copied, so a "usage" key in extra would be replaced.
std::string usage(int64_t tokens, const json& extra = json::object()) {
  json e = extra;
  e["usage"] = {{"output_tokens", tokens}};
  return assistant_line(json::array({text_part("working")}), "claude-x", "2025-01-01T10:00:01.000Z", e);
}

// Adds no line break of its own, so a caller can leave the last line unfinished.
void append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

class ChatLive : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_chat_live_for_tests();
    chats::reset_typed_in_for_tests();
  }
  void TearDown() override {
    reset_chat_live_for_tests();
    chats::reset_typed_in_for_tests();
  }
  // The file is named after the id, so a second call with the same id replaces the entry. An empty
  // model leaves the key out altogether instead of writing a blank one.
  void session(const std::string& id, const std::string& title, const std::string& model = "") {
    json v = {{"cliSessionId", id}, {"title", title}, {"lastActivityAt", 1000}};
    if (!model.empty()) v["model"] = model;
    home.session("acc", "ws", id + ".json", v);
  }
  ClaudeHome home;
  PickedAccounts picked;
};

TEST_F(ChatLive, CountsTheTokensWrittenSinceTheUserLastSpoke) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    uint64_t tokens;
  };
  // In the second case 999 stands before the user line, so only 120 + 30 = 150 count. In the
  // fourth the 7 is on a meta line, which leaves 5. In the last, -5 has to count as 0: added as it
  // is, it would take the sum below zero, which an unsigned total cannot hold.
  const std::vector<Case> cases = {
      {"two answers after the user", {user_line("go"), usage(120), usage(30)}, 150},
      {"an earlier turn is not counted", {usage(999), user_line("go"), usage(120), usage(30)}, 150},
      {"a sidechain user line does not end the count",
       {user_line("go"), usage(120), line({{"type", "user"}, {"isSidechain", true}, {"message", {{"content", "x"}}}}),
        usage(30)},
       150},
      {"meta lines and garbage pass", {user_line("go"), usage(5), "not json", usage(7, {{"isMeta", true}})}, 5},
      {"a tool result ends it", {usage(40), user_line(json::array({tool_result("t", "ok")})), usage(2)}, 2},
      {"a negative count adds nothing", {user_line("go"), usage(-5), usage(3)}, 3},
  };
  for (const auto& c : cases) {
    const auto path = home.transcript("s-tokens", c.lines);
    // Every case writes the same path, and what was remembered of the last case's file must not be
    // carried into this one.
    reset_chat_live_for_tests();
    EXPECT_EQ(live_tokens(path), c.tokens) << c.what;
  }
  // A missing file counts as zero tokens, not as an error.
  EXPECT_EQ(live_tokens(home.projects() / "missing.jsonl"), 0u);
}

TEST_F(ChatLive, ReadsOnlyTheLastMebibyteAndThenOnlyWhatWasAppended) {
  // An answer written before the window's start is not counted, even with no
  // user line after it.
  std::string big(1'100'000, 'x');
  // The padded line alone is longer than a mebibyte (1,100,000 against 1,048,576 bytes), so the
  // window begins inside it. The 500 lies before the window and only the 20 is counted; the
  // cut-off rest of the padded line is passed over.
  const auto path = home.transcript("s-big", {usage(500), line({{"type", "progress"}, {"pad", big}}), usage(20)});
  set_file_time_ms(path, 1'600'000'000'000);
  EXPECT_EQ(live_tokens(path), 20u);
  const uint64_t first = live_tokens_bytes_read_for_tests();
  EXPECT_LE(first, k_live_tokens_window);
  EXPECT_EQ(live_tokens(path), 20u);
  EXPECT_EQ(live_tokens_bytes_read_for_tests(), first) << "an unchanged file is not read again";

  const std::string more = usage(7) + "\n";
  append(path, more);
  // The time moves on by one second with each append, so the file is seen to have changed whatever
  // the clock does.
  set_file_time_ms(path, 1'600'000'001'000);
  // 20 + 7: the earlier sum is kept, and the bytes read grow by exactly the added line with its
  // line break.
  EXPECT_EQ(live_tokens(path), 27u);
  EXPECT_EQ(live_tokens_bytes_read_for_tests(), first + more.size());

  append(path, user_line("again") + "\n" + usage(1));  // the last line has no line break yet
  set_file_time_ms(path, 1'600'000'002'000);
  // The new user line drops the 27 counted so far, and the 1 after it counts although its line is
  // not finished.
  EXPECT_EQ(live_tokens(path), 1u);
}

TEST_F(ChatLive, TheModelShownKeepsTheLastChange) {
  session("s-model", "Model chat", "B");
  // On the first look there is no earlier value to compare with, and the transcript's model A goes
  // before Claude Desktop's B.
  EXPECT_EQ(sticky_chat_model("s-model", "A", picked), "A");
  session("s-model", "Model chat", "C");
  // Claude Desktop went from B to C while the transcript stayed at A, so the side that changed is
  // shown. Asking again with nothing changed keeps C.
  EXPECT_EQ(sticky_chat_model("s-model", "A", picked), "C");
  EXPECT_EQ(sticky_chat_model("s-model", "A", picked), "C");
  // Now the transcript's side changed, from A to D, and wins over the C still in the session
  // entry.
  EXPECT_EQ(sticky_chat_model("s-model", "D", picked), "D");
  session("s-model", "Model chat");
  // A model that disappears is not a change: D stays when the entry loses its model and also when
  // the transcript's is empty.
  EXPECT_EQ(sticky_chat_model("s-model", "D", picked), "D");
  EXPECT_EQ(sticky_chat_model("s-model", "", picked), "D");
  // Without an entry: the transcript's, else Claude Desktop's.
  session("s-other", "Other", "M");
  EXPECT_EQ(sticky_chat_model("s-other", "", picked), "M");
}

TEST_F(ChatLive, SessionAndTitleRoads) {
  session("s-live", "Trip", "desk-model");
  const auto live_path = home.transcript(
      "s-live", {user_line("plan it"), assistant_line(json::array({text_part("sure")}), "claude-t",
                                                      "2025-01-01T10:00:01.000Z", {{"usage", {{"output_tokens", 12}}}})});
  set_file_time_ms(live_path, 1'600'000'000'000);  // long done
  auto live = chat_live_state("s-live", 0, true, picked);
  ASSERT_TRUE(live) << live.error();
  auto j = to_json(*live);
  EXPECT_EQ(j["liveTokens"], 12);
  EXPECT_EQ(j["queued"], json::array());
  EXPECT_EQ(j["queuedPics"], json::array());
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["model"], "claude-t");
  EXPECT_EQ(j["messages"].size(), 2u);

  // The title road: the same history and queue, but no liveTokens.
  auto titled = desktop_title_history("Trip", 0, true, picked);
  ASSERT_TRUE(titled) << titled.error();
  auto t = to_json(*titled);
  EXPECT_FALSE(t.contains("liveTokens"));
  EXPECT_FALSE(t.contains("doing"));
  EXPECT_EQ(t["queued"], json::array());
  EXPECT_EQ(t["running"], false);
  EXPECT_EQ(t["model"], "claude-t");
  EXPECT_EQ(t["messages"], j["messages"]);

  // A session Claude Desktop knows, without a transcript yet: its model alone,
  // the same on both roads.
  session("s-new", "Fresh", "M");
  auto fresh = chat_live_state("s-new", 5, true, picked);
  ASSERT_TRUE(fresh);
  // Compared as a whole object, so queued, running and liveTokens must be absent too. The 5 asked
  // for comes back as "from", even though the total is 0.
  const json expected = {{"messages", json::array()}, {"total", 0}, {"from", 5}, {"model", "M"}, {"context", 0}};
  EXPECT_EQ(to_json(*fresh), expected);
  auto fresh_titled = desktop_title_history("Fresh", 5, true, picked);
  ASSERT_TRUE(fresh_titled);
  EXPECT_EQ(to_json(*fresh_titled), expected);

  auto gone = chat_live_state("s-unknown", 0, true, picked);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "That chat isn't on this PC any more.");
  auto no_title = desktop_title_history("No such chat", 0, true, picked);
  ASSERT_FALSE(no_title);
  EXPECT_EQ(no_title.error(), "Bad connection \u2014 couldn't read \u201cNo such chat\u201d just now");
}

TEST_F(ChatLive, AQueuedMessageGetsTheTextTypedInAfterTheFirstPoll) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The line says when something was queued but not what, so the text has to come from the
  // typed-in list. Its time is the real present, close to the record_typed_in call below.
  const json enqueue = {{"type", "queue-operation"}, {"operation", "enqueue"}, {"timestamp", ms_to_rfc3339(now)}};
  const auto path = home.transcript("s-queue", {user_line("first"), enqueue.dump()});
  set_file_time_ms(path, now - 60'000);
  auto before = chat_live_state("s-queue", 0, true, picked);
  ASSERT_TRUE(before);
  // One entry with empty text, not an empty list: the message shows as waiting before its words
  // are known.
  EXPECT_EQ(*before->queued, std::vector<std::string>{""});
  // The transcript did not change; the typed-in list did.
  chats::record_typed_in("  the second message ");
  auto after = chat_live_state("s-queue", 0, true, picked);
  ASSERT_TRUE(after);
  // The blanks around the typed text are gone.
  EXPECT_EQ(*after->queued, std::vector<std::string>{"the second message"});
}

TEST_F(ChatLive, AMessageArrivesWhenItsWordsShowSoonEnough) {
  const int64_t sent = 1'750'000'000'000;
  // One session per case: the transcript reader takes a file that kept its
  // size for unchanged.
  auto transcript = [&](const std::string& id, int64_t stamped, int later_messages) {
    std::vector<std::string> lines = {user_line("Please book   the train and the hotel too", ms_to_rfc3339(stamped))};
    // The later messages take turns, the assistant first. Five of them make the wanted message the
    // sixth from the end, six make it the seventh.
    for (int i = 0; i < later_messages; ++i)
      lines.push_back(i % 2 ? user_line(fmt::format("more {}", i), ms_to_rfc3339(sent))
                            : assistant_line(json::array({text_part(fmt::format("ok {}", i))})));
    home.transcript(id, lines);
    return id;
  };
  // Only the beginning of the message, with other white space. With each run made one blank it
  // reads "Please book the train and", which is how the transcript's text starts.
  const std::string text = "  Please   book the\ttrain and  ";
  // A stamp may lie a little before the time of sending: 3 seconds early still counts, 6 seconds
  // early is taken for an older message with the same words.
  EXPECT_TRUE(message_arrived_job(transcript("a1", sent - 3'000, 0), text, sent, picked));
  EXPECT_FALSE(message_arrived_job(transcript("a2", sent - 6'000, 0), text, sent, picked));
  EXPECT_TRUE(message_arrived_job(transcript("a3", sent - 3'000, 5), text, sent, picked)) << "the 6th from the end";
  EXPECT_FALSE(message_arrived_job(transcript("a4", sent - 3'000, 6), text, sent, picked)) << "the 7th from the end";
  // Blank text must match nothing, although a1 has a message and any text begins with an empty
  // one.
  EXPECT_FALSE(message_arrived_job("a1", "   ", sent, picked));
  EXPECT_FALSE(message_arrived_job("s-unknown", text, sent, picked));
}

}  // namespace
}  // namespace tovan::histories
