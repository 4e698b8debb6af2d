// The chat completions and Ollama routes through the real server, against a
// loopback provider and a loopback Ollama.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>
#include <sstream>

#include "models/chat_backends.h"
#include "platform/files.h"
#include "server/fixture.h"
#include "support/fake_http.h"
#include "support/program.h"

namespace tovan::test {
namespace {

using nlohmann::json;

// The body of a chunked reply, or nothing when it did not end properly.
std::optional<std::string> dechunk(std::string_view raw) {
  // Everything up to the first blank line is the reply's head. Without that blank line the head
  // never ended, and the reply counts as broken.
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  raw.remove_prefix(head_end + 4);
  std::string body;
  for (;;) {
    const auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    // A chunk's size line is hexadecimal, so "1a" announces 26 bytes.
    const size_t size = std::stoul(std::string(raw.substr(0, line_end)), nullptr, 16);
    // The zero-size chunk is the one way to get a body back. Running out of bytes before it gives
    // nullopt, which lets a test tell a finished stream from a cut one.
    if (size == 0) return body;
    // The two extra pairs are the line ends after the size and after the data. For
    // "5\r\nhello\r\n" line_end is 1, so 1 + 2 + 5 + 2 = 10 bytes must be there.
    if (raw.size() < line_end + 2 + size + 2) return std::nullopt;
    body.append(raw.substr(line_end + 2, size));
    raw.remove_prefix(line_end + 2 + size + 2);
  }
}

// Whether the server still holds a connection of a caller on the port (open,
// or closed by the caller and not yet by the server).
bool server_holds_a_caller(int port) {
  const auto table = platform::read_file("/proc/net/tcp");
  // An unreadable table counts as a held connection, so a test waiting for the release can't pass
  // on missing information.
  if (!table) return true;
  // The kernel's table writes ports as four uppercase hex digits, so port 8080 is looked up as
  // ":1F90".
  const std::string local_port = fmt::format(":{:04X}", port);
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // Matching on the local column picks the server's end of a connection, since the caller's end
    // has this port in the remote column. The listening socket has another state and doesn't
    // count.
    if (local.ends_with(local_port) && (state == "01" || state == "08")) return true;  // established, close-wait
  }
  return false;
}

class ChatRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The fakes are members and already exist here, so their addresses go into the settings before
    // the server starts.
    set_settings([&](Settings& s) {
      s.custom_url = provider_.base_url();
      s.ollama_url = ollama_.base_url();
    });
    start_server();
  }
  // Gives the raw request text for a LoopbackConnection, for tests that read a reply while it is
  // still arriving or hang up halfway.
  std::string chat_request(const json& body, std::string_view path = "/v1/chat/completions") {
    auto text = request_text("POST", path, with_code({{"Content-Type", "application/json"}}), body.dump());
    // Keep the connection open while the test reads a stream.
    return text;
  }

  FakeProvider provider_{"/v1"};
  FakeOllama ollama_;
};

TEST_F(ChatRoutes, AWholeAnswerAndAStreamComeThroughUnchanged) {
  // The route answers with and without the "/v1" prefix.
  for (const auto* path : {"/v1/chat/completions", "/chat/completions"}) {
    auto reply = call("POST", path, with_code({{"Content-Type", "application/json"}}),
                      json{{"model", "custom/local"}, {"messages", json::array()}}.dump());
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(reply.body)["choices"][0]["message"]["content"], "Hello from the fake.");
  }
  auto stream = openai_stream({"one ", "two ", "three"}, 30);
  provider_.answer(stream);
  std::string sent;
  for (const auto& piece : stream.pieces) sent += piece.bytes;
  LoopbackConnection conn(port_);
  ASSERT_TRUE(conn.send(chat_request(json{{"model", "custom/local"}, {"stream", true}})));
  // The mark is the line end of the last data chunk followed by the zero-size chunk, so the whole
  // stream has arrived when this returns.
  ASSERT_TRUE(conn.read_until("\r\n0\r\n\r\n"));
  EXPECT_NE(conn.received().find("Content-Type: text/event-stream\r\n"), std::string::npos) << conn.received();
  EXPECT_NE(conn.received().find("Cache-Control: no-cache\r\n"), std::string::npos);
  // The joined bytes are compared rather than the single chunks, so the server may split the
  // stream differently from the provider.
  EXPECT_EQ(dechunk(conn.received()), sent);
}

