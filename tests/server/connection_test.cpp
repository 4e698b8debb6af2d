// Whole HTTP/1.1 connections of the phone API server, driven through an
// in-memory stream: the bytes a caller sends in, the bytes of the replies out.
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include "core/runtime.h"
#include "server/fixture.h"
#include "server/http1.h"
#include "support/memory_caller.h"

namespace tovan::test {
namespace {

using Executor = asio::any_io_executor;

Task<Response> hello(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  co_return text_response(200, fmt::format("hello from {}", req->peer_ip));
}

Task<Response> echo(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  co_return json_response(200, req->json);
}

// Watches for the caller to leave, then answers while still watching: the
// watch's read is cancelled and the connection goes on.
Task<Response> watched(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  auto gone = req->caller_gone();
  co_await sleep_ms(20);
  co_return text_response(200, gone->fired() ? "gone" : "still there");
}

Task<Response> wait_gone(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  auto gone = req->caller_gone();
  for (int i = 0; i < 1000 && !gone->fired(); ++i) co_await sleep_ms(10);
  co_return text_response(200, gone->fired() ? "gone" : "still there");
}

std::vector<Route> routes() {
  using enum Access;
  return {
      {"GET", "/hello", open, "", hello},
      {"POST", "/echo", open, "", echo, Input::json},
      {"GET", "/watched", open, "", watched},
      {"GET", "/wait-gone", open, "", wait_gone},
  };
}

class MemoryConnectionTest : public ServerTest {
 protected:
  ScopedTimings timings_;
  // A caller of a fresh connection, on a strand of the run time as a TCP connection would be.
  std::unique_ptr<MemoryCaller<Executor>> connect() {
    auto router = std::make_shared<const Router>(state_, routes());
    return std::make_unique<MemoryCaller<Executor>>(
        asio::make_strand(io()), [router](platform::MemoryStream<Executor> stream, std::function<void()> on_end) {
          serve_in_memory(router, std::move(stream), "127.0.0.1", 50123, std::move(on_end));
        });
  }
};

std::string get(std::string_view path, std::string_view more_headers = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", path, more_headers);
}

TEST_F(MemoryConnectionTest, RequestsInRepliesOut) {
  const std::string json_post =
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  const std::string chunked_post =
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n";
  struct Case {
    std::string_view what;
    std::string input;
    std::string reply;  // everything the caller receives
  };
  const std::vector<Case> cases = {
      {"one request, then the caller is done", get("/hello"),
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 20\r\n\r\n"
       "hello from 127.0.0.1"},
      {"asked to close", get("/hello", "Connection: close\r\n"),
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 20\r\nconnection: close\r\n\r\n"
       "hello from 127.0.0.1"},
      {"HTTP/1.0 closes by default", "GET /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 20\r\nconnection: close\r\n\r\n"
       "hello from 127.0.0.1"},
      {"HEAD has the length but no body", "HEAD /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 20\r\n\r\n"},
      {"two requests back to back", get("/hello") + json_post,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 20\r\n\r\nhello from 127.0.0.1"
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 7\r\n\r\n{\"a\":1}"},
      {"a chunked body", chunked_post,
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 5\r\n\r\n[1,2]"},
      {"an unknown path", get("/nowhere"), "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n"},
      {"a body larger than any route takes",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 67108865\r\n\r\n{",
       "HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 39\r\n"
       "connection: close\r\n\r\nThe request body is larger than 64 MiB."},
      {"a head larger than 64 KiB",
       get("/hello", fmt::format("X-Filler: {}\r\n", std::string(k_request_head_limit, 'x'))),
       "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"a body cut short", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n[1",
       "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 35\r\nconnection: close\r\n\r\n"
       "The request body could not be read."},
  };
  for (const auto& c : cases) {
    auto caller = connect();
    caller->send(c.input);
    caller->end_input();
    ASSERT_TRUE(caller->wait_ended()) << c.what;
    EXPECT_EQ(caller->received(), c.reply) << c.what;
  }
}

TEST_F(MemoryConnectionTest, AHeadThatComesTooSlowlyEndsTheConnectionUnanswered) {
  timings_.set("server_head_deadline", 200);
  auto caller = connect();
  // A start, but the whole head must be in within the deadline.
  caller->send("GET /hel");
  ASSERT_TRUE(caller->wait_ended());
  EXPECT_EQ(caller->received(), "");

  // The same deadline covers the wait for a kept-alive connection's next request.
  auto idle = connect();
  idle->send(get("/hello"));
  ASSERT_TRUE(idle->wait_ended());
  EXPECT_EQ(MemoryCaller<Executor>::count_replies(idle->received()), 1u);
}

TEST_F(MemoryConnectionTest, WatchingForTheCallerLeavesTheConnectionUsable) {
  const std::string still_there =
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 11\r\n\r\nstill there";
  const std::string hello_reply =
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 20\r\n\r\nhello from 127.0.0.1";
  auto caller = connect();
  // The second request is in while the first one's watch reads the connection.
  caller->send(get("/watched") + get("/hello"));
  ASSERT_TRUE(caller->wait_received(size_t{2}));
  // Bytes that reach a read the watch gave up are not lost.
  caller->send(get("/hello"));
  ASSERT_TRUE(caller->wait_received(size_t{3}));
  caller->end_input();
  ASSERT_TRUE(caller->wait_ended());
  EXPECT_EQ(caller->received(), still_there + hello_reply + hello_reply);

  // A caller that leaves while watched is seen to go; its reply ends the connection.
  auto leaving = connect();
  leaving->send(get("/wait-gone"));
  leaving->end_input();
  ASSERT_TRUE(leaving->wait_ended());
  EXPECT_EQ(leaving->received(),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 4\r\nconnection: close\r\n\r\n"
            "gone");
}

}  // namespace
}  // namespace tovan::test
