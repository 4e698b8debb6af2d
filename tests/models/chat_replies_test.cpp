/*
 * Checks how the outcome of a tool run becomes an HTTP reply, as an event stream or as one whole
 * answer, and which log lines it leaves. HeldTool blocks the run until the test hands over an
 * outcome, and the manual clock replaces the keep-alive timer, so a test decides which of the two
 * comes first without waiting in real time. The order in the timed tests matters: wait until the
 * stream is waiting on the clock, move the clock, then give the answer.
 */
#include <gtest/gtest.h>

#include <future>

#include "models/chat_replies.h"
#include "models_fixture.h"

namespace tovan {
namespace {

using nlohmann::json;

// A tool whose answer the test hands over when it likes.
struct HeldTool {
  // Must stay declared before the future below, since members are initialised in declaration order
  // and the future is taken from this promise.
  std::promise<ToolOutcome> answer;
  // Shared because std::function needs a copyable callable, and a plain future can't be copied.
  std::shared_future<ToolOutcome> given = answer.get_future().share();
  std::function<ToolOutcome()> job() {
    // Captures a copy of the future rather than this, so a job still running doesn't depend on the
    // HeldTool object itself.
    return [g = given] { return g.get(); };
  }
};

struct ToolRepliesTest : test::ModelsFixture {
  // The first value appears as the model in bodies and "out" log lines, the second in front of
  // error messages.
  ReplyLabel label{"claude-cli/opus", "Claude Code"};
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
};

TEST_F(ToolRepliesTest, AnAnswerWithinTenSecondsIsOnePieceWithoutComments) {
  HeldTool tool;
  test::BodyReader reader(completion_stream(label, state, start_tool_run(tool.job()), clock->wait_fn()));
  // The stream has to be waiting before the clock moves; an advance made earlier might not count
  // towards its period. 9,999 ms is then one short of the ten seconds after which a comment would
  // be sent.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(9'999);
  tool.answer.set_value("line one\nline \"two\"");
  ASSERT_TRUE(reader.wait_for_end());
  EXPECT_EQ(reader.pieces(),
            std::vector<std::string>{
                "data: {\"choices\":[{\"delta\":{\"content\":\"line one\\nline \\\"two\\\"\",\"role\":\"assistant\"},"
                "\"finish_reason\":\"stop\",\"index\":0}],\"model\":\"claude-cli/opus\",\"object\":\"chat.completion."
                "chunk\"}\n\ndata: [DONE]\n\n"});
  // The log folds the newline into a space, so an answer of several lines stays one log line,
  // while the reply keeps it escaped.
  EXPECT_EQ(log_lines("out"), std::vector<std::string>{"claude-cli/opus \u2192 phone: line one line \"two\""});
  EXPECT_EQ(reader.error(), std::nullopt);
}

TEST_F(ToolRepliesTest, ATwentyFiveSecondToolGetsTwoCommentsFirst) {
  HeldTool tool;
  test::BodyReader reader(completion_stream(label, state, start_tool_run(tool.job()), clock->wait_fn()));
  // Two full periods and a half make 10,000 + 10,000 + 5,000 = 25,000 ms, so two comments are due
  // and no third. Waiting for each piece makes sure a comment is out before the next round starts.
  for (int comment = 1; comment <= 2; ++comment) {
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(10'000);
    ASSERT_TRUE(reader.wait_for_pieces(comment));
  }
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(5'000);
  tool.answer.set_value("done");
  ASSERT_TRUE(reader.wait_for_end());
  auto pieces = reader.pieces();
  ASSERT_EQ(pieces.size(), 3u);
  // In an event stream a line that starts with a colon is a comment, which clients ignore. It
  // keeps the connection busy without adding to the answer.
  EXPECT_EQ(pieces[0], ": still thinking\n\n");
  EXPECT_EQ(pieces[1], ": still thinking\n\n");
  EXPECT_TRUE(pieces[2].starts_with("data: {\"choices\":[{\"delta\":{\"content\":\"done\""));
}

TEST_F(ToolRepliesTest, AFailingToolStreamsTheErrorEventAndLogsOnce) {
  HeldTool tool;
  test::BodyReader reader(completion_stream(label, state, start_tool_run(tool.job()), clock->wait_fn()));
  // The clock is not moved, so the failure itself has to wake the stream. The error event is
  // followed by [DONE] as a normal answer is.
  tool.answer.set_value(std::unexpected(std::string("It stopped.")));
  ASSERT_TRUE(reader.wait_for_end());
  EXPECT_EQ(reader.text(), "data: {\"error\":{\"message\":\"Claude Code: It stopped.\"}}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(log_lines("err"), std::vector<std::string>{"Claude Code: It stopped."});
}

TEST_F(ToolRepliesTest, ACallerThatLeavesGetsNoLogLineAndTheToolRunsOn) {
  HeldTool tool;
  // The job holds this local by reference, so the test has to stay in scope until the job has set
  // it. The wait further down sees to that as well as checking that the tool ran on.
  std::atomic<bool> finished{false};
  auto job = [&finished, j = tool.job()] {
    auto outcome = j();
    finished = true;
    return outcome;
  };
  {
    // The inner scope destroys the reader before the tool answers, so the outcome comes when
    // nobody is reading.
    test::BodyReader reader(completion_stream(label, state, start_tool_run(job), clock->wait_fn()));
    ASSERT_TRUE(clock->wait_for_waiters(1));
    reader.stop();
  }
  tool.answer.set_value("late");
  EXPECT_TRUE(test::wait_until([&] { return finished.load(); }));
  // Time for a wrong late line to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(log_lines("out").empty());
  EXPECT_TRUE(log_lines("err").empty());
}

TEST_F(ToolRepliesTest, WholeAnswersAreACompletionOrA502) {
  auto ok = test::run_task(whole_answer_reply(label, state, start_tool_run([] { return ToolOutcome("hi"); })));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.body,
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hi","role":"assistant"}}],)"
            R"("model":"claude-cli/opus","object":"chat.completion"})");
  EXPECT_EQ(log_lines("out"), std::vector<std::string>{"claude-cli/opus \u2192 phone: hi"});

  // The same failure has a different shape outside a stream: the status is 502 and the error
  // object carries a type, which the error event does not have.
  auto bad = test::run_task(
      whole_answer_reply(label, state, start_tool_run([] { return ToolOutcome(std::unexpected("No session.")); })));
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body, R"({"error":{"message":"Claude Code: No session.","type":"tovan_desktop"}})");
  EXPECT_EQ(log_lines("err"), std::vector<std::string>{"Claude Code: No session."});
}

TEST_F(ToolRepliesTest, AJobThatThrowsEndsAsAFailureWithItsDescription) {
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void. The exception's text takes the place of a tool's own error message.
  auto reply = test::run_task(whole_answer_reply(
      label, state, start_tool_run([]() -> ToolOutcome { throw std::runtime_error("the pool job broke"); })));
  EXPECT_EQ(reply.status, 502);
  EXPECT_NE(reply.body.find("Claude Code: the pool job broke"), std::string::npos) << reply.body;
}

TEST_F(ToolRepliesTest, TheRealWaitUsesTheKeepAlivePeriod) {
  // Guards the default: a stream with the run time's own timer still answers.
  auto reply = event_stream_reply(completion_stream(label, state, start_tool_run([] { return ToolOutcome("x"); })));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "text/event-stream");
  EXPECT_EQ(test::header_of(reply, "Cache-Control"), "no-cache");
  auto pieces = test::read_body(reply.stream);
  // The tool answers at once, so the reply is a single piece with no comment ahead of it.
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(pieces[0].ends_with("data: [DONE]\n\n"));
}

// error_reply writes the log line itself, so code that calls it must not log the same refusal
// again.
TEST(ChatReplyShapes, ErrorReplyIsTheErrorBodyAndIsLogged) {
  AppState state;
  auto reply = error_reply(state, 404, "That isn\u2019t here.");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{\"error\":{\"message\":\"That isn\u2019t here.\",\"type\":\"tovan_desktop\"}}");
  ASSERT_EQ(log_ring_copy(state).size(), 1u);
  EXPECT_EQ(log_ring_copy(state)[0].kind, "err");
  // An empty model leaves the "model" key out of the completion instead of writing an empty
  // string.
  EXPECT_EQ(chat_completion("", "").dump(),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}}],"object":"chat.completion"})");
}

}  // namespace
}  // namespace tovan
