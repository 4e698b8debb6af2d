// The approval helper (this program started with the helper switch) between
// Claude Code and an approval server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agents/approvals.h"
#include "bridges/claude/approval_helper.h"
#include "bridges/claude/claude_code.h"
#include "core/async.h"
#include "platform/process.h"
#include "support/claude_env.h"
#include "support/program.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs while the test program's globals are set up, before the tests; the bool only gives the
// lambda a place to run. run_helper passes the same path itself, but in the Claude Code test the
// helper is started from the configuration.
const bool helper_program_set = [] {
  set_approval_helper_program_for_tests(test::program_path());
  return true;
}();

// The parameters are taken by value because the coroutine suspends: its frame has to own the
// state, the text and the promise while the approval waits.
Task<void> answer_rpc(std::shared_ptr<AppState> state, std::string text,
                      std::shared_ptr<std::promise<std::optional<std::string>>> done) {
  auto reply = co_await handle_approvals_rpc(state, std::move(text));
  done->set_value(std::move(reply));
}

// A loopback stand-in for this PC's HTTP API that serves only the approval
// route, answered by the real approval server.
class ApprovalRoute {
 public:
  // serve and chunked both pass on the approval server's answer and differ only in how its body is
  // framed; fail answers 500 without asking the approval server.
  enum class Mode { serve, fail, chunked };
  // The socket is bound and listening before the constructor returns, so a helper started right
  // afterwards can connect even if the accepting thread hasn't run yet.
  ApprovalRoute(std::shared_ptr<AppState> state, Mode mode) : state_(std::move(state)), mode_(mode) {
    start_runtime();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The port was left at 0 for the system to pick a free one; getsockname reads back which one
    // it was.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: once the accepting thread has ended, connections_ can't grow, so each
  // connection can be joined. The socket closes last because the accepting thread polls it until
  // then.
  ~ApprovalRoute() {
    stop_ = true;
    accepter_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> bodies() {
    std::lock_guard g(mutex_);
    return bodies_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      // Polls for 50 ms at a time so that the loop comes back to stop_; a plain blocking accept
      // could keep the destructor waiting in join.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A thread for each connection, so a call that waits for the user doesn't hold up other
      // requests. Only the accepting thread touches connections_ until it has been joined, so the
      // list needs no lock.
      if (c >= 0) connections_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string raw;
    char buf[4096];
    size_t head_end;
    // The head may arrive in several reads. A caller that closes before the blank line is dropped
    // without a record or a reply.
    while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return (void)::close(c);
      raw.append(buf, static_cast<size_t>(n));
    }
    // 16 is the length of "Content-Length: ", and stoul stops at the line end after the digits.
    // Without the header the body counts as empty.
    const auto cl = raw.find("Content-Length: ");
    const size_t length = cl == std::string::npos ? 0 : std::stoul(raw.substr(cl + 16));
    // The whole request is the head, the 4 bytes of the blank line and the body: with head_end 120
    // and a length of 50, reading goes on until raw holds 174 bytes.
    while (raw.size() < head_end + 4 + length) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    std::string body = raw.substr(head_end + 4, length);
    {
      std::lock_guard g(mutex_);
      // Keeps the request line and the body in one string, so a test can check method, path and
      // message together. It is stored before the reply is sent, so a helper that has its answer
      // has its request on record.
      bodies_.push_back(raw.substr(0, raw.find("\r\n")) + " " + body);
    }
    std::string reply;
    if (mode_ == Mode::fail) {
      reply = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      auto done = std::make_shared<std::promise<std::optional<std::string>>>();
      auto answer = done->get_future();
      spawn_task(answer_rpc(state_, body, done));
      // Blocks this connection's own thread while the coroutine works on the run time. For a tool
      // call that lasts until the user answers or the approval's time is up.
      auto text = answer.get();
      // A message that calls for no reply, such as a notification, gets a 204. In chunked mode the
      // size is written in hexadecimal: the 36 bytes of the ping answer with id 3 go out as one
      // chunk headed 24, then the empty chunk that ends the body.
      if (!text)
        reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      else if (mode_ == Mode::chunked)
        reply = fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                            text->size(), *text);
      else
        reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                            text->size(), *text);
    }
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  std::shared_ptr<AppState> state_;
  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> connections_;
  // Guards bodies_, which connection threads append to while the test may be reading it.
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// The line break ends a message on the helper's input. dump() writes no line breaks of its own and
// escapes those inside strings, so one message stays on one line.
std::string line(const json& j) { return j.dump() + "\n"; }

// Runs the program as the helper with these lines on its input.
platform::ProcessResult run_helper(uint16_t port, const std::string& input, const fs::path& appdata) {
  platform::SpawnOptions options;
  // Both variables point into the test's folder, so that files the program put in either place
  // would show up there.
  options.env = {"APPDATA=" + appdata.string(), "XDG_RUNTIME_DIR=" + appdata.string()};
  auto r = platform::run_process({test::program_path(), std::string(k_approval_helper_switch), std::to_string(port)},
                                 input, options);
  EXPECT_TRUE(r.has_value());
  // If the program couldn't be run, the check above has already failed; an empty result lets the
  // caller's comparisons go on instead of reading a missing value.
  return r.value_or(platform::ProcessResult{});
}

// Five lines go in, two of them blank. The other three are posted, and only the two with an id
// produce output; the last one ends in CRLF, which must not disturb it.
TEST(ApprovalHelper, CarriesEachLineAndWritesEachAnswer) {
  test::ClaudeEnv env;
  ApprovalRoute route(env.shared_state(), ApprovalRoute::Mode::serve);
  const fs::path appdata = env.root() / "helper-appdata";
  fs::create_directories(appdata);
  auto r = run_helper(route.port(),
                      "\n   \n" + line({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}}) +
                          line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}) +
                          json{{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}}.dump() + "\r\n",
                      appdata);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"tovan","version":"1"}}})" "\n"
            R"({"id":"p","jsonrpc":"2.0","result":{}})" "\n");
  auto bodies = route.bodies();
  ASSERT_EQ(bodies.size(), 3u);  // blank lines are not sent
  EXPECT_TRUE(bodies[0].starts_with("POST /v1/tovan/approvals/rpc HTTP/1.1 {")) << bodies[0];
  // The helper run takes no lock and writes no log: it leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(appdata));
}

