// The set-up e-mail and the connection test against the fake relay and a
// loopback API.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "peers/bridge.h"
#include "peers/relay_fixture.h"
#include "peers/relay_setup.h"
#include "support/fake_http.h"
#include "support/program.h"

namespace tovan::test {
namespace {

using SetupMail = BridgeTest;
using ConnectionTest = BridgeTest;

// A blank address counts as off just like the cleared flag, so both passes expect the same
// message. The relay is set up before each change so that the change is what email_setup sees.
TEST_F(SetupMail, NeedsTheRelayOn) {
  FakeRelay relay;
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the two
  // closures have different types and the braced list has no common element type to loop over.
  for (auto change : {+[](Settings& s) { s.use_bridge = false; }, +[](Settings& s) { s.bridge_url = "  "; }}) {
    use_relay(relay);
    set_settings(change);
    auto sent = email_setup(*state_, "me@example.test");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Turn the Tovan bridge on first (Options), since it sends the email.");
  }
  // Checked after both passes: the refusal has to come before anything is sent.
  EXPECT_TRUE(relay.mails().empty());
}

TEST_F(SetupMail, SendsTheDetailsAndKeepsTheTrimmedAddress) {
  FakeRelay relay;
  use_relay(relay);
  ASSERT_TRUE(email_setup(*state_, "  me@example.test \n"));
  auto mails = relay.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].secret, k_secret);
  // The body is compared as exact text, so key order and spacing matter. Doubled braces are fmt's
  // escape for literal ones, and the PC id fills both id and pcId.
  EXPECT_EQ(mails[0].body, fmt::format(R"({{"accessCode":"{}","id":"{}","pcId":"{}","to":"me@example.test"}})", k_access,
                                       k_pc_id, k_pc_id));
  EXPECT_EQ(settings_snapshot(*state_).email, "me@example.test");
  EXPECT_EQ(log_lines("info"), std::vector<std::string>{"Emailed the setup details to me@example.test"});
  // Neither the code nor the secret is logged.
  for (const auto& e : log_ring_copy(*state_)) {
    EXPECT_EQ(e.text.find(k_access), std::string::npos);
    EXPECT_EQ(e.text.find(k_secret), std::string::npos);
  }
}

TEST_F(SetupMail, ARefusalBringsTheRelaysMessage) {
  FakeRelay relay;
  use_relay(relay);
  // 6 + 294 makes 300 characters, so a cut at 200 leaves the tag and 194 x's.
  const std::string page = "<html>" + std::string(294, 'x');
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string expected;
  };
  // A JSON error yields its message, any other body its first 200 characters, and an empty body an
  // empty error that must still count as a failure.
  const Case cases[] = {
      {400, R"({"error":{"message":"That address looks wrong."}})", "application/json", "That address looks wrong."},
      {502, page, "text/html", page.substr(0, 200)},
      {500, "", "text/plain", ""},
  };
  for (const auto& c : cases) {
    relay.answer_mail(c.status, c.body, c.type);
    auto sent = email_setup(*state_, "me@example.test");
    ASSERT_FALSE(sent) << c.status;
    EXPECT_EQ(sent.error(), c.expected) << c.status;
  }
  // The address is kept only after a successful send, so three refusals leave it empty.
  EXPECT_EQ(settings_snapshot(*state_).email, "");

  // With no listener there is no reply to quote. Only the prefix is pinned, and the rest is
  // printed if the check fails.
  set_settings([](Settings& s) { s.bridge_url = fmt::format("http://127.0.0.1:{}", refusing_tcp_port()); });
  auto sent = email_setup(*state_, "me@example.test");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("Couldn't reach the bridge: ")) << sent.error();
}

// The steps share settings and build on each other, so their order matters: no API, API alone,
// bridge not connected, bridge connected, then the API gone again.
TEST_F(ConnectionTest, GivesTheVerdictOfEachStep) {
  const int silent_port = free_tcp_port();
  set_settings([&](Settings& s) { s.port = static_cast<uint16_t>(silent_port); });
  EXPECT_EQ(test_connection(*state_).error(), fmt::format("Nothing is answering on port {} on this PC.", silent_port));

  FakeHttpServer api;
  api.on("GET", "/", FakeAnswer{.status = 200, .content_type = "text/plain"});
  set_settings([&](Settings& s) { s.port = static_cast<uint16_t>(api.port()); });
  EXPECT_EQ(test_connection(*state_).value(),
            fmt::format("Answering on port {}. The bridge is off, so phones must be on this network.", api.port()));

  FakeRelay relay;
  use_relay(relay);
  // The status is set by hand before start_bridge runs. The empty handshake list below shows that
  // the verdict comes from the stored status, not from dialling the relay.
  set_bridge_status(*state_, "Reconnecting…");
  EXPECT_EQ(test_connection(*state_).error(),
            fmt::format("This PC answers on port {}, but the bridge says: Reconnecting…", api.port()));
  EXPECT_TRUE(relay.handshakes().empty());

  start_bridge(state_);
  // Without this wait the next check could still meet an unconnected status and get the previous
  // verdict.
  ASSERT_TRUE(wait_for_status("Connected"));
  // The relay passes the probe on to this API, so the status set here is the one reported as the
  // bridge's answer.
  api.on("GET", "/v1/models", FakeAnswer{.status = 401});
  EXPECT_EQ(test_connection(*state_).error(), "The bridge answered 401 \u2014 phones may not get through.");
  api.on("GET", "/v1/models", FakeAnswer{.status = 200, .pieces = {{0, R"({"object":"list","data":[]})"}}});
  EXPECT_EQ(test_connection(*state_).value(), "All good: a phone anywhere can reach this PC.");
  auto requests = api.requests();
  ASSERT_FALSE(requests.empty());
  // The last request is the probe that came through the relay, carrying the access code as a
  // bearer token. The client header only has to be present.
  EXPECT_EQ(requests.back().target, "/v1/models");
  EXPECT_EQ(requests.back().header("authorization"), fmt::format("Bearer {}", k_access));
  EXPECT_TRUE(requests.back().header("x-tovan-bridge-client").has_value());
  EXPECT_TRUE(log_lines("err").empty());

  // An API that is gone wins over a connected relay.
  set_settings([&](Settings& s) { s.port = static_cast<uint16_t>(silent_port); });
  EXPECT_EQ(test_connection(*state_).error(), fmt::format("Nothing is answering on port {} on this PC.", silent_port));
}

}  // namespace
}  // namespace tovan::test
