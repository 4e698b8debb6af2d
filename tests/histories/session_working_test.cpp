#include "histories/session_working.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "claude_fixture.h"
#include "support/test_clock.h"

namespace tovan::histories {
namespace {

using nlohmann::json;
using test::assistant_line;
using test::line;
using test::text_part;
using test::tool_result;
using test::tool_use;
using test::user_line;

constexpr int64_t k_now = 1'800'000'000'000;

class SessionWorking : public ::testing::Test {
 protected:
  // The verdict for a transcript with these lines, last changed age_ms ago.
  bool working(const std::vector<std::string>& lines, int64_t age_ms) {
    const auto path = h.transcript("sess", lines);
    test::set_file_time_ms(path, k_now - age_ms);
    return cli_session_working("sess");
  }

  tovan::test::FrozenClock clock_{k_now};
  test::ClaudeHome h;
};

std::string stopped(const std::string& reason) {
  return assistant_line(json::array({text_part("x")}), "m", "t", {{"stop_reason", reason}});
}

TEST_F(SessionWorking, JudgesByTheLastRelevantLineAndTheAge) {
  struct Case {
    std::vector<std::string> lines;
    int64_t age_ms;
    bool expected;
    const char* what;
  };
  const std::string summary = line({{"type", "summary"}, {"summary", "s"}});
  const Case cases[] = {
      {{stopped("tool_use")}, 601'000, false, "too old"},
      {{stopped("tool_use")}, 600'999, true, "600 s still counts"},
      {{stopped("end_turn")}, 2'000, false, "turn over"},
      {{user_line("[Request interrupted by user]")}, 2'000, false, "interrupted"},
      {{user_line("<command-name>/cost</command-name>")}, 10'000, true, "command, fresh"},
      {{user_line("<local-command-stdout>x</local-command-stdout>")}, 20'000, false, "command, old"},
      {{user_line(json::array({tool_result("t", "ok")}))}, 120'000, true, "tool result"},
      {{stopped("max_tokens")}, 30'000, false, "other stop, old"},
      {{assistant_line(json::array({text_part("x")}))}, 5'000, true, "no stop, fresh"},
      {{summary, summary}, 10'000, true, "no relevant line, fresh"},
      {{summary}, 20'000, false, "no relevant line, old"},
      {{stopped("tool_use"), line({{"type", "user"}, {"isSidechain", true}, {"message", {{"content", "x"}}}}),
        line({{"type", "assistant"}, {"isMeta", true}, {"message", {{"stop_reason", "end_turn"}}}}), "{cut"},
       300'000, true, "sidechain and meta lines passed over"},
      {{stopped("end_turn")}, -5'000, false, "modified in the future"},
  };
  for (const auto& c : cases) EXPECT_EQ(working(c.lines, c.age_ms), c.expected) << c.what;
  EXPECT_FALSE(cli_session_working("unknown"));
  EXPECT_FALSE(cli_session_working("../sess"));
}

TEST_F(SessionWorking, ATimeJustAheadOfTheClockCountsAsNow) {
  struct Case {
    int64_t ahead_ns;  // of the clock's millisecond
    bool expected;
  };
  const Case cases[] = {
      {400'000, true},          // later in the clock's own millisecond
      {999'000'000, true},      // clocks a little apart
      {1'000'000'000, true},
      {1'001'000'000, false},   // too far ahead: infinitely old
      {-1'000'000, true},
  };
  for (const auto& c : cases) {
    const auto path = h.transcript("sess", {stopped("tool_use")});
    const int64_t at = k_now * 1'000'000 + c.ahead_ns;
    const timespec times[2] = {{at / 1'000'000'000, at % 1'000'000'000}, {at / 1'000'000'000, at % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(cli_session_working("sess"), c.expected) << c.ahead_ns;
  }
}

TEST_F(SessionWorking, OnlyTheTailOfALargeTranscriptIsRead) {
  // A huge first line cut by the tail window does not parse and is passed over.
  const std::string big = user_line(std::string(300'000, 'x'));
  EXPECT_TRUE(working({stopped("end_turn"), big, stopped("tool_use")}, 100'000));
  EXPECT_TRUE(working({big}, 10'000));   // cut: no relevant line, fresh
  EXPECT_FALSE(working({big}, 20'000));  // cut: no relevant line, old
}

TEST_F(SessionWorking, JobsCheckEachSession) {
  auto a = h.transcript("a", {stopped("tool_use")});
  auto b = h.transcript("b", {stopped("end_turn")});
  test::set_file_time_ms(a, k_now - 1000);
  test::set_file_time_ms(b, k_now - 1000);
  EXPECT_EQ(working_sessions_job({"a", "b", "a", "c"}), std::set<std::string>{"a"});
  EXPECT_TRUE(session_working_job("a"));
  EXPECT_FALSE(session_working_job("b"));
}

// A poll of an unchanged transcript reads nothing: what was read is kept by
// the file's identity, size and time (here bytes changed under the same size
// and time keep the verdict), and a new time is read again.
TEST(SessionWorkingKept, AnUnchangedTranscriptIsNotReadAgain) {
  constexpr int64_t k_then = 1'700'000'000'000;  // long past, so the file's time is settled
  tovan::test::FrozenClock clock{k_then};
  test::ClaudeHome h;
  const auto path = h.transcript("kept", {stopped("tool_use")});
  test::set_file_time_ms(path, k_then - 100'000);
  EXPECT_TRUE(cli_session_working("kept"));
  // Same size, same time: the kept verdict stands.
  std::string changed = tovan::test::read_file(path);
  changed.replace(changed.find("tool_use"), 8, "end_turn");
  {
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  }
  test::set_file_time_ms(path, k_then - 100'000);
  EXPECT_TRUE(cli_session_working("kept"));
  // A new time: read again.
  test::set_file_time_ms(path, k_then - 99'000);
  EXPECT_FALSE(cli_session_working("kept"));
}

}  // namespace
}  // namespace tovan::histories
