// The Claude Code routes and the approval routes through the running server.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "bridges/claude/approval_helper.h"
#include "bridges/claude/claude_code.h"
#include "support/test_clock.h"
#include "platform/process.h"
#include "server/fixture.h"
#include "server/routes/claude_code.h"
#include "support/claude_env.h"
#include "support/full_disk.h"
#include "support/program.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The extra fields come in by value and are filled up, so a "type" or "message" among them is
// overwritten.
json user_line(const std::string& text, json extra = json::object()) {
  extra["type"] = "user";
  extra["message"] = {{"role", "user"}, {"content", text}};
  return extra;
}

// Runs the server against a ClaudeEnv, which as a member exists before SetUp starts the server.
// The helpers send the access code by default, and a test passes empty headers to be refused.
class ClaudeCodeRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    start_server();
  }
  HttpReply get(const std::string& path, Headers headers = with_code()) { return call("GET", path, headers); }
  HttpReply post(const std::string& path, const json& body, Headers headers = with_code()) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", path, headers, body.dump());
  }
  // A body that isn't JSON gives a discarded value instead of an exception, so a bad reply shows
  // up as a failed comparison.
  static json body(const HttpReply& r) { return json::parse(r.body, nullptr, false); }
  // Meant for error replies: without a text under error.message the conversion to a string throws,
  // and GoogleTest fails the test.
  static std::string error(const HttpReply& r) { return body(r)["error"]["message"]; }

  ClaudeEnv env_;
};