TEST_F(ChatRoutes, StreamsFollowEachOtherOnOneKeptAliveConnection) {
  // The next request comes the moment a stream has ended, while the server
  // still watches the connection for the caller going away.
  provider_.answer(openai_stream({"a", "b"}));
  const std::string body = json{{"model", "custom/local"}, {"stream", true}}.dump();
  // The head has no Connection field, so the HTTP/1.1 default applies and the connection stays
  // open. Content-Length must match the body exactly, or the server would look for the next
  // request in the wrong place.
  const std::string request = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      k_code, body.size(), body);
  LoopbackConnection conn(port_);
  for (size_t i = 1; i <= 150; ++i) {
    ASSERT_TRUE(conn.send(request));
    // The received text keeps growing over the rounds, so round i waits for i end marks in total.
    // Each round is another chance for the handover between two requests to go wrong.
    ASSERT_TRUE(conn.read_until_count("\r\n0\r\n\r\n", i, std::chrono::seconds(5))) << "stream " << i << " never ended";
  }
}

TEST_F(ChatRoutes, TheGuardComesFirst) {
  auto reply = call("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                    json{{"model", "custom/local"}}.dump());
  EXPECT_EQ(reply.status, 401);
  // The status alone wouldn't show this: the request was turned away before anything went to the
  // provider.
  EXPECT_TRUE(provider_.server.requests().empty());
}

TEST_F(ChatRoutes, PiecesLeaveAsTheyComeAndACallerWhoLeavesCancelsTheUpstream) {
  // One chunk, then an upstream that stays silent for half a minute.
  provider_.answer(openai_stream({"first", "late"}, 30'000));
  {
    LoopbackConnection conn(port_);
    ASSERT_TRUE(conn.send(chat_request(json{{"model", "custom/local"}, {"stream", true}})));
    // The second piece is 30 seconds away, so getting the first within 5 shows that the server
    // doesn't collect the stream before passing it on.
    ASSERT_TRUE(conn.read_until(openai_chunk_event("first"), std::chrono::seconds(5)));
  }
  // Leaving the block above destroyed the connection, which is how the caller goes away. The 5
  // second limit is far below the provider's 30 second pause, so the upstream can't have ended by
  // itself in time.
  EXPECT_TRUE(provider_.server.wait_for_abandoned(1, std::chrono::seconds(5)));

  // Gone before the upstream even answered.
  auto slow = openai_whole_answer("slow");
  slow.head_delay_ms = 30'000;
  provider_.answer(slow);
  {
    LoopbackConnection conn(port_);
    ASSERT_TRUE(conn.send(chat_request(json{{"model", "custom/local"}})));
    // The request must have reached the provider before the caller leaves, or there would be no
    // upstream call to abandon. Both counts run on through the test, hence 2.
    ASSERT_TRUE(provider_.server.wait_for_requests(2));
  }
  EXPECT_TRUE(provider_.server.wait_for_abandoned(2, std::chrono::seconds(5)));
}

TEST_F(ChatRoutes, ACallerWhoLeavesAToolIsLetGoAndTheToolRunsOnUnlogged) {
  struct Case {
    bool stream;
    bool fails;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(fmt::format("stream {} fails {}", c.stream, c.fails));
    struct Held {
      std::promise<void> release;
      std::shared_future<void> go = release.get_future().share();
      std::atomic<bool> started{false};
      std::atomic<bool> finished{false};
    };
    auto held = std::make_shared<Held>();
    // Kept so that each round can put the backends back before the next one replaces them again.
    const ChatBackends before = chat_backends();
    change_chat_backends([held, fails = c.fails](ChatBackends& b) {
      b.run_claude_code = [held, fails](std::shared_ptr<AppState>, std::string, json) -> ToolOutcome {
        held->started = true;
        held->go.wait();
        held->finished = true;
        if (fails) return std::unexpected(std::string("It stopped."));
        return "late answer";
      };
    });
    {
      LoopbackConnection conn(port_);
      ASSERT_TRUE(conn.send(chat_request(json{{"model", "claude-cli/opus"},
                                              {"stream", c.stream},
                                              {"messages", {{{"role", "user"}, {"content", "hi"}}}}})));
      ASSERT_TRUE(wait_until([&] { return held->started.load(); }));
      // The caller leaves. The server lets it go while the tool still works:
      // the connection leaves the server's books only once the server closed it.
      conn.stop_sending();
      // The connection object is still in scope, so its destructor can't be what ends the
      // connection. The tool is still blocked too, as it is released further down.
      EXPECT_TRUE(wait_until([&] { return !server_holds_a_caller(port_); }));
    }
    held->release.set_value();
    ASSERT_TRUE(wait_until([&] { return held->finished.load(); }));
    // Neither the late answer nor the late failure may leave a line, since nobody is left to
    // receive it.
    EXPECT_TRUE(log_lines("out").empty());
    EXPECT_TRUE(log_lines("err").empty());
    change_chat_backends([&before](ChatBackends& b) { b = before; });
  }
}

TEST_F(ChatRoutes, AStreamThatBreaksOffEndsTheReplyWithoutItsEndMark) {
  auto cut = openai_stream({"a", "b"});
  // Without its last piece, and marked as cut short, the provider's stream stops after "b" with no
  // proper end.
  cut.pieces.pop_back();
  cut.cut_short = true;
  provider_.answer(cut);
  LoopbackConnection conn(port_);
  ASSERT_TRUE(conn.send(chat_request(json{{"model", "custom/local"}, {"stream", true}})));
  EXPECT_FALSE(conn.read_until("\r\n0\r\n\r\n", std::chrono::seconds(5)));  // closed without it
  EXPECT_NE(conn.received().find(openai_chunk_event("b")), std::string::npos);
  // The missing zero-size chunk is how an HTTP client can tell that the stream broke off and
  // wasn't complete.
  EXPECT_EQ(dechunk(conn.received()), std::nullopt);
}

TEST_F(ChatRoutes, OllamaRoutesAreGuardedAndAnswerTheirShapes) {
  EXPECT_EQ(call("GET", "/v1/tovan/ollama/ps").status, 401);
  auto ps = call("GET", "/v1/tovan/ollama/ps", with_code());
  EXPECT_EQ(ps.status, 200);
  EXPECT_EQ(json::parse(ps.body)["models"][0]["name"], "llama3.2:latest");
  auto status = call("GET", "/v1/tovan/ollama", with_code());
  EXPECT_EQ(json::parse(status.body)["running"], true);

  // The address changes while the server is running, and the next request must already use it.
  set_settings([](Settings& s) { s.ollama_url = fmt::format("http://127.0.0.1:{}", refusing_tcp_port()); });
  auto load = call("POST", "/v1/tovan/ollama/load", with_code({{"Content-Type", "application/json"}}),
                   R"({"model":"llama3.2"})");
  EXPECT_EQ(load.status, 502);
  EXPECT_EQ(load.body, R"({"error":{"message":"Ollama isn't running on this PC."}})");
  // Ollama still refuses connections here, so 415 instead of 502 shows that the content type is
  // checked before Ollama is tried.
  EXPECT_EQ(call("POST", "/v1/tovan/ollama/load", with_code(), "{}").status, 415);
}

}  // namespace
}  // namespace tovan::test
