// The throttle of failed sign-ins: its table on its own, then through the
// running server for a caller on the local network (a network namespace) and
// for relayed callers.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/local_call.h"
#include "server/fixture.h"
#include "server/throttle.h"
#include "support/netns.h"
#include "support/other_user.h"

namespace tovan::test {
namespace {

size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

Response answer(int status, bool access_refusal = false) {
  Response res;
  res.status = status;
  res.access_refusal = access_refusal;
  return res;
}

const Response k_refused = answer(401, true);

// The waits before a request, scaled: 1, 2, 4, 8, 16 and 30 s become these.
int64_t expected_wait(uint32_t failures) {
  if (failures < 5) return 0;
  return std::min(k_first_wait_ms << std::min<uint32_t>(failures - 5, 5), k_longest_wait_ms);
}

class ThrottleTable : public testing::Test {
 protected:
  void SetUp() override { reset_throttle_for_tests(); }
  void TearDown() override { reset_throttle_for_tests(); }
};

TEST_F(ThrottleTable, WaitsDoubleAfterFiveFailuresUpToTheLongest) {
  std::vector<int64_t> waits;
  for (int i = 0; i < 12; ++i) {
    waits.push_back(throttle_wait_ms("10.0.0.7"));
    throttle_record("10.0.0.7", k_refused);
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 0, 0, 40, 80, 160, 320, 640, 1200, 1200}));
  for (uint32_t n = 0; n < 12; ++n) EXPECT_EQ(waits[n], expected_wait(n));
}

TEST_F(ThrottleTable, WhatCountsWhatClearsAndWhatIsForgotten) {
  for (int i = 0; i < 6; ++i) throttle_record("a", k_refused);
  // A backend's own 401 and the other refusals neither count nor clear, and
  // neither does a success: only passing an access check clears.
  for (int status : {200, 204, 401, 403, 404, 405, 413, 415, 500}) throttle_record("a", answer(status));
  EXPECT_EQ(throttle_failures("a"), 6u);
  throttle_pass("a");
  EXPECT_EQ(throttle_failures("a"), 0u);
  EXPECT_EQ(throttle_wait_ms("a"), 0);

  SteadyClockShift steady;
  for (int i = 0; i < 6; ++i) throttle_record("b", k_refused);
  steady.advance(599'000);
  EXPECT_EQ(throttle_wait_ms("b"), 80);
  steady.advance(1'000);  // 600 s after the last failure
  EXPECT_EQ(throttle_wait_ms("b"), 0);
  throttle_record("b", k_refused);
  EXPECT_EQ(throttle_failures("b"), 1u);
}

TEST_F(ThrottleTable, AFullTableDropsTheOldestForANewCaller) {
  SteadyClockShift steady;
  throttle_record("oldest", k_refused);
  steady.advance(10);
  for (size_t i = 1; i < k_throttle_callers; ++i) throttle_record("caller-" + std::to_string(i), k_refused);
  throttle_record("caller-1", k_refused);  // a recorded caller removes nobody
  EXPECT_EQ(throttle_failures("oldest"), 1u);
  throttle_record("newcomer", k_refused);
  EXPECT_EQ(throttle_failures("oldest"), 0u);
  EXPECT_EQ(throttle_failures("newcomer"), 1u);
  EXPECT_EQ(throttle_failures("caller-1"), 2u);
}

TEST_F(ThrottleTable, CallerKeysAndWhoIsHeldBack) {
  const std::string secret = local_call_secret();
  const std::string wrong_secret(64, '0');
  struct Case {
    std::string name;
    std::string ip;
    Headers headers;
    std::optional<std::string> key;
    bool held_back;
  };
  const Case cases[] = {
      {"network caller", "192.0.2.4", {}, "192.0.2.4", true},
      {"network caller naming a relayed client", "192.0.2.4", {{"x-tovan-bridge-client", "phone"}}, "192.0.2.4",
       true},
      {"relay task", "127.0.0.1", {{"x-tovan-bridge-client", "phone"}, {"x-tovan-local", secret}}, "relay:phone",
       true},
      {"relay task, empty client", "127.0.0.9", {{"x-tovan-bridge-client", ""}, {"x-tovan-local", secret}}, "relay:",
       true},
      {"relay task, client outside ASCII", "127.0.0.1",
       {{"x-tovan-bridge-client", "ph\xC3\xB6ne"}, {"x-tovan-local", secret}}, "loopback:?", false},
      // Naming a relayed client proves nothing without the secret.
      {"forged relay with a code", "127.0.0.1", {{"x-tovan-bridge-client", "phone"}, {"authorization", "Bearer x"}},
       "loopback:?", true},
      {"forged relay, wrong secret", "127.0.0.1",
       {{"x-tovan-bridge-client", "phone"}, {"x-tovan-local", wrong_secret}, {"authorization", "Bearer x"}},
       "loopback:?", true},
      {"program on this PC with a code", "127.0.0.1", {{"authorization", "Bearer x"}}, "loopback:?", true},
      {"program on this PC without a code", "127.0.0.1", {}, "loopback:?", false},
      {"program on this PC, token only", "127.0.0.1", {{"authorization", "Bearer .tok"}}, "loopback:?", false},
      {"this program's own call", "127.0.0.1", {{"x-tovan-local", secret}, {"authorization", "Bearer x"}},
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.peer_ip = c.ip;
    r.peer_loopback = c.ip.starts_with("127.");
    for (const auto& [n, v] : c.headers) r.headers.push_back({n, v});
    const auto key = throttle_key(r);
    EXPECT_EQ(key, c.key);
    if (key) { EXPECT_EQ(throttle_holds_back(*key, r), c.held_back); }
  }
  // Callers on this PC whose user is known are kept apart by user.
  for (const uint32_t user : {0u, 1000u}) {
    Request r;
    r.peer_ip = "127.0.0.1";
    r.peer_loopback = true;
    r.set_peer_user(user);
    r.headers.push_back({"authorization", "Bearer x"});
    EXPECT_EQ(throttle_key(r), fmt::format("loopback:{}", user));
    EXPECT_TRUE(throttle_holds_back(*throttle_key(r), r));
  }
}

class ThrottledServer : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    start_server();
  }
  // The reply and how long it took.
  std::pair<HttpReply, int64_t> timed(const std::function<HttpReply()>& send) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = send();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return {std::move(reply), ms};
  }
};

