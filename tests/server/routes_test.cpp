// The route table through the running server: greeting, router refusals and
// the reading of request bodies.
#include <fmt/format.h>

#include "core/local_call.h"
#include "server/fixture.h"
#include "server/throttle.h"
#include "support/loopback_http.h"

namespace tovan::test {
namespace {

// The tests below give its length as 78, both as a number and as a header text, so a new wording
// means changing those too.
constexpr std::string_view k_greeting = "Tovan Desktop is running. Point the Tovan app at this address (ending in /v1).";

// Runs the real server with the program's own routes, where RouterTest brings a table of its own.
class Routes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    start_server();
  }
};

TEST_F(Routes, GreetingAndRouterRefusals) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    // nullopt demands that the reply has no Allow header at all; it doesn't mean that the header
    // goes unchecked.
    std::optional<std::string> allow;
  };
  // A known path with the wrong method is a 405, and a path that differs by a trailing slash or a
  // capital letter is unknown, so a 404. Paths that take GET list HEAD beside it. The two tools
  // paths answer their 405 without an Allow header.
  const Case cases[] = {
      {"GET", "/", 200, std::string(k_greeting), std::nullopt},
      {"GET", "/v1", 200, std::string(k_greeting), std::nullopt},
      {"GET", "/?x=1", 200, std::string(k_greeting), std::nullopt},
      {"GET", "/v1/tovan/tools/mcp", 405, "", std::nullopt},
      {"GET", "/v1/tovan/tools/rpc", 405, "", std::nullopt},
      {"PUT", "/v1/tovan/devices", 405, "", "GET, HEAD"},
      {"DELETE", "/v1", 405, "", "GET, HEAD"},
      {"GET", "/v1/tovan/devices/forget", 405, "", "POST"},
      {"HEAD", "/v1/tovan/pair", 405, "", "POST"},
      {"GET", "/v1/tovan/devices/", 404, "", std::nullopt},
      {"GET", "/V1", 404, "", std::nullopt},
      {"GET", "/no/such/path", 404, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto reply = call(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("Allow"), c.allow);
    // An empty refusal still has to say "Content-Length: 0"; otherwise a caller on a kept-alive
    // connection couldn't tell where the reply ends.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.body.size()));
  }
  const auto greeting = call("GET", "/");
  EXPECT_EQ(greeting.body.size(), 78u);
  EXPECT_EQ(greeting.header("Content-Type"), "text/plain; charset=utf-8");
  // The greeting needs no check of any kind, not even from a relayed caller.
  EXPECT_EQ(call("GET", "/v1", {{"x-tovan-bridge-client", "phone"}, {"Origin", "http://example.test"}}).status, 200);
}

TEST_F(Routes, HeadAnswersTheHeadersWithoutABody) {
  const auto reply = call("HEAD", "/");
  EXPECT_EQ(reply.status, 200);
  // The length is that of the body a GET would have brought, although none follows.
  EXPECT_EQ(reply.header("Content-Length"), "78");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, "");
  const auto guarded = call("HEAD", "/v1/tovan/devices", with_code());
  EXPECT_EQ(guarded.status, 200);
  EXPECT_EQ(guarded.body, "");
}

