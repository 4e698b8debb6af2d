/*
 * Drives the approval server inside the test process: JSON-RPC messages go in through
 * handle_approvals_rpc on the run time, while the test thread plays the user with
 * list_waiting_approvals and answer_approval. A tool call's reply stays open until it is answered
 * or its time runs out, so a test starts the call, waits for it to be listed, answers it and only
 * then reads the reply. The list is reached without a state object, so a call left open by one
 * test could show up in the next. The last test checks only the texts that describe a call.
 */
#include "agents/approvals.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "bridges/claude/approval_helper.h"
#include "bridges/claude/claude_code.h"
#include "core/async.h"
#include "core/settings.h"
#include "platform/process.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::shared_ptr<AppState> make_state(const fs::path& dir) {
  auto s = std::make_shared<AppState>();
  s->settings_path = dir / "data" / "settings.json";
  s->settings = default_settings();
  return s;
}

Task<void> run_rpc(std::shared_ptr<AppState> state, std::string text,
                   std::shared_ptr<std::promise<std::optional<std::string>>> done) {
  auto reply = co_await handle_approvals_rpc(state, std::move(text));
  done->set_value(std::move(reply));
}

// Starts one message on the run time; its reply arrives through the future.
std::future<std::optional<std::string>> rpc(std::shared_ptr<AppState> state, std::string text) {
  // Asked for with each message, so no test has to start the run time itself.
  start_runtime();
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = done->get_future();
  spawn_task(run_rpc(std::move(state), std::move(text), done));
  return future;
}
// For messages whose key order doesn't matter, since json sorts its keys. A test that cares about
// the order passes the text to the other overload.
std::future<std::optional<std::string>> rpc(std::shared_ptr<AppState> state, const json& message) {
  return rpc(std::move(state), message.dump());
}

// Nothing means the server chose not to reply. A timeout gives a JSON string instead, so it can't
// pass for that silence in the tests that expect no reply.
std::optional<json> reply_of(std::future<std::optional<std::string>> f) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return json("no reply in time");
  auto text = f.get();
  if (!text) return std::nullopt;
  return json::parse(*text);
}

// Null arguments are left out altogether, which gives a call with empty params.
json call(const json& arguments, int id = 5) {
  json params = json::object();
  if (!arguments.is_null()) params["arguments"] = arguments;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
}

// count is the least to wait for; the list may hold more, so callers check the exact size.
json wait_for_waiting(size_t count) {
  json waiting = json::array();
  test::wait_until([&] {
    waiting = list_waiting_approvals()["waiting"];
    return waiting.size() >= count;
  });
  return waiting;
}

// The verdict is JSON carried as text inside the result. Comparing it as a string also checks the
// order of its keys.
std::string verdict_of(const json& reply) { return reply["result"]["content"][0]["text"]; }

// dir comes first because the other two members take their paths from it, and it has to outlive
// them.
struct Approvals : testing::Test {
  test::TempDir dir;
  test::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  std::shared_ptr<AppState> state = make_state(dir.path());
};

TEST_F(Approvals, MessagesOtherThanCalls) {
  // This goes out as a quoted JSON string: valid JSON, but not an object. The next line shows that
  // a batch gets no reply either, even with a proper ping in it.
  EXPECT_FALSE(reply_of(rpc(state, json("not an object"))).has_value());
  EXPECT_FALSE(reply_of(rpc(state, json::array({{{"id", 1}, {"method", "ping"}}}))).has_value());
  EXPECT_FALSE(reply_of(rpc(state, {{"jsonrpc", "2.0"}, {"method", "tools/call"}})).has_value());
  // A null id counts as no id, so the call is dropped like the one before it.
  EXPECT_FALSE(reply_of(rpc(state, {{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "tools/call"}})).has_value());
  EXPECT_EQ(reply_of(rpc(state, {{"id", "p"}, {"method", "ping"}}))->dump(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
  // The caller's protocol version is echoed back; without one, as in the next check, the answer
  // names 2024-11-05.
  EXPECT_EQ(reply_of(rpc(state, {{"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-06-18"}}}}))
                ->dump(),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
            R"("serverInfo":{"name":"tovan","version":"1"}}})");
  EXPECT_EQ((*reply_of(rpc(state, {{"id", 2}, {"method", "initialize"}})))["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ((*reply_of(rpc(state, {{"id", 3}, {"method", "tools/list"}})))["result"],
            json::parse(R"({"tools":[{"name":"approve",
              "description":"Asks the user on their phone, in Tovan, whether this may go ahead.",
              "inputSchema":{"type":"object","properties":{"tool_name":{"type":"string"},"input":{"type":"object"},
              "tool_use_id":{"type":"string"}},"required":["tool_name","input"]}}]})"));
  EXPECT_EQ((*reply_of(rpc(state, {{"id", 4}, {"method", "resources/list"}})))["error"],
            (json{{"code", -32601}, {"message", "No such method: resources/list"}}));
  // A method that isn't a string is treated as an empty name, so the message ends after the colon.
  EXPECT_EQ((*reply_of(rpc(state, {{"id", 4}, {"method", 7}})))["error"]["message"], "No such method: ");
}

