// The router's access classes, input shapes, streamed replies, the caller-gone
// signal and the draining stop, on a listener serving a table of test routes.
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/async.h"
#include "core/connection_threads.h"
#include "server/fixture.h"
#include "server/guard.h"
#include "server/http1.h"
#include "support/netns.h"

namespace tovan::test {
namespace {

// Stays at -1 until /wait-gone's handler has finished waiting, then holds 1 if the caller's
// leaving was signalled and 0 if the wait ran out. It is atomic because the handler writes it on a
// server thread while the test polls it.
std::atomic<int> g_gone_seen{-1};
// Set once the handler holds its signal. The test closes its socket only after seeing this, so the
// leaving can't come before anyone is listening for it.
std::atomic<bool> g_gone_waiting{false};
// Tells the stop test that /slow's handler is really under way. Without it, stop() could run
// before the request had been read.
std::atomic<bool> g_slow_started{false};

Task<Response> ok(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  co_return text_response(200, "ok " + req->method);
}

Task<Response> echo_id(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  co_return text_response(200, req->json["id"].get<std::string>());
}

// A returned text refuses the body and nullopt lets it through. echo_id reads the id as a string
// without checking, so it depends on this running first: {"id":7} has to end here with a 422.
std::optional<std::string> needs_id(const Json& body) {
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) return "an object with a text id";
  return std::nullopt;
}

// Gives one piece per call and moves the shared counter on; nullopt ends the stream. The counter
// is taken by value as a shared_ptr, so it outlives the sleep whatever happens to the caller's
// copy. The second piece is empty on purpose: in chunked coding a chunk of size zero ends the
// body, so the server has to leave such a piece out.
Task<std::optional<std::string>> next_piece(std::shared_ptr<int> n) {
  co_await sleep_ms(5);
  static const char* pieces[] = {"one", "", "two", "three"};
  // Checked before the array is read. The counter stops at 4, one past the last index, so further
  // calls also get nullopt.
  if (*n >= 4) co_return std::nullopt;
  co_return std::string(pieces[(*n)++]);
}

Task<Response> streamed(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  Response res;
  res.headers.push_back({"content-type", "text/event-stream"});
  auto n = std::make_shared<int>(0);
  // The lambda is a plain function and next_piece is the coroutine. The pointer is copied into the
  // coroutine's own frame, so a piece under way doesn't depend on the lambda's capture.
  res.stream = [n] { return next_piece(n); };
  co_return res;
}

// "onetwothree", announced as ?length= bytes long.
Task<Response> sized(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  Response res;
  auto n = std::make_shared<int>(0);
  res.stream = [n] { return next_piece(n); };
  // The default of 11 is the true total, 3 + 0 + 3 + 5. Any other number makes an announcement
  // that the pieces don't keep, which is what the test of broken lengths needs.
  res.stream_length = std::stoull(query_value(*req, "length").value_or("11"));
  co_return res;
}

// Polls instead of awaiting the signal, so that a signal that never comes ends the handler with a
// 0 to report, rather than leaving the request open for good.
Task<Response> wait_for_caller_to_leave(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  auto gone = req->caller_gone();
  g_gone_waiting = true;
  // At most 1000 rounds of 10 ms, so about 10 seconds.
  for (int i = 0; i < 1000 && !gone->fired(); ++i) co_await sleep_ms(10);
  g_gone_seen = gone->fired() ? 1 : 0;
  co_return text_response(200, "late");
}

// The flag is set before the sleep, which leaves the test about 300 ms to stop the listener and
// look around while this request is still open.
Task<Response> slow(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  g_slow_started = true;
  co_await sleep_ms(300);
  co_return text_response(200, "slow done");
}

// Prints what the router took out of the path, so the tests can compare it as text. A request
// without a parsed port would show 0, the same as a real port 0.
Task<Response> port_and_rest(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  co_return text_response(200, fmt::format("{} {} {}", req->method, req->path_port.value_or(0), req->path_rest));
}

// The co_return is never reached, but it makes this function a coroutine. The exception therefore
// travels through the task to whoever awaits it, instead of leaving the call itself.
Task<Response> throws(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  throw std::runtime_error("the disk is gone");
  co_return text_response(200, "");
}

// Where /thread's handler ran, before and after a hop to the blocking pool.
std::mutex g_threads_mutex;
// A set, so that repeated visits by one thread count once and its size is the number of different
// threads. Guarded by g_threads_mutex, as server threads insert while the test clears and reads.
std::set<std::thread::id> g_handler_threads;
// Goes to true at the first visit from a thread without a connection context and stays there until
// the test resets it, so a single stray visit is enough to fail.
std::atomic<bool> g_off_connection_thread{false};

void note_handler_thread() {
  std::lock_guard lock(g_threads_mutex);
  g_handler_threads.insert(std::this_thread::get_id());
  if (!this_threads_connection_context()) g_off_connection_thread = true;
}

// Notes the thread twice per request. The second note is the telling one: it shows where the
// coroutine goes on after the blocking pool has run the empty job, which should be the
// connection's thread again and not the pool's.
Task<Response> thread_noted(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  note_handler_thread();
  auto job = [] {};
  co_await on_blocking_pool(std::move(job));
  note_handler_thread();
  co_return text_response(200, "noted");
}

// The text in the fourth column depends on the access class. For agents_only and loopback_only it
// is the whole refusal message; for guard and loopback_else_guard it is the name put before "wrong
// access code", as in "Pictures: ...". The others leave it empty: guard_caller_address names the
// caller's address instead, and not_loopback has a fixed message. /shape alone also gives an input
// kind and a check of the body.
std::vector<Route> test_routes() {
  using enum Access;
  return {
      {"POST", "/shape", open, "", echo_id, Input::json, needs_id},
      {"POST", "/tools", agents_only, "Only for agents running on this PC.", ok},
      {"POST", "/approvals", loopback_only, "Only for Claude Code running on this PC.", ok},
      {"POST", "/ask", not_loopback, "", ok},
      {"POST", "/image", loopback_else_guard, "Pictures", ok},
      {"POST", "/chat", guard_caller_address, "", ok},
      {"ANY", "/any", open, "", ok},
      {"GET", "/stream", open, "", streamed},
      {"GET", "/sized", open, "", sized},
      {"GET", "/wait-gone", open, "", wait_for_caller_to_leave},
      {"GET", "/slow", open, "", slow},
      {"GET", "/throw", open, "", throws},
      {"GET", "/thread", open, "", thread_noted},
      {"GET", "/tool/1/exact", open, "", ok},
      {"ANY", "/tool/{port}/{*rest}", open, "", port_and_rest},
      {"ANY", "/guarded/{port}/{*rest}", guard, "Tovan Media", port_and_rest},
  };
}

class RouterTest : public ServerTest {
 protected:
  // The base class goes first, because the router is built on its state_.
  void SetUp() override {
    ServerTest::SetUp();
    auto bound = Http1Listener::bind("0.0.0.0", 0);
    ASSERT_TRUE(bound) << bound.error();
    listener_ = *bound;
    port_ = listener_->port();
    // The callback owns a share of the promise, so it can still run if the fixture is already
    // gone. A promise takes one value only, so this relies on the end being reported once. An
    // empty string means it ended without an error.
    listener_->serve(std::make_shared<const Router>(state_, test_routes()),
                     [ended = ended_](std::optional<std::string> error) { ended->set_value(error.value_or("")); });
  }
  // The listener stops before the base class takes down what the handlers were given. The stop
  // test has called stop() already, so a second call has to do no harm.
  void TearDown() override {
    listener_->stop();
    ServerTest::TearDown();
  }
  std::shared_ptr<Http1Listener> listener_;
  std::shared_ptr<std::promise<std::string>> ended_ = std::make_shared<std::promise<std::string>>();
};

// The message repeats the text in test_routes() word for word, since whole bodies are compared. A
// change to one needs the same change to the other.
constexpr std::string_view k_agents_only =
    R"({"error":{"message":"Only for agents running on this PC.","type":"tovan_desktop"}})";
constexpr std::string_view k_approvals_only =
    R"({"error":{"message":"Only for Claude Code running on this PC.","type":"tovan_desktop"}})";
// This wording comes from the router, not from the table, where /ask has an empty text.
constexpr std::string_view k_link_only =
    R"({"error":{"message":"Only another PC on this network can ask to link.","type":"tovan_desktop"}})";

// Each request here comes over loopback, so the headers alone decide. The mere presence of
// x-tovan-bridge-client, even empty, takes away a caller's standing as a local program: /tools
// refuses it and /image falls back to asking for the code. It doesn't make the caller a network
// one, though, so /ask still refuses.
TEST_F(RouterTest, LoopbackClassesFromThisPc) {
  struct Case {
    std::string path;
    Headers headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // Agents' HTTP clients send sec-fetch-mode on every request; only
      // Origin or sec-fetch-site tells a web page.
      {"/tools", {}, 200, "ok POST"},
      {"/tools", {{"sec-fetch-mode", "cors"}}, 200, "ok POST"},
      {"/tools", {{"sec-fetch-mode", "no-cors"}}, 200, "ok POST"},
      {"/tools", {{"x-tovan-bridge-client", "phone"}}, 403, std::string(k_agents_only)},
      {"/tools", {{"x-tovan-bridge-client", ""}}, 403, std::string(k_agents_only)},
      {"/tools", {{"Origin", "http://127.0.0.1:9"}}, 403, std::string(k_agents_only)},
      {"/tools", {{"Origin", "null"}}, 403, std::string(k_agents_only)},
      {"/tools", {{"Sec-Fetch-Site", "same-origin"}}, 403, std::string(k_agents_only)},
      {"/tools", {{"sec-fetch-mode", "cors"}, {"sec-fetch-site", "cross-site"}}, 403, std::string(k_agents_only)},
      // Programs only: any sign of a browser is refused, sec-fetch-mode too.
      {"/approvals", {}, 200, "ok POST"},
      {"/approvals", {{"sec-fetch-mode", "no-cors"}}, 403, std::string(k_approvals_only)},
      {"/approvals", {{"sec-fetch-mode", "cors"}}, 403, std::string(k_approvals_only)},
      {"/approvals", {{"Origin", "http://127.0.0.1:9"}}, 403, std::string(k_approvals_only)},
      {"/approvals", {{"Sec-Fetch-Site", "same-origin"}}, 403, std::string(k_approvals_only)},
      {"/approvals", {{"x-tovan-bridge-client", "phone"}}, 403, std::string(k_approvals_only)},
      {"/ask", {}, 403, std::string(k_link_only)},
      {"/ask", {{"x-tovan-bridge-client", "phone"}}, 403, std::string(k_link_only)},
      {"/image", {}, 200, "ok POST"},
      {"/image", {{"x-tovan-bridge-client", "phone"}}, 401,
       R"({"error":{"message":"Pictures: wrong access code. Copy it from Tovan Desktop into the phone's Tovan Desktop settings.","type":"tovan_desktop"}})"},
      {"/image", with_code({{"x-tovan-bridge-client", "phone"}}), 200, "ok POST"},
      {"/chat", {}, 401,
       R"({"error":{"message":"127.0.0.1: wrong access code. Copy it from Tovan Desktop into the phone's Tovan Desktop settings.","type":"tovan_desktop"}})"},
      {"/chat", with_code(), 200, "ok POST"},
  };
  for (const auto& c : cases) {
    // Many cases share a path, so the trace names the headers too; otherwise a failure wouldn't
    // tell which row it was.
    std::string trace = c.path;
    for (const auto& [name, value] : c.headers) trace += " " + name + ": " + value;
    SCOPED_TRACE(trace);
    const auto reply = call("POST", c.path, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

// The same routes seen from another address: /ask now opens, the two classes for this PC refuse,
// and /image needs the code that a local program could do without.
TEST_F(RouterTest, LoopbackClassesFromTheNetwork) {
  NetnsPeer peer;
  if (!peer.ok()) GTEST_SKIP() << "no network namespace: " << peer.error();
  // The request is sent from inside the peer's namespace, so the listener sees the peer's address.
  // The reply is captured by reference and read right after run(), which therefore has to return
  // only when the sending is done.
  auto from_peer = [&](std::string_view path, const Headers& headers = {}) {
    HttpReply reply;
    peer.run([&] { reply = send_http_to(peer.host_address(), port_, request_text("POST", path, headers)); });
    return reply;
  };
  EXPECT_EQ(from_peer("/ask").status, 200);
  EXPECT_EQ(from_peer("/ask", {{"x-tovan-bridge-client", "phone"}}).status, 200);
  EXPECT_EQ(from_peer("/tools").body, k_agents_only);
  EXPECT_EQ(from_peer("/tools", {{"sec-fetch-mode", "cors"}}).body, k_agents_only);
  EXPECT_EQ(from_peer("/approvals").body, k_approvals_only);
  EXPECT_EQ(from_peer("/image").status, 401);
  EXPECT_EQ(from_peer("/image", with_code()).status, 200);
  // The peer's address is known only at run time, so the expected body is put together around it.
  EXPECT_EQ(from_peer("/chat").body,
            R"({"error":{"message":")" + peer.peer_address() +
                R"(: wrong access code. Copy it from Tovan Desktop into the phone's Tovan Desktop settings.","type":"tovan_desktop"}})");
}

TEST_F(RouterTest, InputsAnyMethodAndFailures) {
  const Headers json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(call("POST", "/shape", json, R"({"id":"x1"})").body, "x1");
  // Readable JSON of the wrong shape gives 422, while text that can't be parsed gives 400. The
  // nesting checks below use this difference to tell which stage refused.
  const auto wrong = call("POST", "/shape", json, R"({"id":7})");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(call("POST", "/shape", json, "[1,").status, 400);
  // Nesting is read up to 128 levels deep.
  EXPECT_EQ(call("POST", "/shape", json, std::string(128, '[') + std::string(128, ']')).status, 422);
  // One level more flips the status. 128 arrays parse and then fail needs_id for not being an
  // object (422); 129 are refused while being read (400).
  EXPECT_EQ(call("POST", "/shape", json, std::string(129, '[') + std::string(129, ']')).status, 400);
  // Unclosed brackets inside a string are plain text, also after an escaped quote, so this body
  // parses and has its id.
  EXPECT_EQ(call("POST", "/shape", json, R"({"id":"[[[[\"[[["})").status, 200);
  EXPECT_EQ(call("POST", "/shape", {{"Content-Type", "application/vnd.x+json"}}, R"({"id":"y"})").body, "y");
  // PROPFIND shows that ANY isn't limited to the everyday methods.
  for (const char* method : {"GET", "POST", "PATCH", "PROPFIND"}) EXPECT_EQ(call(method, "/any").body, std::string("ok ") + method);
  const auto failed = call("GET", "/throw");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            R"({"error":{"message":"Tovan Desktop couldn't answer that: the disk is gone","type":"tovan_desktop"}})");
}

// A path that doesn't fit the pattern is a 404; one that fits but has an unusable port is a 400.
// The rest of the path is handed on undecoded and without the query: /tool/0/a%2Fb/c?x=1 gives
// a%2Fb/c. Leading zeros are accepted and signs are not. The twenty-digit port is too big even for
// 64 bits, so it must be refused rather than wrap round to a valid number.
TEST_F(RouterTest, PathsWithAPortAndARest) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  const std::string bad_port = "The port in the address isn't a number from 0 to 65535.";
  const Case cases[] = {
      {"GET", "/tool/8188/view", 200, "GET 8188 view"},
      {"POST", "/tool/8188/api/prompt", 200, "POST 8188 api/prompt"},
      {"DELETE", "/tool/0/a%2Fb/c?x=1", 200, "DELETE 0 a%2Fb/c"},
      {"PROPFIND", "/tool/65535/x", 200, "PROPFIND 65535 x"},
      {"GET", "/tool/08188/view", 200, "GET 8188 view"},
      {"GET", "/tool/8188//", 200, "GET 8188 /"},
      {"GET", "/tool/1/exact", 200, "ok GET"},  // an exact path comes first
      {"GET", "/tool/8188/", 404, ""},          // no rest
      {"GET", "/tool/8188", 404, ""},
      {"GET", "/tool//view", 404, ""},          // no port segment
      {"GET", "/tool/", 404, ""},
      {"GET", "/toolx/8188/view", 404, ""},
      {"GET", "/tool/abc/view", 400, bad_port},
      {"GET", "/tool/65536/view", 400, bad_port},
      {"GET", "/tool/-1/view", 400, bad_port},
      {"GET", "/tool/+1/view", 400, bad_port},
      {"GET", "/tool/99999999999999999999/view", 400, bad_port},
      // The port is read before the guard: no code needed for the 400.
      {"GET", "/guarded/abc/view", 400, bad_port},
      {"GET", "/guarded/8188/view", 401,
       R"({"error":{"message":"Tovan Media: wrong access code. Copy it from Tovan Desktop into the phone's Tovan Desktop settings.","type":"tovan_desktop"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto reply = call(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(call("GET", "/guarded/8188/view", with_code()).body, "GET 8188 view");
  // The handler's text would be "HEAD 8188 view", but a reply to HEAD may not carry a body.
  const auto head = call("HEAD", "/tool/8188/view");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(RouterTest, StreamedRepliesGoOutInChunks) {
  // A raw connection, because the framing itself is under test.
  LoopbackConnection conn(port_);
  ASSERT_TRUE(conn.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(conn.read_until("0\r\n\r\n"));
  const auto& text = conn.received();
  EXPECT_NE(text.find("transfer-encoding: chunked"), std::string::npos);
  // The empty second piece leaves no trace between "one" and "two". Sent as a chunk of size 0, it
  // would have ended the body after "one".
  EXPECT_NE(text.find("\r\n\r\n3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n"), std::string::npos) << text;
  // The connection stays open for the next request.
  ASSERT_TRUE(conn.send("POST /any HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(conn.read_until("ok POST"));
  // HTTP/1.0 gets the pieces as they are, ended by closing.
  const auto old = send_http(port_, "GET /stream HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.body, "onetwothree");
}

// A kept-alive connection lives on one connection thread whole, so what its
// handlers start (a service's transfer) can stay there too.
TEST_F(RouterTest, AConnectionsRequestsAreHandledOnOneConnectionThread) {
  {
    // The set and the flag are globals that outlive a test, so both start afresh here.
    std::lock_guard lock(g_threads_mutex);
    g_handler_threads.clear();
  }
  g_off_connection_thread = false;
  LoopbackConnection conn(port_);
  constexpr size_t k_requests = 5;
  for (size_t i = 0; i < k_requests; ++i) {
    ASSERT_TRUE(conn.send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The received text keeps growing, so the answers are counted: request i is done at i + 1
    // times "noted". Waiting for each one keeps the requests strictly one after another.
    ASSERT_TRUE(conn.read_until_count("noted", i + 1)) << conn.received();
  }
  std::lock_guard lock(g_threads_mutex);
  // Ten notes from five requests, all under one id. That alone wouldn't rule out one and the same
  // pool thread, hence the flag as well.
  EXPECT_EQ(g_handler_threads.size(), 1u);
  EXPECT_FALSE(g_off_connection_thread);
}

TEST_F(RouterTest, AStreamOfKnownLengthGoesOutWithItsLengthAndABrokenOneEndsTheConnection) {
  LoopbackConnection conn(port_);
  ASSERT_TRUE(conn.send("GET /sized?length=11 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(conn.read_until("three"));
  EXPECT_NE(conn.received().find("content-length: 11\r\n"), std::string::npos) << conn.received();
  EXPECT_EQ(conn.received().find("chunked"), std::string::npos);
  EXPECT_TRUE(conn.received().ends_with("\r\n\r\nonetwothree"));
  ASSERT_TRUE(conn.send("POST /any HTTP/1.1\r\nHost: x\r\n\r\n"));  // kept alive
  EXPECT_TRUE(conn.read_until("ok POST"));

  // Shorter or longer than announced: the connection ends, so the caller can
  // tell the reply is broken instead of reading a wrong body.
  const struct {
    // With 20 announced, all 11 bytes go out and the connection closes 9 short. With 5 announced,
    // "one" fits, but "two" would make 6 bytes, so that piece is held back whole rather than cut
    // to fit.
    const char* length;
    const char* body;
  } cases[] = {{"20", "onetwothree"}, {"5", "one"}};
  for (const auto& c : cases) {
    LoopbackConnection broken(port_);
    ASSERT_TRUE(broken.send(fmt::format("GET /sized?length={} HTTP/1.1\r\nHost: x\r\n\r\n", c.length)));
    // The server sends no such text, so this collects everything up to the close.
    EXPECT_FALSE(broken.read_until("never sent", std::chrono::seconds(10))) << c.length;  // false: closed
    const auto& text = broken.received();
    EXPECT_NE(text.find(fmt::format("content-length: {}\r\n", c.length)), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(std::string("\r\n\r\n") + c.body)) << text;
  }
}

TEST_F(RouterTest, AHandlerLearnsThatItsCallerWentAway) {
  g_gone_seen = -1;
  g_gone_waiting = false;
  {
    // The block's end destroys the connection and so closes the socket, which is the leaving that
    // the handler has to notice.
    LoopbackConnection conn(port_);
    ASSERT_TRUE(conn.send("GET /wait-gone HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(wait_until([] { return g_gone_waiting.load(); }));
  }
  ASSERT_TRUE(wait_until([] { return g_gone_seen.load() != -1; }));
  // 1 means the signal fired; 0 would mean the handler gave up waiting.
  EXPECT_EQ(g_gone_seen.load(), 1);
}

TEST_F(RouterTest, StopFinishesOpenRequestsAndRefusesNewOnes) {
  g_slow_started = false;
  LoopbackConnection busy(port_);
  LoopbackConnection idle(port_);
  // One full exchange makes sure this connection has been accepted and is resting between
  // requests, not still waiting to be picked up.
  ASSERT_TRUE(idle.send("GET /any HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_until("ok GET"));
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_until([] { return g_slow_started.load(); }));
  listener_->stop();
  // A promise hands out its future only once, so it is taken here and kept for both checks below.
  auto ended = ended_->get_future();
  // The idle connection is closed at once; new callers find nobody.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(idle.read_until("never", std::chrono::seconds(10)));
  // read_until would also return false after its 10 seconds. Staying under 5 shows that the server
  // closed the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(wait_until([&] { return send_http(port_, "GET /any HTTP/1.1\r\n\r\n").status == 0; }));
  // A wait of zero only looks. The end may not be reported while /slow is still open, so the steps
  // since stop() have to fit into that handler's 300 ms.
  EXPECT_NE(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // The slow request still gets its whole answer, then the connection ends.
  ASSERT_TRUE(busy.read_until("slow done"));
  // The request came in before the stop, yet its answer already announces the close, because the
  // head is written after the handler is done.
  EXPECT_NE(busy.received().find("connection: close"), std::string::npos);
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ended.get(), "");
  EXPECT_EQ(listener_->open_connections(), 0u);
}

}  // namespace
}  // namespace tovan::test