// Only the requests with ids 9 and "s" get an error. The notification, the null id and the line
// that isn't JSON have no id to answer to, so the helper stays silent about them.
TEST(ApprovalHelper, UnansweredRequestsGetTheJsonRpcError) {
  test::ClaudeEnv env;
  const std::string input = line({{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"}}) +
                            line({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}}) +
                            line({{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "ping"}}) + "not json\n" +
                            line({{"jsonrpc", "2.0"}, {"id", "s"}, {"method", "ping"}});
  const std::string expected =
      R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"Tovan Desktop did not answer"}})" "\n"
      R"({"jsonrpc":"2.0","id":"s","error":{"code":-32000,"message":"Tovan Desktop did not answer"}})" "\n";
  {
    ApprovalRoute failing(env.shared_state(), ApprovalRoute::Mode::fail);
    EXPECT_EQ(run_helper(failing.port(), input, env.root()).out, expected);
  }
  // Nobody listening on the port.
  EXPECT_EQ(run_helper(static_cast<uint16_t>(test::free_tcp_port()), input, env.root()).out, expected);
  // A chunked answer is read whole.
  ApprovalRoute chunked(env.shared_state(), ApprovalRoute::Mode::chunked);
  EXPECT_EQ(run_helper(chunked.port(), line({{"id", 3}, {"method", "ping"}}), env.root()).out,
            R"({"id":3,"jsonrpc":"2.0","result":{}})" "\n");
}

// The outcome of the wait isn't checked here; callers assert the size of the list they get back.
json wait_for_waiting() {
  json waiting = json::array();
  test::wait_until([&] {
    waiting = list_waiting_approvals()["waiting"];
    return !waiting.empty();
  });
  return waiting;
}

// Claude Code (the fake) starts the helper as the configuration says and asks
// for a Write; the user answers; the answer reaches Claude Code.
TEST(ApprovalHelper, ClaudeCodeAsksAndTheUserAnswers) {
  test::ClaudeEnv env;
  ApprovalRoute route(env.shared_state(), ApprovalRoute::Mode::serve);
  // The route's port is known only now, and the run has to find it in the settings, so it is set
  // before Claude Code starts.
  env.state().settings.port = route.port();
  const json write_call = {{"jsonrpc", "2.0"},
                           {"id", 3},
                           {"method", "tools/call"},
                           {"params",
                            {{"name", "approve"},
                             {"arguments", {{"tool_name", "Write"}, {"input", {{"file_path", "/w/a.txt"}, {"content", "hi"}}}}}}}};
  env.script({{"approvals",
               {{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}},
                {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                write_call}},
              {"result_from_helper", true}});
  // The run doesn't return until the approval is answered, so it needs its own thread while this
  // one plays the user. Its future is declared after env and route: if an assertion ends the test
  // early, the future's destructor waits for the run while both still exist.
  auto run = std::async(std::launch::async,
                        [&] { return run_claude_code(env.state(), "sonnet", json{{"messages", {{{"role", "user"}, {"content", "write it"}}}}}); });
  auto waiting = wait_for_waiting();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["what"], "Write /w/a.txt");
  EXPECT_TRUE(answer_approval(waiting[0]["id"].get<std::string>(), true));
  EXPECT_FALSE(answer_approval(waiting[0]["id"].get<std::string>(), true));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto reply = run.get();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // content comes before file_path because the json type sorted the keys when write_call was
  // built.
  EXPECT_EQ(*reply, R"({"behavior":"allow","updatedInput":{"content":"hi","file_path":"/w/a.txt"}})");

  // Nobody answers: the call is refused when its time is up.
  test::ScopedTimings short_wait{{"approval_wait", 300}};
  // Nobody has to answer this time, so the run can stay on this thread; it comes back once the 300
  // ms are over.
  auto refused = run_claude_code(env.state(), "sonnet", json{{"messages", {{{"role", "user"}, {"content", "again"}}}}});
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(*refused, std::string(R"({"behavior":"deny","message":")") + std::string(k_deny_message) + "\"}");
  EXPECT_EQ(list_waiting_approvals()["waiting"], json::array());
}

}  // namespace
}  // namespace tovan