TEST_F(Approvals, ACallWaitsForTheFirstAnswer) {
  // The input keeps its own key order in the answer.
  auto reply = rpc(state, std::string(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":)"
                                      R"({"tool_name":"Bash","input":{"description":"List files","command":"ls -la\n  /tmp"}}}})"));
  auto waiting = wait_for_waiting(1);
  ASSERT_EQ(waiting.size(), 1u);
  // The summary folds the line break and the spaces after it into one space; the command handed
  // back in the verdict below keeps them.
  EXPECT_EQ(waiting[0]["what"], "Run a command: ls -la /tmp");
  EXPECT_EQ(waiting[0]["detail"], "List files");
  const std::string id = waiting[0]["id"];
  EXPECT_TRUE(id.size() > 1 && id[0] == 'a' && id.find_first_not_of("0123456789", 1) == std::string::npos) << id;
  EXPECT_TRUE(answer_approval(id, true));
  // The first answer stands: a later one is turned down, even while the reply is still on its way.
  EXPECT_FALSE(answer_approval(id, false));
  auto r = reply_of(std::move(reply));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(verdict_of(*r), R"({"behavior":"allow","updatedInput":{"description":"List files","command":"ls -la\n  /tmp"}})");
  EXPECT_EQ(list_waiting_approvals()["waiting"], json::array());
  EXPECT_FALSE(answer_approval(id, true));

  // Any input comes back unchanged, also one that is not an object.
  auto second = rpc(state, call({{"tool_name", "Odd"}, {"input", json::array({1, "two"})}}));
  waiting = wait_for_waiting(1);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["what"], "Use Odd");
  EXPECT_TRUE(answer_approval(waiting[0]["id"].get<std::string>(), true));
  EXPECT_EQ(verdict_of(*reply_of(std::move(second))), R"({"behavior":"allow","updatedInput":[1,"two"]})");
}

TEST_F(Approvals, NoAnswerInTimeRefuses) {
  // Short enough to run out during the test, yet long enough for the polling below to see the call
  // while it still waits.
  test::ScopedTimings short_wait{{"approval_wait", 200}};
  auto reply = rpc(state, call(nullptr));
  auto waiting = wait_for_waiting(1);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["what"], "Use a tool");
  EXPECT_EQ(waiting[0]["detail"], "null");
  auto r = reply_of(std::move(reply));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(verdict_of(*r), std::string(R"({"behavior":"deny","message":")") + std::string(k_deny_message) + "\"}");
  EXPECT_EQ(list_waiting_approvals()["waiting"], json::array());
  // An answer that comes after the refusal finds nothing to settle.
  EXPECT_FALSE(answer_approval(waiting[0]["id"].get<std::string>(), true));
  bool logged = false;
  for (const auto& e : log_ring_copy(*state)) logged = logged || e.text == "Not allowed on the phone: Use a tool";
  EXPECT_TRUE(logged);
}

