// Whole connections of the window's page server, driven through an in-memory
// stream: limits, deadlines and the event stream, without ports.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/web_shell_internal.h"
#include "support/memory_caller.h"

namespace tovan::platform {
namespace {

using webshell::Executor;
using Caller = test::MemoryCaller<Executor>;
using namespace std::chrono_literals;

// Used only as text: the core is told this number, and request() writes the same one into Host, so
// the two must stay equal.
constexpr int k_port = 8;
constexpr std::string_view k_secret = "5ec12e7";

// Runs one core on a thread of its own. Each connect() adds a connection to that core's io
// context, so a test talks to the server through a caller's buffers while the server's timers run
// for real.
class WebShellConnectionTest : public ::testing::Test {
 protected:
  WebShellConnectionTest() {
    WebShellOptions options;
    options.find_file = [](std::string_view path) -> std::optional<ServedFile> {
      if (path == "/app.js") return ServedFile{"console.log(1);", "text/javascript; charset=utf-8"};
      return std::nullopt;
    };
    options.content_security_policy = "default-src 'self'";
    // Short enough that the tests can wait for a deadline to pass, which they do for slow heads,
    // idle connections and pings.
    options.timings.read_deadline = 300ms;
    options.timings.idle_deadline = 300ms;
    options.timings.event_ping = 200ms;
    core_ = std::make_shared<WebShell::Core>(shell_, std::move(options));
    core_->set_port(k_port);
    core_->secret = std::string(k_secret);
    // Without the guard, run() would return as soon as the context had no work, which is the case
    // before the first connection.
    work_.emplace(core_->io.get_executor());
    thread_ = std::thread([core = core_.get()] { core->run(); });
  }
  // The context has to stop before the join, because open connections and their timers would
  // otherwise keep run() busy. The thread uses a raw pointer to the core, so it must be joined
  // while core_ still holds it.
  ~WebShellConnectionTest() override {
    work_.reset();
    core_->io.stop();
    thread_.join();
  }

  std::unique_ptr<Caller> connect() {
    // The lambda holds a shared pointer to the core and passes on the stream and the callback that
    // reports the connection's end, which wait_ended() waits for.
    return std::make_unique<Caller>(core_->io.get_executor(),
                                    [core = core_](MemoryStream<Executor> stream, std::function<void()> on_end) {
                                      webshell::serve_in_memory(core, std::move(stream), "a test", std::move(on_end));
                                    });
  }

  // Declared before core_, which is built on it, so it is destroyed after the fixture's own hold
  // on the core.
  Shell shell_;
  std::shared_ptr<WebShell::Core> core_;
  std::optional<boost::asio::executor_work_guard<Executor>> work_;
  std::thread thread_;
};

// A request as the signed-in page sends it.
std::string request(std::string_view method, std::string_view target, std::string_view more = "") {
  // The extra text must be whole header lines, each with its own CRLF; the last CRLF here then
  // closes the head. Left empty, the head ends right after the session header.
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovan-Session: {}\r\n{}\r\n", method, target, k_port,
                     k_secret, more);
}

TEST_F(WebShellConnectionTest, RequestsInRepliesOut) {
  // The headers every reply has first.
  const std::string common =
      "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n";
  const std::string app_js =
      "HTTP/1.1 200 OK\r\n" + common +
      "Content-Type: text/javascript; charset=utf-8\r\nContent-Length: 15\r\n\r\nconsole.log(1);";
  const std::string refused_head = "HTTP/1.1 403 Forbidden\r\n" + common + "Content-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string_view what;
    std::string input;
    std::string reply;  // everything the caller receives
  };
  // An empty reply means that the connection ends without an answer. The declared body of 16385
  // bytes is one over 16 KiB and none of it is sent, so that refusal rests on Content-Length
  // alone.
  const std::vector<Case> cases = {
      {"a page file", request("GET", "/app.js"), app_js},
      {"two requests back to back", request("GET", "/app.js") + request("HEAD", "/app.js", "Connection: close\r\n"),
       app_js +
           "HTTP/1.1 200 OK\r\n" + common +
           "Content-Type: text/javascript; charset=utf-8\r\nConnection: close\r\nContent-Length: 15\r\n\r\n"},
      {"a command call without the session",
       fmt::format("POST /__shell/invoke/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 2\r\n\r\n{{}}",
                   k_port),
       refused_head +
           "Content-Length: 96\r\nConnection: close\r\n\r\nThis Tovan Desktop window address is not valid. Start Tovan "
           "Desktop again to get a new address.\n"},
      {"a page request with a body", request("POST", "/app.js", "Content-Length: 16385\r\n"),
       "HTTP/1.1 413 Payload Too Large\r\n" + common +
           "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\nConnection: close\r\n\r\nThe request is too large.\n"},
      {"a head over 16 KiB", request("GET", "/app.js", fmt::format("X-Filler: {}\r\n", std::string(16 * 1024, 'x'))),
       ""},
      {"not HTTP", "HELLO THERE\r\n\r\n", ""},
      {"an event stream that asks for more", request("GET", "/__shell/events", "Content-Length: 2\r\n") + "{}", ""},
  };
  for (const auto& c : cases) {
    auto caller = connect();
    caller->send(c.input);
    // Not every case asks for Connection: close, so the end of input tells the server that no
    // further request follows.
    caller->end_input();
    ASSERT_TRUE(caller->wait_ended()) << c.what;
    EXPECT_EQ(caller->received(), c.reply) << c.what;
  }
}

TEST_F(WebShellConnectionTest, SlowHeadsAndIdleConnectionsEndUnanswered) {
  auto slow = connect();
  // The head breaks off inside the Host line, so only the read deadline of 300 ms can end this
  // connection.
  slow->send("GET /app.js HTTP/1.1\r\nHost: ");
  ASSERT_TRUE(slow->wait_ended());
  EXPECT_EQ(slow->received(), "");

  // Here a whole request is answered first; the connection then waits for another one until the
  // idle deadline closes it, with no second reply.
  auto idle = connect();
  idle->send(request("GET", "/app.js"));
  ASSERT_TRUE(idle->wait_ended());
  EXPECT_EQ(Caller::count_replies(idle->received()), 1u);
}

TEST_F(WebShellConnectionTest, TheEventStreamCarriesEventsAndPings) {
  auto caller = connect();
  caller->send(request("GET", "/__shell/events"));
  ASSERT_TRUE(caller->wait_received(": open\n\n"));
  EXPECT_EQ(caller->received(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"
            "X-Frame-Options: DENY\r\nConnection: close\r\n\r\n"
            ": open\n\n");
  // Posted so that push_event() runs on the thread that serves the connections. The line break
  // inside the payload must become a second data line, or the page would lose what follows it.
  boost::asio::post(core_->io, [core = core_.get()] {
    core->push_event(webshell::event_frame("state-changed", "{\"a\":1,\n\"b\":2}"));
  });
  EXPECT_TRUE(caller->wait_received("event: state-changed\ndata: {\"a\":1,\ndata: \"b\":2}\n\n"));
  EXPECT_TRUE(caller->wait_received(": ping\n\n"));
}

}  // namespace
}  // namespace tovan::platform
