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

// What the piece-wise reader saw, for the test to wait on.
std::atomic<uint64_t> g_piece_bytes{0};
std::atomic<size_t> g_piece_count{0};

// Reads its body piece by piece with a 1 MiB limit and answers how it went:
// the bytes, a sum of them, and whether every piece stayed small.
Task<Response> pieces(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  g_piece_bytes = 0;
  g_piece_count = 0;
  size_t count = 0, largest = 0;
  uint64_t sum = 0;
  std::string piece;
  for (;;) {
    const BodyRead read = co_await req->next_body_piece(1024 * 1024, piece);
    if (read == BodyRead::too_large) co_return text_response(413, "too large");
    if (read == BodyRead::failed) co_return text_response(400, "failed");
    if (piece.empty()) break;
    g_piece_count = ++count;
    largest = std::max(largest, piece.size());
    for (unsigned char ch : piece) sum += ch;
    g_piece_bytes += piece.size();
  }
  co_return text_response(200, fmt::format("{} {} {}", g_piece_bytes.load(), sum, largest <= 300 * 1024 ? "small" : "large"));
}

std::vector<Route> routes() {
  using enum Access;
  return {
      {"GET", "/hello", open, "", hello},
      {"POST", "/echo", open, "", echo, Input::json},
      {"GET", "/watched", open, "", watched},
      {"GET", "/wait-gone", open, "", wait_gone},
      {"POST", "/pieces", open, "", pieces},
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

// The connection's one timer wakes at the soonest deadline set so far: a
// sooner one set later (a short body deadline after a long head deadline)
// still ends the read on time.
TEST_F(MemoryConnectionTest, ASoonerDeadlineSetLaterStillApplies) {
  timings_.set("server_first_head_deadline", 60'000);
  timings_.set("server_head_deadline", 60'000);
  timings_.set("server_body_deadline", 100);
  timings_.set("server_body_per_64k", 0);
  auto caller = connect();
  // Two of the ten bytes announced, and the caller never sends the rest.
  caller->send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n[1");
  ASSERT_TRUE(caller->wait_ended());
  EXPECT_EQ(caller->received(),
            "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 35\r\n"
            "connection: close\r\n\r\nThe request body could not be read.");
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

TEST_F(MemoryConnectionTest, ABodyReadPieceByPieceComesAsItArrives) {
  auto post = [](std::string_view framing) {
    return fmt::format("POST /pieces HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", framing);
  };
  auto reply = [](std::string_view body, bool close = false) {
    return fmt::format("HTTP/1.1 {}\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: {}\r\n{}\r\n{}",
                       body == "too large" ? "413 Payload Too Large" : body == "failed" ? "400 Bad Request" : "200 OK",
                       body.size(), close ? "connection: close\r\n" : "", body);
  };
  std::string big;
  uint64_t big_sum = 0;
  for (size_t i = 0; i < 700 * 1024; ++i) {
    big += static_cast<char>(i * 7 % 251);
    big_sum += static_cast<unsigned char>(big.back());
  }
  struct Case {
    std::string_view what;
    std::string input;
    std::string replies;
  };
  const std::vector<Case> cases = {
      {"no body", post("Content-Length: 0\r\n"), reply("0 0 small")},
      {"a sized body in pieces, then the next request",
       post(fmt::format("Content-Length: {}\r\n", big.size())) + big + get("/hello"),
       reply(fmt::format("{} {} small", big.size(), big_sum)) +
           "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 20\r\n\r\n"
           "hello from 127.0.0.1"},
      {"a chunked body", post("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       reply(fmt::format("5 {} small", 'a' + 'b' + 'c' + 'd' + 'e'))},
      {"a declared length over the limit", post("Content-Length: 1048577\r\n") + "x", reply("too large", true)},
      {"a chunked body over the limit",
       post("Transfer-Encoding: chunked\r\n") + fmt::format("100001\r\n{}\r\n0\r\n\r\n", std::string(0x100001, 'x')),
       reply("too large", true)},
      {"a body cut short", post("Content-Length: 10\r\n") + "abc", reply("failed", true)},
  };
  for (const auto& c : cases) {
    auto caller = connect();
    caller->send(c.input);
    caller->end_input();
    ASSERT_TRUE(caller->wait_ended()) << c.what;
    EXPECT_EQ(caller->received(), c.replies) << c.what;
    if (c.replies.find("small") != std::string::npos && c.input.size() > big.size()) {
      EXPECT_GE(g_piece_count.load(), 3u) << c.what;
    }
  }

  // The first piece reaches the handler before the rest of the body is sent.
  auto caller = connect();
  caller->send(post("Content-Length: 300000\r\n") + std::string(200000, 'a'));
  ASSERT_TRUE(wait_until([] { return g_piece_bytes.load() > 0; }));
  caller->send(std::string(100000, 'b'));
  ASSERT_TRUE(caller->wait_received(size_t{1}));
  EXPECT_EQ(caller->received(), reply(fmt::format("300000 {} small", 200000 * 'a' + 100000 * 'b')));
}

}  // namespace
}  // namespace tovan::test
