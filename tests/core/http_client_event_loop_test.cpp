// Requests run by the run time's event loop answer exactly as the blocking
// client does, end when cancelled, wait while the caller has no room, and keep
// many transfers apart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "core/connection_threads.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "support/fake_downloads.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/wait.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

const HttpClientConfig k_loop_client{};

// One request on the event loop, seen from the caller's side.
class AsyncRun {
 public:
  explicit AsyncRun(HttpRequest request, std::function<bool()> room = {}) {
    start_runtime();
    HttpAsyncHandlers handlers;
    handlers.stream.on_head = [this](int status, const HttpHeaders& headers) {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      head_status_ = status;
      headers_ = headers;
      return true;
    };
    handlers.stream.on_chunk = [this](std::string_view piece) {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      body_.append(piece);
      return true;
    };
    handlers.room = std::move(room);
    handlers.on_end = [this](HttpResult<HttpResponse> result) {
      std::lock_guard lock(mutex_);
      if (result_) ADD_FAILURE() << "ended twice";
      threads_.insert(std::this_thread::get_id());
      result_ = std::move(result);
      ended_.notify_all();
    };
    handle_ = http_stream_async(k_loop_client, std::move(request), std::move(handlers));
  }
  // Waits for the end (generously: the machine may be busy).
  HttpResult<HttpResponse> result() {
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, 60s, [&] { return result_.has_value(); }))
      return std::unexpected(HttpError{"(never ended)", 0, false});
    return *result_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  std::string body() {
    std::lock_guard lock(mutex_);
    return body_;
  }
  int head_status() {
    std::lock_guard lock(mutex_);
    return head_status_;
  }
  std::optional<std::string> header(std::string_view name) {
    std::lock_guard lock(mutex_);
    return find_header(headers_, name);
  }
  const std::shared_ptr<HttpAsyncTransfer>& handle() const { return handle_; }
  // The threads its handlers ran on.
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int head_status_ = 0;
  HttpHeaders headers_;
  std::string body_;
  std::optional<HttpResult<HttpResponse>> result_;
  std::shared_ptr<HttpAsyncTransfer> handle_;
  std::set<std::thread::id> threads_;
};

HttpRequest loop_get(std::string url, std::optional<int64_t> timeout_ms = std::nullopt) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout_ms = timeout_ms;
  return request;
}