TEST_F(Routes, KeepAliveServesSeveralRequestsOnOneConnection) {
  LoopbackConnection conn(port_);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // All three requests go out in one write, before any answer is read. The server has to keep what
  // it has read beyond the first request and answer in order.
  ASSERT_TRUE(conn.send(get + get + "GET /v1/tovan/devices/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Only the third request gives a 404, so once it shows up both greetings have been received.
  ASSERT_TRUE(conn.read_until("404 Not Found"));
  EXPECT_EQ(conn.received().find("HTTP/1.1 200 OK"), 0u);
  size_t greetings = 0;
  for (auto at = conn.received().find(k_greeting); at != std::string::npos;
       at = conn.received().find(k_greeting, at + 1))
    ++greetings;
  EXPECT_EQ(greetings, 2u);
}

TEST_F(Routes, BodiesAreRefusedInPlainTextBeforeTheAccessCheck) {
  struct Case {
    std::string name;
    std::string path;
    Headers headers;
    std::string body;
    int status;
  };
  // With the secret beside it, the client's name makes the throttle count this caller as
  // relay:phone, the key read at the end of the test.
  const Headers relayed = {{"x-tovan-bridge-client", "phone"}, {"x-tovan-local", local_call_secret()}};
  // Takes the first list by value, so the shared relayed headers stay as they are for the other
  // cases.
  auto plus = [](Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The content type is judged first, so even an empty body or a missing code gives 415. The cases
  // with unreadable JSON carry the code, because without it the answer would be about the code.
  // The last case passes every check and reaches the handler, which knows no device called
  // "nobody".
  const Case cases[] = {
      {"no content type, no code", "/v1/tovan/pair", relayed, R"({"code":"1"})", 415},
      {"no content type", "/v1/tovan/devices/forget", with_code(relayed), R"({"id":"x"})", 415},
      {"text content type", "/v1/tovan/pair", plus(relayed, {{"Content-Type", "text/plain"}}), "{}", 415},
      {"no body at all", "/v1/tovan/pair", relayed, "", 415},
      {"bad JSON", "/v1/tovan/pair", with_code(plus(relayed, {{"Content-Type", "application/json"}})), "{\"code\":",
       400},
      {"empty JSON body", "/v1/tovan/devices/forget", with_code(plus(relayed, {{"Content-Type", "application/json"}})),
       "", 400},
      {"JSON with a charset", "/v1/tovan/devices/forget",
       with_code(plus(relayed, {{"Content-Type", "application/json; charset=utf-8"}})), R"({"id":"nobody"})", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call("POST", c.path, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    // The 404 is the handler's own answer, so the plain-text rule for refused bodies doesn't apply
    // to it.
    if (c.status != 404) {
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(reply.body.empty());
    }
  }
  // None of these counted as a failed sign-in.
  EXPECT_EQ(throttle_failures("relay:phone"), 0u);
}

TEST_F(Routes, LargeBodies) {
  const Headers json = {{"Content-Type", "application/json"}};
  // Over 64 MiB by its declared length: refused before a byte of it is read.
  auto reply = call("POST", "/v1/tovan/devices/forget",
                    with_code({{"Content-Type", "application/json"}, {"Content-Length", "67108865"}}));
  // 67108865 is 64 × 1024 × 1024 + 1, one byte over. The call passes no body, so getting an answer
  // shows that the server doesn't wait for one.
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  // Over 1 MiB from a caller without the access code: the guard's 401, unread.
  reply = call("POST", "/v1/tovan/devices/forget", {{"Content-Type", "application/json"}, {"Content-Length", "2000000"}});
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body,
            R"({"error":{"message":"My Devices: wrong access code. Copy it from Tovan Desktop into the phone's Tovan Desktop settings.","type":"tovan_desktop"}})");
  // Pairing words its refusal differently and names no section, but goes by the same order: the
  // code before the body.
  reply = call("POST", "/v1/tovan/pair", {{"Content-Type", "application/json"}, {"Content-Length", "2000000"}});
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, R"({"error":{"message":"Wrong access code.","type":"tovan_desktop"}})");

  // Without a length: read up to the limit, then refused.
  auto chunked = [&](const Headers& headers, size_t megabytes) {
    LoopbackConnection conn(port_);
    std::string head = "POST /v1/tovan/devices/forget HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    conn.send(head + "\r\n");
    const std::string mib(1024 * 1024, ' ');
    // The size line is in hexadecimal: 1048576 bytes become "100000".
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", mib.size(), mib);
    for (size_t i = 0; i < megabytes; ++i)
      if (!conn.send(chunk)) break;  // the server may have answered and closed
    conn.send("0\r\n\r\n");
    // The end of the head is enough, as only the status line is compared.
    conn.read_until("\r\n\r\n");
    return conn.received();
  };
  // rfind with position 0 matches only at the very start, so this means "begins with". 65 chunks
  // go one MiB past the limit of 64.
  EXPECT_EQ(chunked(with_code(json), 65).rfind("HTTP/1.1 413 ", 0), 0u);
  // 3 MiB would be fine for a caller with the code. Without it, the limit is 1 MiB, and going over
  // gives the 401 and not a 413.
  EXPECT_EQ(chunked(json, 3).rfind("HTTP/1.1 401 ", 0), 0u);

  // However small the body, a caller without the code hears only of its code.
  const std::string almost(1000 * 1000, ' ');
  reply = call("POST", "/v1/tovan/devices/forget", json, almost + "{\"id\":");
  EXPECT_EQ(reply.status, 401);
  // With the code, a large body is read and handled.
  reply = call("POST", "/v1/tovan/devices/forget", with_code(json), "{\"id\":\"nobody\"}" + std::string(3'000'000, ' '));
  EXPECT_EQ(reply.status, 404);
}

TEST_F(Routes, BadRequestHeadsAreRefused) {
  EXPECT_EQ(send_http(port_, "NOT A REQUEST\r\n\r\n").status, 400);
  const std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  // The one header alone is 71,680 bytes. 431 is the status for header fields that are too large.
  EXPECT_EQ(send_http(port_, huge).status, 431);
  // The server goes on answering.
  EXPECT_EQ(call("GET", "/").status, 200);
}

}  // namespace
}  // namespace tovan::test