TEST_F(Approvals, CallsInOneMillisecondGetTheirOwnIds) {
  // The clock stands still while both calls arrive, so an id made from the time alone would come
  // out twice. The optional lets the clock go again in the middle of the test.
  std::optional<test::FrozenClock> one_millisecond(std::in_place, 1'700'000'000'000);
  auto first = rpc(state, call({{"tool_name", "WebFetch"}, {"input", {{"url", "https://a.example/x"}}}}, 1));
  // The second call is sent only once the first is listed, which settles which of them gets the
  // lower id.
  ASSERT_EQ(wait_for_waiting(1).size(), 1u);
  auto second = rpc(state, call({{"tool_name", "WebSearch"}, {"input", {{"query", "weather"}}}}, 2));
  auto waiting = wait_for_waiting(2);
  one_millisecond.reset();
  ASSERT_EQ(waiting.size(), 2u);
  const std::string a = waiting[0]["id"], b = waiting[1]["id"];
  // Drops the leading letter and compares the rest as numbers, since comparing as text would go
  // wrong between ids of different lengths.
  EXPECT_LT(std::stoll(a.substr(1)), std::stoll(b.substr(1)));
  EXPECT_EQ(waiting[1]["what"], "Search the web: weather");
  // The later call is answered first, to show that an answer goes by its id and not by its place
  // in the list.
  EXPECT_TRUE(answer_approval(b, false));
  EXPECT_TRUE(verdict_of(*reply_of(std::move(second))).starts_with(R"({"behavior":"deny")"));
  // The other call still waits for its own answer.
  ASSERT_EQ(list_waiting_approvals()["waiting"].size(), 1u);
  EXPECT_TRUE(answer_approval(a, true));
  EXPECT_TRUE(verdict_of(*reply_of(std::move(first))).starts_with(R"({"behavior":"allow")"));
}

TEST(ApprovalTexts, ToolCallsAreDescribed) {
  // Longer than the 600 characters of new text that an Edit's detail shows, so the expected detail
  // is cut and ends in an ellipsis.
  const std::string long_text(700, 'y');
  // A null what leaves the summary unchecked in the loop; those two long ones are compared after
  // it. Input of an unexpected type is covered as well: a Write whose content is a number has an
  // empty detail, and the edits 1, 2, 3 are merely counted.
  const struct {
    const char* tool;
    json input;
    const char* what;
    std::string detail;
  } cases[] = {
      {"Bash", {{"command", std::string(170, 'c')}}, nullptr, ""},
      {"Edit", {{"file_path", "/a b/c.txt"}, {"old_string", "x\n y"}, {"new_string", long_text}}, "Edit /a b/c.txt",
       "- x y\n+ " + std::string(600, 'y') + "…"},
      {"Write", {{"file_path", "/f"}, {"content", 12}}, "Write /f", ""},
      {"MultiEdit", {{"file_path", "/f"}, {"edits", {1, 2, 3}}}, "Edit /f", "3 changes"},
      {"MultiEdit", {{"file_path", "/f"}}, "Edit /f", "0 changes"},
      {"NotebookEdit", {{"notebook_path", "/n.ipynb"}, {"new_source", "print(1)"}}, "Edit notebook /n.ipynb",
       "print(1)"},
      {"WebFetch", {{"url", "https://x.example/" + std::string(200, 'p')}}, nullptr, ""},
      {"Task", {{"b", 1}, {"a", "two words"}}, "Use Task", R"({"a":"two words","b":1})"},
  };
  for (const auto& c : cases) {
    auto d = describe_tool_call(c.tool, c.input);
    if (c.what) {
      EXPECT_EQ(d.what, c.what) << c.tool;
    }
    EXPECT_EQ(d.detail, c.detail) << c.tool;
  }
  // Of the 170 characters, 160 are kept and the ellipsis marks the cut.
  EXPECT_EQ(describe_tool_call("Bash", {{"command", std::string(170, 'c')}}).what,
            "Run a command: " + std::string(160, 'c') + "…");
  // Addresses are shown whole.
  EXPECT_EQ(describe_tool_call("WebFetch", {{"url", "https://x.example/" + std::string(200, 'p')}}).what,
            "Open https://x.example/" + std::string(200, 'p'));
}

}  // namespace
}  // namespace tovan