TEST(ClaudeCodeQuery, StartIndexAndQueryValues) {
  // The whole text has to be a number, with at most one plus in front; anything else means 0. The
  // last two cases sit on the edge of 64 bits: the largest value is kept, and one more overflows
  // to 0.
  const struct {
    const char* text;
    uint64_t value;
  } cases[] = {{"", 0}, {"abc", 0}, {"-1", 0}, {"+5", 5}, {"5x", 0}, {"++5", 0}, {"18446744073709551616", 0},
               {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& c : cases) EXPECT_EQ(start_index(c.text), c.value) << c.text;
  EXPECT_EQ(query_value("id=a%2Fb+c&after=2", "id"), "a/b c");
  // A name with an empty value, or with no "=" at all, is present and empty. That differs from a
  // missing name, which gives no value.
  EXPECT_EQ(query_value("x&path=", "path"), "");
  EXPECT_EQ(query_value("x", "x"), "");
  // Names must match in full, so "paths" doesn't answer for "path".
  EXPECT_FALSE(query_value("paths=1", "path").has_value());
}

TEST_F(ClaudeCodeRoutes, ChatsAndHistory) {
  std::vector<json> lines;
  for (int i = 0; i < 250; ++i)
    lines.push_back(i % 2 ? json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", fmt::format("a{}", i)}}}}}}}
                          : user_line(fmt::format("u{}", i)));
  env_.transcript("-work-x", "s1", lines);

  EXPECT_EQ(get("/v1/tovan/cli/chats", {}).status, 401);
  auto chats = get("/v1/tovan/cli/chats");
  ASSERT_EQ(chats.status, 200);
  EXPECT_EQ(body(chats)["chats"][0]["title"], "u0");
  EXPECT_EQ(body(chats)["chats"][0]["folder"], "/work/x");

  // Without a usable start the reply holds the last 200 messages: 250 - 200 = 50, so it begins at
  // u50. With a start of 5 it holds everything from there, 250 - 5 = 245 messages beginning at a5,
  // and the 200 doesn't apply. A plus in "after" counts as a sign, not a space, so "+5" works like
  // "%2B5", while "%205" is a space and a 5 and is no number.
  const struct {
    const char* query;
    size_t count;
    const char* first;
  } cases[] = {{"", 200, "u50"}, {"&after=abc", 200, "u50"}, {"&after=-1", 200, "u50"}, {"&after=%2B5", 245, "a5"},
                 {"&after=+5", 245, "a5"}, {"&after=5", 245, "a5"}, {"&after=%205", 200, "u50"},
                 {"&after=++5", 200, "u50"}, {"&after=%2", 200, "u50"}};
  for (const auto& c : cases) {
    auto r = get(std::string("/v1/tovan/cli/history?id=s1") + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(body(r)["messages"].size(), c.count) << c.query;
    EXPECT_EQ(body(r)["messages"][0]["text"], c.first) << c.query;
  }
  auto unknown = get("/v1/tovan/cli/history?id=nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error(unknown), "Bad connection — couldn't read that chat just now.");
}

// Lines nested 50,000 deep (a tool's input, a message's content, a tool's
// result) are lines that do not parse: the chat opens without them.
TEST_F(ClaudeCodeRoutes, HistorySkipsLinesNestedTooDeep) {
  // Brackets that match, so the depth is the one thing wrong with these lines.
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  const std::string deep_lines[] = {
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","name":"Read","id":"t1","input":)" +
          deep + "}]}}",
      R"({"type":"user","message":{"role":"user","content":)" + deep + "}}",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":)" + deep +
          "}]}}",
  };
  const fs::path path = env_.transcript("-work-deep", "deep", {user_line("first")});
  {
    // The deep lines are added as plain text, after the first line that the transcript helper
    // wrote.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (const auto& line : deep_lines) out << line << "\n";
    // A good line after the bad ones shows that reading goes on past them and doesn't stop at the
    // first.
    out << user_line("last").dump() << "\n";
  }
  auto r = get("/v1/tovan/cli/history?id=deep");
  ASSERT_EQ(r.status, 200);
  const auto messages = body(r)["messages"];
  // The failure output is cut to 400 characters, because a reply that did contain a deep line
  // would be huge.
  ASSERT_EQ(messages.size(), 2u) << r.body.substr(0, 400);
  EXPECT_EQ(messages[0]["text"], "first");
  EXPECT_EQ(messages[1]["text"], "last");
  // The list of chats covers this transcript too and must cope with the same lines.
  EXPECT_EQ(get("/v1/tovan/cli/chats").status, 200);
}

TEST_F(ClaudeCodeRoutes, Sending) {
  PlainDir work;
  // The transcript is filed under the name that belongs to a real folder, so Claude Code can be
  // started there when the chat is resumed.
  env_.transcript(PlainDir::project_name(work.path()), "s1", {user_line("Hi")});
  auto blank = post("/v1/tovan/cli/send", {{"text", " \n "}, {"id", "s1"}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(error(blank), "There was no message to send.");
  auto missing = post("/v1/tovan/cli/send", {{"text", "go"}, {"folder", "/no/such"}});
  EXPECT_EQ(error(missing), "/no/such isn't a folder on this PC.");
  // With neither a chat nor a folder the path is empty, which is why the message begins with a
  // space.
  EXPECT_EQ(error(post("/v1/tovan/cli/send", {{"text", "go"}})), " isn't a folder on this PC.");

  // Into a chat: answered once Claude Code has started; the folder is ignored.
  auto sent = post("/v1/tovan/cli/send", {{"text", " next "}, {"id", "s1"}, {"folder", "/no/such"}});
  ASSERT_EQ(sent.status, 200);
  EXPECT_EQ(body(sent), (json{{"delivered", true}}));
  // The request is answered once Claude Code has started, so its record of the arguments may
  // appear a little later.
  auto rec = env_.wait_for_record("argv");
  // The "--" ends the options, so a message that starts with a dash is still taken as text. The
  // spaces around the message are kept.
  EXPECT_EQ(rec["argv"], json({"--print", "--resume", "s1", "--", " next "}));
  // The run works in the chat's own folder, although the request named another one that doesn't
  // exist.
  EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), work.path());
  EXPECT_EQ(error(post("/v1/tovan/cli/send", {{"text", "x"}, {"id", "zz"}})),
            "Bad connection — couldn't reach that chat just now (zz).");
}

TEST_F(ClaudeCodeRoutes, ChoosingAndBrowsingFolders) {
  TempDir folder;
  fs::create_directories(folder / "sub");
  write_file(folder / "file.txt", "x");
  EXPECT_EQ(post("/v1/tovan/cli/folder", {{"path", folder.path().string()}}, {}).status, 401);
  // The spaces around the path are dropped before it is checked and saved, as the setting below
  // shows.
  auto chosen = post("/v1/tovan/cli/folder", {{"path", "  " + folder.path().string() + "  "}});
  ASSERT_EQ(chosen.status, 200);
  EXPECT_EQ(body(chosen), (json{{"ok", true}}));
  EXPECT_EQ(settings_snapshot(*state_).claude_cli_dir, folder.path().string());
  auto listing = get("/v1/tovan/cli/folders?path=" + folder.path().string());
  ASSERT_EQ(listing.status, 200);
  EXPECT_EQ(body(listing)["chosen"], folder.path().string());
  // The listing offers folders alone: file.txt lies beside "sub" and is left out.
  EXPECT_EQ(body(listing)["folders"], json::parse(fmt::format(R"([{{"name":"sub","path":"{}"}}])", (folder / "sub").string())));

  const std::string file = (folder / "file.txt").string();
  auto refused = post("/v1/tovan/cli/folder", {{"path", file}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error(refused), file + " isn't a folder on this PC.");
  // A refused choice leaves the earlier one in place.
  EXPECT_EQ(settings_snapshot(*state_).claude_cli_dir, folder.path().string());

  // A blank path isn't an error: it clears the choice.
  EXPECT_EQ(post("/v1/tovan/cli/folder", {{"path", "   "}}).status, 200);
  EXPECT_EQ(settings_snapshot(*state_).claude_cli_dir, "");
  EXPECT_EQ(log_lines("info").back(), "The Claude CLI has no folder now");
}

TEST_F(ClaudeCodeRoutes, AFolderThatCouldNotBeSavedIsNotReportedAsChosen) {
  TempDir folder;
  // Saves once while writing still works, so there is a file whose contents can be compared after
  // the failed save.
  ASSERT_TRUE(persist_settings(*state_));
  const std::string before = read_file(state_->settings_path);
  HttpReply reply;
  {
    // The disk is full for this one request. It must have room again before the checks below.
    FullDisk full;
    reply = post("/v1/tovan/cli/folder", {{"path", folder.path().string()}});
  }
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(error(reply), "The change wasn't saved (Couldn't save settings.json: File too large).");
  EXPECT_EQ(read_file(state_->settings_path), before);
  // Choosing a folder logs a line with "works in" when it succeeds, so no such line may appear
  // after the failure.
  for (const auto& line : log_lines("info")) EXPECT_EQ(line.find("works in"), std::string::npos) << line;
  EXPECT_EQ(log_lines("err").back(), error(reply));
}

TEST_F(ClaudeCodeRoutes, TheApprovalServerServesOnlyProgramsOnThisPc) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  for (const auto& path : {"/v1/tovan/approvals/rpc", "/v1/tovan/approvals/mcp"}) {
    // No access code is sent here: these two paths are open to local programs, unlike the list of
    // waiting approvals at the end of the test.
    auto ok = call("POST", path, {{"Content-Type", "application/json"}}, init);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(ok.body)["result"]["protocolVersion"], "2024-11-05");
    // Any one of these headers is enough for a refusal. Browsers add Origin and Sec-Fetch-Mode to
    // requests made by web pages, so such a request didn't come from a plain local program.
    for (const Headers& marked : {Headers{{"x-tovan-bridge-client", "1"}}, Headers{{"Origin", "http://x.test"}},
                                  Headers{{"sec-fetch-mode", "cors"}}}) {
      auto refused = call("POST", path, marked, init);
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(error(refused), "Only for Claude Code running on this PC.");
    }
    // A JSON-RPC notification has no id and gets no reply. Text that doesn't parse, or isn't even
    // valid UTF-8, is met with the same empty 204.
    for (const std::string& quiet : {std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
                                     std::string("not json"), std::string("\xff\xfe")}) {
      auto none = call("POST", path, {}, quiet);
      EXPECT_EQ(none.status, 204);
      EXPECT_EQ(none.body, "");
    }
  }
  EXPECT_EQ(get("/v1/tovan/approvals", {}).status, 401);
  EXPECT_EQ(body(get("/v1/tovan/approvals")), (json{{"waiting", json::array()}}));
}

// Reads one line the helper wrote, waiting at most the limit.
std::string read_line(int fd, std::string& buffer, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (buffer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in steps of 50 ms, so the time limit is looked at again even when the helper writes
    // nothing.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is the end of the pipe and a negative value an error; no more can come in either case.
    if (n <= 0) break;
    buffer.append(buf, static_cast<size_t>(n));
  }
  const auto eol = buffer.find('\n');
  if (eol == std::string::npos) return "";
  std::string line = buffer.substr(0, eol);
  buffer.erase(0, eol + 1);
  return line;
}

// The helper, as Claude Code starts it, against the running server: a call
// held open is answered from the phone's route; a second answer comes too late;
// an unanswered call is refused when its time is up.
TEST_F(ClaudeCodeRoutes, HelperCallsWaitForThePhonesAnswer) {
  platform::SpawnOptions options;
  options.stdin_pipe = options.stdout_pipe = true;
  // The helper is the program itself, started with a switch and told the server's port.
  auto helper = platform::spawn_process(
      {program_path(), std::string(k_approval_helper_switch), std::to_string(port_)}, options);
  ASSERT_TRUE(helper.has_value()) << helper.error();
  std::string buffer;
  // One message per line, so the newline is what completes it. A failed ASSERT in here leaves the
  // lambda and not the test.
  auto send = [&](const json& m) {
    const std::string text = m.dump() + "\n";
    ASSERT_EQ(::write(helper->stdin_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const json bash_call = {{"jsonrpc", "2.0"},
                          {"id", 7},
                          {"method", "tools/call"},
                          {"params", {{"name", "approve"}, {"arguments", {{"tool_name", "Bash"}, {"input", {{"command", "make"}}}}}}}};
  send(bash_call);
  json waiting;
  // The call travels through another process, so the list is asked again until it shows up. The
  // last list is kept in "waiting" for the checks that follow.
  ASSERT_TRUE(wait_until([&] {
    waiting = body(get("/v1/tovan/approvals"))["waiting"];
    return !waiting.empty();
  }));
  EXPECT_EQ(waiting[0]["what"], "Run a command: make");
  // This is the approval's own id and has nothing to do with the 7 of the JSON-RPC call, which
  // comes back in the helper's answer.
  const std::string id = waiting[0]["id"];
  EXPECT_EQ(body(post("/v1/tovan/approvals/answer", {{"id", id}, {"allow", "true"}})), (json{{"answered", true}}));
  // The first answer settled the call, even though it was a refusal, so an allow can't overturn
  // it.
  EXPECT_EQ(body(post("/v1/tovan/approvals/answer", {{"id", id}, {"allow", true}})), (json{{"answered", false}}));
  auto answer = json::parse(read_line(helper->stdout_fd, buffer), nullptr, false);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["id"], 7);
  // Only the JSON value true allows: the text "true" refused.
  EXPECT_EQ(answer["result"]["content"][0]["text"],
            R"({"behavior":"deny","message":"The user said no to that from their phone (or didn't answer in time)."})");

  {
    // Shortens the wait for just this call, which nobody answers. The next call has the normal
    // time again.
    ScopedTimings short_wait{{"approval_wait", 300}};
    send(bash_call);
    answer = json::parse(read_line(helper->stdout_fd, buffer), nullptr, false);
  }
  ASSERT_TRUE(answer.is_object());
  EXPECT_TRUE(answer["result"]["content"][0]["text"].get<std::string>().starts_with(R"({"behavior":"deny")"));
  // A call whose time ran out also leaves the list, so the phone doesn't go on offering it.
  EXPECT_EQ(body(get("/v1/tovan/approvals"))["waiting"], json::array());

  send(bash_call);
  ASSERT_TRUE(wait_until([&] { return !body(get("/v1/tovan/approvals"))["waiting"].empty(); }));
  waiting = body(get("/v1/tovan/approvals"))["waiting"];
  EXPECT_EQ(body(post("/v1/tovan/approvals/answer", {{"id", waiting[0]["id"]}, {"allow", true}})),
            (json{{"answered", true}}));
  answer = json::parse(read_line(helper->stdout_fd, buffer), nullptr, false);
  // An allowed call gets its input handed back unchanged as updatedInput.
  EXPECT_EQ(answer["result"]["content"][0]["text"], R"({"behavior":"allow","updatedInput":{"command":"make"}})");

  ::close(helper->stdin_fd);
  // The helper runs until its input ends, so its stdin has to be closed before this wait.
  EXPECT_EQ(platform::wait_process(helper->pid), 0);
  ::close(helper->stdout_fd);
}

// A "claude-cli/…" model through the chat route and the real runner: a
// streamed request gets the keep-alive comments, one chunk and the end mark.
TEST_F(ClaudeCodeRoutes, ChatCompletionsThroughClaudeCode) {
  // Uses the real Claude Code backend, so the request goes all the way to the scripted program.
  register_claude_code_backend();
  ScopedTimings keepalive{{"chat_keepalive", 100}};
  // The run sleeps for 450 ms, long enough for the shortened keep-alive to come round before there
  // is an answer.
  env_.script({{"sleep_ms", 450},
               {"stdout", {json{{"type", "result"}, {"result", "Hello from Claude Code."}}.dump()}}});
  const json request = {{"model", "claude-cli/sonnet"},
                        {"stream", true},
                        {"messages", {{{"role", "user"}, {"content", "Say hello"}}}}};
  LoopbackConnection conn(port_);
  ASSERT_TRUE(conn.send(request_text("POST", "/v1/chat/completions", with_code({{"Content-Type", "application/json"}}),
                                     request.dump())));
  ASSERT_TRUE(conn.read_until("data: [DONE]"));
  const std::string& got = conn.received();
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  // A line that begins with a colon is a comment in an event stream: clients skip it, but it keeps
  // the connection busy.
  const auto kept_alive = got.find(": still thinking\n\n");
  const auto chunk = got.find(R"(data: {"choices":[{"delta":{"content":"Hello from Claude Code.","role":"assistant"})");
  ASSERT_NE(kept_alive, std::string::npos) << got;
  ASSERT_NE(chunk, std::string::npos) << got;
  EXPECT_LT(kept_alive, chunk);
  EXPECT_NE(got.find(R"("model":"claude-cli/sonnet","object":"chat.completion.chunk"})"), std::string::npos) << got;
  EXPECT_EQ(env_.record()["stdin"], "Say hello");
  // Claude Code gets the model without the "claude-cli/" prefix, while the reply keeps the full
  // name.
  EXPECT_EQ(env_.record()["argv"][2], "sonnet");

  // A failed run: 502 with the runner's text after "Claude Code: ".
  env_.script({{"stderr", "Warning: x\nNot signed in\n"}, {"exit_code", 1}});
  auto failed = post("/v1/chat/completions", {{"model", "claude-cli/opus"}, {"messages", {{{"role", "user"}, {"content", "x"}}}}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(error(failed), "Claude Code: Not signed in");
  // A new script must be in place before the request is sent. The run then succeeds, so the
  // earlier failure left nothing behind.
  auto answered = [&] {
    env_.script({{"stdout", {json{{"type", "result"}, {"result", "Fine."}}.dump()}}});
    return post("/v1/chat/completions", {{"model", "claude-cli/opus"}, {"messages", {{{"role", "user"}, {"content", "x"}}}}});
  }();
  ASSERT_EQ(answered.status, 200);
  EXPECT_EQ(body(answered)["choices"][0]["message"]["content"], "Fine.");
  EXPECT_EQ(body(answered)["model"], "claude-cli/opus");
}

}  // namespace
}  // namespace tovan::test