TEST_F(ThrottledServer, ACallerOnTheNetworkIsHeldBackUntilItSucceeds) {
  NetnsPeer peer;
  if (!peer.ok()) GTEST_SKIP() << "no network namespace: " << peer.error();
  auto from_peer = [&](std::string_view method, std::string_view path, const Headers& headers = {}) {
    HttpReply reply;
    peer.run([&] { reply = send_http_to(peer.host_address(), port_, request_text(method, path, headers)); });
    return reply;
  };

  for (uint32_t failures = 0; failures < 11; ++failures) {
    SCOPED_TRACE(failures);
    // The wait this request meets is the table's, and it is really waited.
    EXPECT_EQ(throttle_wait_ms(peer.peer_address()), expected_wait(failures));
    auto [reply, ms] = timed([&] { return from_peer("GET", "/v1/tovan/devices"); });
    EXPECT_EQ(reply.status, 401);
    EXPECT_GE(ms, expected_wait(failures));
  }
  EXPECT_EQ(throttle_failures(peer.peer_address()), 11u);

  // Held back even on an unknown path, which neither counts nor clears.
  auto [missing, missing_ms] = timed([&] { return from_peer("GET", "/nowhere"); });
  EXPECT_EQ(missing.status, 404);
  EXPECT_GE(missing_ms, k_longest_wait_ms);
  EXPECT_EQ(throttle_failures(peer.peer_address()), 11u);

  // The open greeting answers 2xx but passes no access check: nothing clears.
  EXPECT_EQ(from_peer("GET", "/").status, 200);
  EXPECT_EQ(throttle_failures(peer.peer_address()), 11u);
  // The right code does.
  EXPECT_EQ(from_peer("GET", "/v1/tovan/devices", with_code()).status, 200);
  EXPECT_EQ(throttle_failures(peer.peer_address()), 0u);
  EXPECT_EQ(throttle_wait_ms(peer.peer_address()), 0);
  EXPECT_EQ(from_peer("GET", "/v1/tovan/devices").status, 401);
  EXPECT_EQ(throttle_failures(peer.peer_address()), 1u);
}

