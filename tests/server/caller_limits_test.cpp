// What one caller may cost the server: callers without the access code are
// answered before their body is read, bodies and heads have deadlines, each
// address has its room of connections, JSON bodies share a memory budget and
// a caller's text reaches replies and logs only clipped. Each attack runs at
// a cap scaled down for the test.
#include <atomic>
#include <future>

#include <fmt/format.h>

#include "core/async.h"
#include "core/runtime.h"
#include "server/fixture.h"
#include "server/guard.h"
#include "server/http1.h"
#include "server/limits.h"
#include "support/netns.h"

namespace tovan::test {
namespace {

constexpr std::string_view k_pair_refusal = "Wrong access code for pairing.";

Task<Response> ok(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  co_return text_response(200, "ok " + req->method);
}

Task<Response> throws_long(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  throw std::runtime_error("bad value " + std::string(100'000, '7'));
  co_return text_response(200, "");
}

std::optional<std::string> needs_id(const Json& body) {
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) return "an object with a text id";
  return std::nullopt;
}

std::vector<Route> test_routes() {
  using enum Access;
  return {
      {"GET", "/hello", open, "", ok},
      {"POST", "/open", open, "", ok, Input::json, needs_id},
      {"POST", "/guarded", guard, "Test", ok, Input::json, needs_id},
      {"POST", "/pair", access_code, k_pair_refusal, ok, Input::json},
      {"GET", "/throw", open, "", throws_long},
  };
}

// Limits for the listeners a test binds; the defaults come back after it.
class ScopedLimits {
 public:
  explicit ScopedLimits(const ServerLimits& limits) { set_server_limits_for_tests(limits); }
  ~ScopedLimits() { set_server_limits_for_tests(std::nullopt); }
  ScopedLimits(const ScopedLimits&) = delete;
  ScopedLimits& operator=(const ScopedLimits&) = delete;
};

class CallerLimitsTest : public ServerTest {
 protected:
  // Binds a listener with the test routes under these limits.
  void listen(const ServerLimits& limits = {}) {
    ScopedLimits scoped(limits);
    auto bound = Http1Listener::bind("0.0.0.0", 0);
    ASSERT_TRUE(bound) << bound.error();
    listener_ = *bound;
    port_ = listener_->port();
    listener_->serve(std::make_shared<const Router>(state_, test_routes()), [](std::optional<std::string>) {});
  }
  void TearDown() override {
    if (listener_) listener_->stop();
    ServerTest::TearDown();
  }
  // A connection that has been served once and is kept open.
  std::unique_ptr<LoopbackConnection> served_connection(const std::string& address = "127.0.0.1") {
    auto conn = std::make_unique<LoopbackConnection>(port_, address);
    EXPECT_TRUE(conn->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(conn->read_until("ok GET"));
    return conn;
  }
  ScopedTimings timings_;
  std::shared_ptr<Http1Listener> listener_;
};

TEST_F(CallerLimitsTest, ACallerWithoutTheCodeIsAnsweredBeforeAnyBodyByte) {
  listen();
  // Only the head is sent, declaring a large body and asking to be told to
  // go on: the answer must come without waiting for the body.
  struct Case {
    std::string path;
    Headers headers;
    std::string length;
    int status;
  };
  const Headers json = {{"Content-Type", "application/json"}, {"Expect", "100-continue"}};
  const Case cases[] = {
      {"/guarded", json, "1000000", 401},
      {"/guarded", json, "10", 401},
      {"/pair", json, "1000000", 401},
      {"/guarded", {{"Content-Type", "text/plain"}, {"Expect", "100-continue"}}, "1000000", 415},
      {"/guarded", json, "70000000", 413},
      {"/guarded", with_code({{"Content-Type", "text/plain"}}), "1000000", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.length + " " + std::to_string(c.status));
    Headers headers = c.headers;
    headers.push_back({"Content-Length", c.length});
    LoopbackConnection conn(port_);
    ASSERT_TRUE(conn.send(request_text("POST", c.path, headers)));
    ASSERT_TRUE(conn.read_until(fmt::format("HTTP/1.1 {} ", c.status), std::chrono::seconds(10))) << conn.received();
    EXPECT_EQ(conn.received().find("100 Continue"), std::string::npos) << conn.received();
  }
  // With the code, the server asks for the body and reads it.
  LoopbackConnection conn(port_);
  ASSERT_TRUE(conn.send(request_text("POST", "/guarded", with_code({{"Content-Type", "application/json"},
                                                                      {"Expect", "100-continue"},
                                                                      {"Content-Length", "10"}}))));
  ASSERT_TRUE(conn.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(conn.send(R"({"id":"1"})"));
  EXPECT_TRUE(conn.read_until("ok POST"));
}

TEST_F(CallerLimitsTest, BadBodiesAreTalkedAboutOnlyWithCallersThatHaveTheCode) {
  listen();
  const Headers json = {{"Content-Type", "application/json"}};
  struct Case {
    std::string path;
    bool code;
    std::string body;
    int status;
  };
  const std::string huge_number = R"({"id":1)" + std::string(200'000, '9') + "}";
  const Case cases[] = {
      {"/guarded", false, "[1,", 401},
      {"/guarded", true, "[1,", 400},
      {"/guarded", false, R"({"id":7})", 401},
      {"/guarded", true, R"({"id":7})", 422},
      {"/guarded", false, R"({"a":1e400})", 401},
      {"/guarded", true, R"({"a":1e400})", 400},
      {"/guarded", true, huge_number, 400},
      {"/open", false, R"({"a":1e400})", 400},
      {"/open", false, huge_number, 400},
      {"/pair", false, "[1,", 401},
      {"/pair", true, "[1,", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.code ? " with code " : " ") + c.body.substr(0, 16));
    const auto reply = call("POST", c.path, c.code ? with_code(json) : json, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    // Nothing of the body comes back.
    EXPECT_EQ(reply.body.find("999"), std::string::npos);
    EXPECT_EQ(reply.body.find("1e400"), std::string::npos);
  }
  for (const auto& line : log_lines("err")) {
    EXPECT_EQ(line.find("999"), std::string::npos);
    EXPECT_EQ(line.find("1e400"), std::string::npos);
  }
}

TEST_F(CallerLimitsTest, AFailureQuotingTheCallerIsClippedInTheReplyAndTheLog) {
  listen();
  const auto reply = call("GET", "/throw");
  EXPECT_EQ(reply.status, 500);
  EXPECT_LT(reply.body.size(), 1'000u);
  EXPECT_NE(reply.body.find("bad value 777"), std::string::npos) << reply.body;
  const auto lines = log_lines("err");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("bad value 777"), std::string::npos);
  // Any entry, whoever logs it, has its cap.
  app_log(*state_, "info", std::string(50'000, 'x'));
  for (const auto& kind : {"err", "info"})
    for (const auto& line : log_lines(kind)) EXPECT_LE(char_count(line), 5'000u) << kind;
}

TEST_F(CallerLimitsTest, ABodyMustKeepUpAMinimumRate) {
  listen();
  // Trickled one byte at a time, the body never runs out of time when each
  // read restarts the clock; its whole deadline cuts it off.
  timings_.set("server_body_deadline", 300);
  timings_.set("server_body_per_64k", 0);
  const std::string body = R"({"id":"1234567890123456789012345678901234567890"})";
  LoopbackConnection conn(port_);
  ASSERT_TRUE(conn.send(request_text("POST", "/guarded", with_code({{"Content-Type", "application/json"},
                                                                      {"Content-Length", std::to_string(body.size())}}))));
  size_t sent = 0;
  for (; sent < body.size(); ++sent) {
    if (!conn.send(body.substr(sent, 1))) break;
    // The attacker's own pace: a byte every 50 ms.
    if (conn.read_until("HTTP/1.1 ", std::chrono::milliseconds(50)) || conn.closed()) break;
  }
  EXPECT_LT(sent, body.size()) << conn.received();
  EXPECT_EQ(conn.received().find("ok POST"), std::string::npos);
}

TEST(BodyDeadline, GrowsWithTheDeclaredLength) {
  ScopedTimings timings{{"server_body_deadline", 30'000}, {"server_body_per_64k", 1'000}};
  const struct {
    uint64_t length;
    int64_t ms;
  } cases[] = {
      {0, 30'000}, {1, 31'000}, {65'536, 31'000}, {65'537, 32'000}, {64ull << 20, 30'000 + 1'024'000},
  };
  for (const auto& c : cases) EXPECT_EQ(body_deadline_ms(c.length), c.ms) << c.length;
}

TEST_F(CallerLimitsTest, AFirstHeadHasAShorterDeadlineThanTheNext) {
  timings_.set("server_first_head_deadline", 200);
  timings_.set("server_head_deadline", 60'000);
  listen();
  LoopbackConnection slow(port_);
  ASSERT_TRUE(slow.send("GET /hello HTTP/1.1\r\n"));
  EXPECT_TRUE(slow.wait_closed(std::chrono::seconds(20)));
  EXPECT_EQ(slow.received(), "");
}

TEST_F(CallerLimitsTest, ThisPcKeepsItsRoomOfConnections) {
  listen({.connections = 8, .connections_per_address = 2, .loopback_connections = 3});
  std::vector<std::unique_ptr<LoopbackConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(served_connection());
  // One more than the room: accepted and closed unanswered.
  LoopbackConnection extra(port_);
  extra.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(extra.wait_closed());
  EXPECT_EQ(extra.received(), "");
  // A connection that ends makes room again.
  held.pop_back();
  EXPECT_TRUE(wait_until([&] { return send_http(port_, request_text("GET", "/hello")).status == 200; }));
}

TEST_F(CallerLimitsTest, OneAddressOnTheNetworkCannotTakeEveryConnection) {
  NetnsPeer peer;
  if (!peer.ok()) GTEST_SKIP() << "no network namespace: " << peer.error();
  listen({.connections = 8, .connections_per_address = 2, .loopback_connections = 3});
  std::vector<std::unique_ptr<LoopbackConnection>> held;
  std::unique_ptr<LoopbackConnection> extra;
  // Sockets made in the namespace stay there when the thread leaves it.
  peer.run([&] {
    for (int i = 0; i < 2; ++i) held.push_back(served_connection(peer.host_address()));
    extra = std::make_unique<LoopbackConnection>(port_, peer.host_address());
  });
  extra->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(extra->wait_closed());
  EXPECT_EQ(extra->received(), "");
  // While that address is at its cap, this PC is served.
  EXPECT_EQ(call("GET", "/hello").status, 200);
}

TEST(ConnectionCounts, AFullNetworkPushesOutTheOldestStrangerNeverAProvenCaller) {
  ConnectionCounts counts({.connections = 4, .connections_per_address = 2, .connections_per_block = 3});
  std::vector<std::string> ended;
  auto admit = [&](const std::string& address, const std::string& name) {
    return counts.admit(address, false, [&ended, name] { ended.push_back(name); });
  };
  const auto phone = admit("10.0.0.1", "phone");
  ASSERT_TRUE(phone);
  counts.mark_proven(*phone);
  ASSERT_TRUE(admit("10.0.0.2", "a"));
  ASSERT_TRUE(admit("10.0.0.2", "b"));
  // Its own room per address still holds: no one is pushed out for it.
  EXPECT_FALSE(admit("10.0.0.2", "c"));
  // The block 10.0.0.0/24 is full: its oldest stranger makes room, never the phone.
  ASSERT_TRUE(admit("10.0.0.3", "d"));
  EXPECT_EQ(ended, std::vector<std::string>{"a"});
  ASSERT_TRUE(admit("10.0.1.1", "e"));  // the whole side is full now
  EXPECT_EQ(counts.network_open(), 4u);
  ASSERT_TRUE(admit("10.0.2.1", "f"));
  EXPECT_EQ(ended, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(counts.network_open(), 4u);
  // When only proven callers are left, a stranger stays out.
  for (auto id : {counts.admit("10.0.3.1", false, {}), counts.admit("10.0.4.1", false, {}),
                  counts.admit("10.0.5.1", false, {})})
    if (id) counts.mark_proven(*id);
  EXPECT_FALSE(admit("10.0.6.1", "g"));
  // Callers on this PC have their own room, untouched.
  EXPECT_TRUE(counts.admit("127.0.0.1", true, {}));
}

TEST(ConnectionCounts, AddressBlocks) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.7", "192.168.1"},
      {"192.168.1.250", "192.168.1"},
      {"::ffff:10.1.2.3", "10.1.2"},
      {"2001:db8:1:2:3::1", "20010db800010002::/64"},
      {"2001:db8:1:2:ffff::9", "20010db800010002::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, block] : cases) EXPECT_EQ(address_block(address), block) << address;
}

TEST_F(CallerLimitsTest, AProvenPhoneIsAnsweredWhileSilentHeadsFillEveryConnection) {
  // Loopback addresses play a network of many hosts: 127.0.B.H is host H of block B.
  listen({.connections = 12, .connections_per_address = 2, .connections_per_block = 4, .loopback_as_network = true});
  // The phone's connection, proven by a request with the code, is kept open.
  LoopbackConnection phone(port_, "127.0.0.1", "127.0.200.1");
  ASSERT_TRUE(phone.ok());
  std::string guarded = request_text("POST", "/guarded", with_code({{"Content-Type", "application/json"}}),
                                     R"({"id":"x"})");
  guarded.erase(guarded.find("Connection: close\r\n"), 19);  // kept open
  ASSERT_TRUE(phone.send(guarded));
  ASSERT_TRUE(phone.read_until("ok POST"));
  // Strangers from many addresses open more connections than there is room
  // for and never finish a head.
  std::vector<std::unique_ptr<LoopbackConnection>> silent;
  for (int block = 1; block <= 6; ++block)
    for (int host = 1; host <= 4; ++host) {
      auto conn = std::make_unique<LoopbackConnection>(port_, "127.0.0.1", fmt::format("127.0.{}.{}", block, host));
      ASSERT_TRUE(conn->ok());
      conn->send("GET /hello HTTP/1.1\r\nHost: x\r\n");
      silent.push_back(std::move(conn));
    }
  // The proven connection kept its seat and is answered again.
  ASSERT_TRUE(phone.send(guarded));
  EXPECT_TRUE(phone.read_until_count("ok POST", 2));
  // A new caller with the code gets its answer too: a stranger makes room.
  LoopbackConnection fresh(port_, "127.0.0.1", "127.0.201.1");
  ASSERT_TRUE(fresh.send(guarded));
  EXPECT_TRUE(fresh.read_until("ok POST"));
  // The strangers pushed out were closed unanswered.
  size_t closed = 0;
  for (auto& conn : silent)
    if (conn->wait_closed(std::chrono::milliseconds(20))) ++closed;
  EXPECT_TRUE(wait_until([&] {
    for (auto& conn : silent)
      if (!conn->closed() && conn->wait_closed(std::chrono::milliseconds(20))) ++closed;
    return closed >= silent.size() - 10;
  })) << closed << " closed of " << silent.size();
  for (auto& conn : silent) EXPECT_EQ(conn->received(), "");
}

TEST_F(CallerLimitsTest, JsonBodiesShareAMemoryBudget) {
  listen({.json_parse_budget = 64 * 1024});
  const Headers json = with_code({{"Content-Type", "application/json"}});
  std::string many = R"({"id":"x","list":[0)";
  for (int i = 0; i < 5'000; ++i) many += ",0";
  many += "]}";
  const std::string long_text = R"({"id":")" + std::string(32 * 1024, 'a') + "\"}";
  const struct {
    std::string body;
    int status;
  } cases[] = {{R"({"id":"x"})", 200}, {long_text, 200}, {many, 503}};
  for (const auto& c : cases) EXPECT_EQ(call("POST", "/guarded", json, c.body).status, c.status) << c.body.size();
}

TEST(JsonCost, CountsValuesAndStringBytes) {
  const struct {
    std::string text;
    uint64_t values;
    uint64_t string_bytes;
    bool too_deep;
  } cases[] = {
      {"[]", 1, 0, false},
      {"[0,1,22,true,null]", 6, 0, false},
      {R"({"ab":"c\"d"})", 3, 5, false},
      {R"(["[{,"])", 2, 3, false},
      {" [ 1 , 2 ] ", 3, 0, false},
      {std::string(129, '[') + std::string(129, ']'), 129, 0, true},
  };
  for (const auto& c : cases) {
    const auto cost = measure_json(c.text);
    EXPECT_EQ(cost.too_deep, c.too_deep) << c.text;
    if (c.too_deep) continue;
    EXPECT_EQ(cost.values, c.values) << c.text;
    EXPECT_EQ(cost.string_bytes, c.string_bytes) << c.text;
  }
}

TEST(MemoryBudgetTest, SharesWaitInTurnAndAnOversizedOneNeverGetsIn) {
  start_runtime();
  MemoryBudget budget(100);
  using Share = MemoryBudget::Share;
  auto take = [&budget](uint64_t bytes) {
    auto got = std::make_shared<std::promise<Share>>();
    auto future = got->get_future();
    asio::co_spawn(io(), budget.take(bytes), [got](std::exception_ptr, Share share) { got->set_value(std::move(share)); });
    return future;
  };
  auto first = take(60).get();
  EXPECT_TRUE(first);
  EXPECT_FALSE(take(101).get());
  auto second = take(50);
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 1; }));
  auto third = take(10);  // would fit, but comes after the waiting share
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 2; }));
  EXPECT_EQ(budget.in_use(), 60u);
  { Share gone = std::move(first); }
  auto got_second = second.get();
  auto got_third = third.get();
  EXPECT_TRUE(got_second && got_third);
  EXPECT_EQ(budget.in_use(), 60u);
}

}  // namespace
}  // namespace tovan::test
