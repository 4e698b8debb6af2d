// The throttle of failed sign-ins: its table on its own, then through the
// running server for a caller on the local network (a network namespace) and
// for relayed callers.
#include <chrono>

#include "server/fixture.h"
#include "server/throttle.h"
#include "support/netns.h"

namespace tovan::test {
namespace {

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
  // A backend's own 401 and the other refusals neither count nor clear.
  for (int status : {401, 403, 404, 405, 413, 415, 500}) throttle_record("a", answer(status));
  EXPECT_EQ(throttle_failures("a"), 6u);
  throttle_record("a", answer(204));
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

TEST_F(ThrottleTable, CallerKeys) {
  auto req = [](std::string ip, bool loopback, std::optional<std::string> relay) {
    Request r;
    r.peer_ip = std::move(ip);
    r.peer_loopback = loopback;
    if (relay) r.headers.push_back({"X-Tovan-Bridge-Client", *relay});
    return r;
  };
  EXPECT_EQ(throttle_key(req("192.0.2.4", false, std::nullopt)), "192.0.2.4");
  EXPECT_EQ(throttle_key(req("192.0.2.4", false, "phone")), "192.0.2.4");
  EXPECT_EQ(throttle_key(req("127.0.0.1", true, "phone")), "relay:phone");
  EXPECT_EQ(throttle_key(req("127.0.0.9", true, "")), "relay:");
  EXPECT_EQ(throttle_key(req("127.0.0.1", true, std::nullopt)), std::nullopt);
  EXPECT_EQ(throttle_key(req("127.0.0.1", true, "ph\xC3\xB6ne")), std::nullopt);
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
    auto [reply, ms] = timed([&] { return from_peer("GET", "/v1/tovan/devices"); });
    EXPECT_EQ(reply.status, 401);
    EXPECT_GE(ms, expected_wait(failures));
    EXPECT_LT(ms, expected_wait(failures) + 1'000);
  }
  EXPECT_EQ(throttle_failures(peer.peer_address()), 11u);

  // Held back even on an unknown path, which neither counts nor clears.
  auto [missing, missing_ms] = timed([&] { return from_peer("GET", "/nowhere"); });
  EXPECT_EQ(missing.status, 404);
  EXPECT_GE(missing_ms, k_longest_wait_ms);
  EXPECT_EQ(throttle_failures(peer.peer_address()), 11u);

  // The open greeting answers 2xx and clears the record.
  EXPECT_EQ(from_peer("GET", "/").status, 200);
  EXPECT_EQ(throttle_failures(peer.peer_address()), 0u);
  auto [again, again_ms] = timed([&] { return from_peer("GET", "/v1/tovan/devices"); });
  EXPECT_EQ(again.status, 401);
  EXPECT_LT(again_ms, 1'000);
  EXPECT_EQ(throttle_failures(peer.peer_address()), 1u);
}

TEST_F(ThrottledServer, RelayedCallersAreCountedByNameAndProgramsOnThisPcNever) {
  for (int i = 0; i < 12; ++i) EXPECT_EQ(call("GET", "/v1/tovan/devices").status, 401);
  auto [local, local_ms] = timed([&] { return call("GET", "/v1/tovan/devices"); });
  EXPECT_EQ(local.status, 401);
  EXPECT_LT(local_ms, 1'000);

  const Headers relayed = {{"x-tovan-bridge-client", "phone"}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("GET", "/v1/tovan/devices", relayed).status, 401);
  EXPECT_EQ(throttle_failures("relay:phone"), 5u);
  auto [held, held_ms] = timed([&] { return call("GET", "/v1/tovan/devices", relayed); });
  EXPECT_EQ(held.status, 401);
  EXPECT_GE(held_ms, k_first_wait_ms);
  // Another relayed client has a record of its own.
  EXPECT_EQ(throttle_failures("relay:watch"), 0u);
  EXPECT_EQ(call("GET", "/v1/tovan/devices", {{"x-tovan-bridge-client", "watch"}}).status, 401);
  EXPECT_EQ(throttle_failures("relay:watch"), 1u);
}

}  // namespace
}  // namespace tovan::test