TEST_F(ThrottledServer, AnotherAccountsWrongCodesSlowOnlyThatAccount) {
  if (auto why = other_user_unavailable()) GTEST_SKIP() << "no second user account: " << *why;
  const std::string wrong = request_text("GET", "/v1/tovan/devices", with_code({}, "tovan-wron-gwro-ngwr"));
  const std::string replies = send_as_other_user(port_, wrong, 10);
  EXPECT_EQ(count_of(replies, "HTTP/1.1 401 "), 10u) << replies;
  EXPECT_EQ(throttle_failures(loopback_throttle_key(k_other_user)), 10u);
  EXPECT_EQ(throttle_failures(loopback_throttle_key(platform::this_user())), 0u);
  // This account's program with the right code is not held back by them: a
  // wait would now last a minute.
  ScopedTimings long_waits{{"throttle_first_wait", 60'000}, {"throttle_longest_wait", 60'000}};
  auto [mine, ms] = timed([&] { return call("GET", "/v1/tovan/devices", with_code()); });
  EXPECT_EQ(mine.status, 200);
  EXPECT_LT(ms, 30'000);
  EXPECT_EQ(throttle_failures(loopback_throttle_key(k_other_user)), 10u);
}

TEST_F(ThrottledServer, RelayedCallersAreCountedByNameAndProgramsOnThisPcUnderOneKey) {
  // Programs on this PC without a code are counted but never held back.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(call("GET", "/v1/tovan/devices").status, 401);
  EXPECT_EQ(throttle_failures(loopback_throttle_key(platform::this_user())), 12u);
  {
    // A wait would now last a minute.
    ScopedTimings long_waits{{"throttle_first_wait", 60'000}, {"throttle_longest_wait", 60'000}};
    auto [local, local_ms] = timed([&] { return call("GET", "/v1/tovan/devices"); });
    EXPECT_EQ(local.status, 401);
    EXPECT_LT(local_ms, 30'000);
  }
  // This program's own calls are not counted at all.
  EXPECT_EQ(call("GET", "/v1/tovan/devices", {{"x-tovan-local", local_call_secret()}}).status, 401);
  EXPECT_EQ(throttle_failures(loopback_throttle_key(platform::this_user())), 13u);

  // A program that names the phone without the relay's secret cannot slow the phone down.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", "/v1/tovan/devices", {{"x-tovan-bridge-client", "phone"}}).status, 401);
  EXPECT_EQ(throttle_failures("relay:phone"), 0u);
  EXPECT_EQ(throttle_failures(loopback_throttle_key(platform::this_user())), 16u);

  const Headers relayed = {{"x-tovan-bridge-client", "phone"}, {"x-tovan-local", local_call_secret()}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("GET", "/v1/tovan/devices", relayed).status, 401);
  EXPECT_EQ(throttle_failures("relay:phone"), 5u);
  auto [held, held_ms] = timed([&] { return call("GET", "/v1/tovan/devices", relayed); });
  EXPECT_EQ(held.status, 401);
  EXPECT_GE(held_ms, k_first_wait_ms);
  // Another relayed client has a record of its own.
  EXPECT_EQ(throttle_failures("relay:watch"), 0u);
  EXPECT_EQ(call("GET", "/v1/tovan/devices", {{"x-tovan-bridge-client", "watch"}, {"x-tovan-local", local_call_secret()}})
                .status,
            401);
  EXPECT_EQ(throttle_failures("relay:watch"), 1u);
}

TEST_F(ThrottledServer, AHeldBackCallersGuessesSentTogetherTakeTurns) {
  const Headers relayed = {{"x-tovan-bridge-client", "phone"}, {"x-tovan-local", local_call_secret()},
                           {"authorization", "Bearer wrong"}};
  for (int i = 0; i < 10; ++i) throttle_record("relay:phone", k_refused);  // each request now waits the longest
  std::vector<std::thread> guesses;
  std::atomic<int> refused{0};
  for (int i = 0; i < 3; ++i)
    guesses.emplace_back([&] {
      if (call("GET", "/v1/tovan/devices", relayed).status == 401) ++refused;
    });
  // While one waits its time, the others wait for their turn.
  EXPECT_TRUE(wait_until([] { return throttle_queued("relay:phone") >= 1; }));
  for (auto& g : guesses) g.join();
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(throttle_failures("relay:phone"), 13u);
  EXPECT_EQ(throttle_queued("relay:phone"), 0u);

  // Passing the access check clears the record, and the next request waits for nothing.
  EXPECT_EQ(call("GET", "/v1/tovan/devices", {{"x-tovan-bridge-client", "phone"}, {"x-tovan-local", local_call_secret()},
                                               {"authorization", std::string("Bearer ") + k_code}})
                .status,
            200);
  EXPECT_EQ(throttle_failures("relay:phone"), 0u);
}

}  // namespace
}  // namespace tovan::test