TEST(HttpClientEventLoop, AnswersAndFailuresAreTheBlockingClientsOwn) {
  FakeHttpServer server([](const FakeRequest& r, FakeReply& reply) {
    if (r.path == "/echo")
      return reply.send(201, "{\"got\":" + r.body + "}", {{"Content-Type", "application/json"}, {"X-Reply", "yes"}});
    if (r.path == "/missing") return reply.send(404, "no such thing");
    if (r.path == "/moved") return reply.send(302, "", {{"Location", "/echo"}});
    if (r.path == "/away") return reply.send(302, "", {{"Location", "http://relay.tovan.invalid/next"}});
    if (r.path == "/cut") {
      reply.send_head(200, {}, 1000);
      reply.write("only a little");
      return;
    }
    if (r.path == "/slow-body") {
      reply.send_head(200, {}, 100);
      reply.write("part");
    }
    if (r.path == "/chunked") {
      reply.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: chunks\r\n\r\n"
                  "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
      return;
    }
    if (r.path == "/interim") {
      reply.write("HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 203 Fine\r\nContent-Length: 4\r\n\r\nlate");
      return;
    }
    if (r.path == "/until-close") {
      reply.send_head(200, {{"Content-Type", "text/plain"}});
      reply.write("all of it, then the end");
      return;
    }
    if (r.path == "/nothing") return;  // the connection closes unanswered
    reply.wait_for_client_close(10s);
  });
  const int dead = test::free_tcp_port();
  struct Case {
    const char* name;
    HttpRequest request;
  };
  HttpRequest posted = loop_get(server.base_url() + "/echo?x=1");
  posted.method = "POST";
  posted.body = "[1,2]";
  posted.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
  HttpRequest moved = posted;
  moved.url = server.base_url() + "/moved";
  HttpRequest bad_header = loop_get(server.base_url() + "/echo");
  bad_header.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  HttpRequest head = loop_get(server.base_url() + "/echo");
  head.method = "HEAD";
  HttpRequest deleted = posted;
  deleted.method = "DELETE";
  deleted.url = server.base_url() + "/echo?x=2";
  const std::vector<Case> cases = {
      {"post", posted},
      {"another status", loop_get(server.base_url() + "/missing")},
      {"redirect, POST becomes GET", moved},
      {"redirect to a reserved host", loop_get(server.base_url() + "/away")},
      {"refused", loop_get(fmt::format("http://user:hunter2@127.0.0.1:{}/p?key=SECRET123", dead))},
      {"not a web address", loop_get("ftp://127.0.0.1/x")},
      {"bad header", bad_header},
      {"cut short", loop_get(server.base_url() + "/cut")},
      {"silent past the limit", loop_get(server.base_url() + "/head", 300)},
      {"body slower than the limit", loop_get(server.base_url() + "/slow-body", 300)},
      {"chunked", loop_get(server.base_url() + "/chunked")},
      {"an interim answer first", loop_get(server.base_url() + "/interim")},
      {"a body that ends with the connection", loop_get(server.base_url() + "/until-close")},
      {"closed unanswered", loop_get(server.base_url() + "/nothing")},
      {"head", head},
      {"another method with a body", deleted},
      {"localhost", loop_get(fmt::format("http://LocalHost:{}/echo", server.port()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string blocking_body;
    int blocking_head = 0;
    HttpStreamHandlers handlers;
    handlers.on_head = [&](int status, const HttpHeaders&) {
      blocking_head = status;
      return true;
    };
    handlers.on_chunk = [&](std::string_view piece) {
      blocking_body.append(piece);
      return true;
    };
    const auto blocking = http_stream(k_loop_client, c.request, handlers);
    AsyncRun run(c.request);
    const auto looped = run.result();
    ASSERT_EQ(looped.has_value(), blocking.has_value()) << (looped ? std::string() : looped.error().message);
    EXPECT_EQ(run.head_status(), blocking_head);
    EXPECT_EQ(run.body(), blocking_body);
    if (blocking) {
      EXPECT_EQ(looped->status, blocking->status);
      EXPECT_EQ(looped->headers, blocking->headers);
    } else {
      EXPECT_EQ(looped.error().message, blocking.error().message);
      EXPECT_EQ(looped.error().status, blocking.error().status);
      EXPECT_EQ(looped.error().cancelled, blocking.error().cancelled);
    }
  }
  // What the service saw of the posted request.
  const auto seen = server.requests();
  const auto echo = std::find_if(seen.rbegin(), seen.rend(), [](const auto& r) { return r.target == "/echo?x=1"; });
  ASSERT_NE(echo, seen.rend());
  EXPECT_EQ(echo->method, "POST");
  EXPECT_EQ(echo->body, "[1,2]");
  EXPECT_EQ(echo->header("x-empty"), "");
  EXPECT_FALSE(echo->header("expect"));
}

TEST(HttpClientEventLoop, CancelEndsATransferThatWaitsForData) {
  std::atomic<bool> client_left{false};
  FakeHttpServer server([&](const FakeRequest&, FakeReply& reply) {
    reply.send_head(200, {{"Content-Type", "text/event-stream"}});
    reply.write("data: 1\n\n");
    client_left = reply.wait_for_client_close(20s);
  });
  HttpRequest request = loop_get(server.base_url());
  request.cancel = std::make_shared<HttpCancel>();
  AsyncRun run(request);
  ASSERT_TRUE(test::wait_until([&] { return run.body() == "data: 1\n\n"; }, 20s));
  EXPECT_FALSE(run.ended());
  request.cancel->cancel();
  const auto result = run.result();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_EQ(result.error().message, "The request was cancelled.");
  EXPECT_EQ(result.error().status, 200);
  EXPECT_TRUE(test::wait_until([&] { return client_left.load(); }, 20s));

  // A token cancelled already: the request never starts.
  const auto before = server.requests().size();
  AsyncRun never(request);
  EXPECT_TRUE(never.result().error().cancelled);
  EXPECT_EQ(server.requests().size(), before);
}

// The event loop keeps one timer for every transfer: a short time-out ends
// its transfer on time whether it starts before or after one that may wait
// for minutes, and the long one goes on meanwhile.
TEST(HttpClientEventLoop, AShortTimeOutBesideALongOneEndsOnItsOwn) {
  FakeHttpServer server([](const FakeRequest&, FakeReply& reply) { reply.wait_for_client_close(60s); });
  constexpr int64_t k_long_ms = 600'000;  // far beyond any wait below
  const struct {
    const char* name;
    bool short_first;
  } cases[] = {{"short after long", false}, {"short before long", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest long_request = loop_get(server.base_url() + "/long", k_long_ms);
    long_request.cancel = std::make_shared<HttpCancel>();
    std::unique_ptr<AsyncRun> long_run, short_run;
    if (!c.short_first) long_run = std::make_unique<AsyncRun>(long_request);
    short_run = std::make_unique<AsyncRun>(loop_get(server.base_url() + "/short", 300));
    if (c.short_first) long_run = std::make_unique<AsyncRun>(long_request);
    const auto ended = short_run->result();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "127.0.0.1 took too long to answer.");
    EXPECT_FALSE(long_run->ended());
    long_request.cancel->cancel();
    EXPECT_TRUE(long_run->result().error().cancelled);
  }
}

TEST(HttpClientEventLoop, WithoutRoomTheServiceIsReadNoFurtherUntilResumed) {
  std::string big(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  FakeHttpServer server([&](const FakeRequest&, FakeReply& reply) {
    reply.send_head(200, {{"Content-Type", "application/octet-stream"}}, big.size());
    reply.write(big);
  });
  constexpr size_t k_room = 64 * 1024;
  std::atomic<bool> unbounded{false};
  AsyncRun* running = nullptr;
  AsyncRun run(loop_get(server.base_url()), [&] { return unbounded.load() || running->body().size() < k_room; });
  running = &run;
  ASSERT_TRUE(test::wait_until([&] { return run.body().size() >= k_room; }, 20s));
  // Held: it neither ends nor takes more than one more read.
  EXPECT_FALSE(test::wait_until([&] { return run.ended(); }, 300ms));
  EXPECT_LT(run.body().size(), k_room + 64 * 1024);
  unbounded = true;
  http_resume(run.handle());
  const auto result = run.result();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(run.body() == big);
}

TEST(HttpClientEventLoop, ManyTransfersAtOnceEachGetTheirOwnAnswer) {
  FakeHttpServer server([](const FakeRequest& r, FakeReply& reply) {
    const std::string text(static_cast<size_t>(1000 + r.body.size() * 100), r.body.back());
    reply.send(200, r.path + ":" + text);
  });
  constexpr int k_transfers = 24;
  std::vector<std::unique_ptr<AsyncRun>> runs;
  for (int i = 0; i < k_transfers; ++i) {
    HttpRequest request = loop_get(fmt::format("{}/t{}", server.base_url(), i));
    request.method = "POST";
    request.body = std::string(static_cast<size_t>(i + 1), static_cast<char>('a' + i % 26));
    runs.push_back(std::make_unique<AsyncRun>(request));
  }
  for (int i = 0; i < k_transfers; ++i) {
    const auto result = runs[i]->result();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(runs[i]->body(), fmt::format("/t{}:", i) + std::string(static_cast<size_t>(1000 + (i + 1) * 100),
                                                                     static_cast<char>('a' + i % 26)));
  }

  // One after another, they keep to one connection.
  FakeHttpServer quiet;
  quiet.on("GET", "/ping", test::FakeAnswer{.pieces = {{0, "pong"}}});
  for (int i = 0; i < 5; ++i) {
    AsyncRun run(loop_get(quiet.base_url() + "/ping"));
    ASSERT_TRUE(run.result());
    EXPECT_EQ(run.body(), "pong");
  }
  EXPECT_EQ(quiet.connections(), 1u);
}

// A connection's handler that calls a service keeps the whole transfer on its
// own thread: nothing is handed to another thread and back.
TEST(HttpClientEventLoop, ATransferStartedOnAConnectionsThreadRunsThereWhole) {
  start_runtime();
  FakeHttpServer server;
  server.on("GET", "/pieces", test::FakeAnswer{.pieces = {{0, "one "}, {20, "two "}, {20, "three"}}});
  // Two at once, each started on the next connection context in turn: each
  // stays on the thread that started it.
  std::vector<std::unique_ptr<AsyncRun>> runs(2);
  std::vector<std::thread::id> starters(2);
  std::atomic<int> kept_here{0};  // a connection handed on from a connection thread stays there
  for (size_t i = 0; i < runs.size(); ++i) {
    std::promise<void> started;
    boost::asio::post(connection_context(), [&, i] {
      starters[i] = std::this_thread::get_id();
      if (&connection_context() == this_threads_connection_context()) ++kept_here;
      runs[i] = std::make_unique<AsyncRun>(loop_get(server.base_url() + "/pieces"));
      started.set_value();
    });
    ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto result = runs[i]->result();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(runs[i]->body(), "one two three");
    EXPECT_EQ(runs[i]->threads(), std::set<std::thread::id>{starters[i]});
  }
  EXPECT_EQ(kept_here, 2);
}

// Each connection thread keeps connections of its own; the names libcurl
// looked up are known to all: a service over https that one thread reached is
// reached from another, and from the blocking client, with no new lookup.
TEST(HttpClientEventLoop, ANameLookedUpOnOneThreadIsKnownOnTheOthers) {
  start_runtime();
  test::LoopbackCa ca;
  set_http_ca_file_for_tests(ca.ca_file());
  FakeHttpServer server(ca.options());
  server.on("GET", "/hello", test::FakeAnswer{.pieces = {{0, "hello"}}});
  const auto run_on_next_connection_thread = [](std::string url) {
    std::unique_ptr<AsyncRun> run;
    std::promise<void> started;
    boost::asio::post(connection_context(), [&] {
      run = std::make_unique<AsyncRun>(loop_get(url));
      started.set_value();
    });
    if (started.get_future().wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "never started";
    return run;
  };
  const auto url = server.base_url() + "/hello";
  auto first = run_on_next_connection_thread(url);
  ASSERT_TRUE(first->result()) << first->result().error().message;

  // From here on every lookup fails at once.
  fail_http_lookups_for_tests(true);
  auto other = run_on_next_connection_thread(url);
  const auto other_result = other->result();
  auto blocking = http_get(k_loop_client, url);
  // A name nobody looked up before still needs a lookup (the hook works).
  auto unknown = run_on_next_connection_thread(
      fmt::format("https://127.0.0.2:{}/hello", test::free_tcp_port()));
  const auto unknown_result = unknown->result();
  fail_http_lookups_for_tests(false);
  set_http_ca_file_for_tests(std::nullopt);

  ASSERT_TRUE(other_result) << other_result.error().message;
  EXPECT_EQ(other->body(), "hello");
  EXPECT_NE(other->threads(), first->threads());  // not the first one's kept connection
  ASSERT_TRUE(blocking) << blocking.error().message;
  EXPECT_EQ(blocking->body, "hello");
  ASSERT_FALSE(unknown_result);
  EXPECT_EQ(unknown_result.error().message, "Couldn't find the server 127.0.0.2.");
}

// A service may end a kept connection just as the next request arrives on
// it: the request goes again on a new connection, and the caller sees only
// the answer.
TEST(HttpClientEventLoop, ARequestOnAConnectionTheServiceEndedGoesAgainOnANewOne) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::atomic<int> connections{0};
  // The first connection answers its first request and ends at its second,
  // unanswered; the next answers one and ends.
  std::thread service([&] {
    for (int i = 0; i < 2; ++i) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      ++connections;
      std::string got;
      char buffer[4096];
      for (int requests = 0;;) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
        if (got.find("\r\n\r\n") == std::string::npos) continue;
        got.clear();
        if (++requests == 2) break;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (i == 1) break;  // the last connection ends at once
      }
      ::close(fd);
    }
  });
  const auto url = fmt::format("http://127.0.0.1:{}/kept", ntohs(address.sin_port));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    AsyncRun run(loop_get(url));
    const auto result = run.result();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(run.body(), "ok");
  }
  EXPECT_EQ(connections, 2);
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  service.join();
}

// A whole answer over plain http asked for by an ordinary thread comes
// through the event loop and its kept connections; a thread of the run time
// that asks (it must not wait for its own loop) still gets its answer.
TEST(HttpClientEventLoop, WholeAnswersOverPlainHttpComeThroughTheLoop) {
  start_runtime();
  FakeHttpServer quiet;
  quiet.on("GET", "/ping", test::FakeAnswer{.pieces = {{0, "pong"}}});
  for (int i = 0; i < 3; ++i) {
    const auto blocking = http_get(k_loop_client, quiet.base_url() + "/ping");
    ASSERT_TRUE(blocking) << blocking.error().message;
    EXPECT_EQ(blocking->body, "pong");
  }
  AsyncRun looped(loop_get(quiet.base_url() + "/ping"));
  ASSERT_TRUE(looped.result());
  EXPECT_EQ(quiet.connections(), 1u);

  std::promise<std::string> on_connection_thread;
  boost::asio::post(connection_context(), [&] {
    const auto answer = http_get(k_loop_client, quiet.base_url() + "/ping");
    on_connection_thread.set_value(answer ? answer->body : answer.error().message);
  });
  auto answered = on_connection_thread.get_future();
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answered.get(), "pong");
}

TEST(HttpClientEventLoop, RequestsThatMayBlockAreLeftToThePool) {
  HttpRequest plain = loop_get("http://127.0.0.1:1/");
  EXPECT_TRUE(http_runs_on_event_loop(plain));
  HttpRequest pinned = plain;
  pinned.connect_address = "127.0.0.1";
  EXPECT_FALSE(http_runs_on_event_loop(pinned));
  HttpRequest read_on_demand = plain;
  read_on_demand.body_source = [] { return std::expected<std::string, std::string>(std::string()); };
  EXPECT_FALSE(http_runs_on_event_loop(read_on_demand));
  AsyncRun refused(pinned);
  EXPECT_FALSE(refused.result());
}

}  // namespace
}  // namespace tovan
