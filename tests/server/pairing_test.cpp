// Pairing a phone end to end, with codes made by a real TOTP tool (oathtool).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/codes.h"
#include "core/local_call.h"
#include "core/utf8.h"
#include "platform/process.h"
#include "server/fixture.h"
#include "server/throttle.h"

namespace tovan::test {
namespace {

constexpr const char* k_secret = "JBSWY3DPEHPK3PXP";
constexpr int64_t k_start_s = 1'700'000'010;

constexpr std::string_view k_off_body =
    R"({"error":{"message":"Two-step verification is off in Tovan Desktop, so there's nothing to verify.","type":"tovan_2fa"}})";
constexpr std::string_view k_wrong_body =
    R"({"error":{"message":"Wrong code. Use the current 6-digit code for Tovan Desktop in your authenticator app.","type":"tovan_2fa"}})";
constexpr std::string_view k_too_many_body =
    R"({"error":{"message":"Too many wrong codes. Wait 10 minutes and try again.","type":"tovan_2fa"}})";

class Pairing : public ServerTest {
 protected:
  FrozenClock clock_{k_start_s * 1000};

  void SetUp() override {
    ServerTest::SetUp();
    set_settings([](Settings& s) {
      s.require_2fa = true;
      s.totp_secret = k_secret;
    });
    start_server();
  }

  // The authenticator app's code at the test clock's time.
  std::string code_now() {
    const auto seconds = now_ms() / 1000;
    auto run = platform::run_process({"oathtool", "--totp", "-b", "--now", fmt::format("@{}", seconds), k_secret}, "");
    EXPECT_TRUE(run && run->exit_code == 0) << "oathtool is needed (Debian package oathtool)";
    return run ? trim_white(run->out) : std::string();
  }
  // A six-digit code that is not valid now.
  std::string wrong_code() {
    std::vector<std::string> valid;
    for (int64_t shift : {-30'000, 0, 30'000}) {
      clock_.advance(shift);
      valid.push_back(code_now());
      clock_.advance(-shift);
    }
    for (std::string c = "000000";; c = fmt::format("{:06}", std::stoi(c) + 1))
      if (std::find(valid.begin(), valid.end(), c) == valid.end()) return c;
  }
  HttpReply pair(const std::string& code, const nlohmann::json& name = "Phone of test", Headers headers = with_code()) {
    headers.push_back({"Content-Type", "application/json"});
    nlohmann::json body = {{"code", code}, {"name", name}};
    return call("POST", "/v1/tovan/pair", headers, body.dump());
  }
  std::string token_of(const HttpReply& reply) {
    auto j = nlohmann::json::parse(reply.body, nullptr, false);
    return j.is_object() && j["token"].is_string() ? j["token"].get<std::string>() : std::string();
  }
};

TEST_F(Pairing, APhoneGetsATokenThatPassesTheGuardOnce) {
  const auto code = code_now();
  const auto reply = pair(code, "  Kitchen phone  ");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto token = token_of(reply);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("abcdefghjkmnpqrstuvwxyz23456789"), std::string::npos);
  EXPECT_EQ(reply.body, R"({"token":")" + token + "\"}");

  const auto phones = settings_snapshot(*state_).devices;
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].name, "Kitchen phone");
  EXPECT_EQ(phones[0].id.size(), 8u);
  EXPECT_EQ(phones[0].token_hash, sha256_hex(token));
  EXPECT_EQ(phones[0].added, k_start_s * 1000);
  EXPECT_EQ(log_lines("info").back(), "Verified a new phone: Kitchen phone");
  // Saved, with the hash and never the token.
  const auto saved = read_file(dir_ / "settings.json");
  EXPECT_NE(saved.find(sha256_hex(token)), std::string::npos);
  EXPECT_EQ(saved.find(token), std::string::npos);

  // The token after the access code passes the guard; the code alone does not.
  EXPECT_EQ(call("GET", "/v1/tovan/devices", {{"Authorization", std::string("Bearer ") + k_code + "." + token}}).status,
            200);
  EXPECT_EQ(call("GET", "/v1/tovan/devices", with_code()).status, 401);

  // The same code again is refused, without counting or logging as a wrong one.
  const auto errors = log_lines("err").size();
  const auto again = pair(code);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, k_wrong_body);
  EXPECT_EQ(log_lines("err").size(), errors);
  // Nor is an older step's code taken after a newer one.
  clock_.advance(-30'000);
  EXPECT_EQ(pair(code_now()).body, k_wrong_body);
  clock_.advance(60'000);
  EXPECT_EQ(pair(code_now()).status, 200);
  EXPECT_EQ(settings_snapshot(*state_).devices.size(), 2u);
  // None of that locked pairing: five wrong codes are still needed.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pair(wrong_code()).body, k_wrong_body);
  clock_.advance(30'000);
  EXPECT_EQ(pair(code_now()).status, 200);
}

TEST_F(Pairing, FiveWrongCodesLockPairingForTenMinutesFromTheFirst) {
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(pair(wrong_code()).body, k_wrong_body);
    EXPECT_EQ(log_lines("err").back(), fmt::format("A phone entered a wrong verification code ({} of 5)", i));
    clock_.advance(1'000);
  }
  const auto errors = log_lines("err").size();
  EXPECT_EQ(pair(code_now()).body, k_too_many_body);
  EXPECT_EQ(log_lines("err").size(), errors);
  // 10 minutes and one second after the first wrong code: checked again, and
  // a wrong one starts a new count.
  clock_.advance(600'001 - 5'000);
  EXPECT_EQ(pair(wrong_code()).body, k_wrong_body);
  EXPECT_EQ(log_lines("err").back(), "A phone entered a wrong verification code (1 of 5)");
  EXPECT_EQ(pair(code_now()).status, 200);
  // A right code clears the count.
  for (int i = 0; i < 3; ++i) pair(wrong_code());
  EXPECT_EQ(log_lines("err").back(), "A phone entered a wrong verification code (3 of 5)");
  clock_.advance(30'000);
  EXPECT_EQ(pair(code_now()).status, 200);
  pair(wrong_code());
  EXPECT_EQ(log_lines("err").back(), "A phone entered a wrong verification code (1 of 5)");
}

TEST_F(Pairing, NamesAndCodeSpelling) {
  struct Case {
    nlohmann::json name;
    std::string stored;
  };
  const Case cases[] = {
      {std::string(50, 'p'), std::string(40, 'p')},
      {"   ", "Phone"},
      {nullptr, "Phone"},
      {42, "Phone"},
      {"Ünïcödé ☎ phone", "Ünïcödé ☎ phone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.dump());
    clock_.advance(30'000);
    ASSERT_EQ(pair(code_now(), c.name).status, 200);
    EXPECT_EQ(settings_snapshot(*state_).devices.back().name, c.stored);
  }
  // Spaces inside the code are dropped.
  clock_.advance(30'000);
  const auto code = code_now();
  EXPECT_EQ(pair(" " + code.substr(0, 3) + " " + code.substr(3) + " ").status, 200);
  // A body without the keys reads as empty texts: an empty code is a wrong one.
  const auto reply = call("POST", "/v1/tovan/pair", with_code({{"Content-Type", "application/json"}}), "[]");
  EXPECT_EQ(reply.body, k_wrong_body);
}

TEST_F(Pairing, RefusalsWhenOffOrWithoutTheAccessCode) {
  const Headers relayed = {{"x-tovan-bridge-client", "phone"}, {"x-tovan-local", local_call_secret()}};
  auto reply = pair(code_now(), "x", relayed);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, R"({"error":{"message":"Wrong access code.","type":"tovan_desktop"}})");
  EXPECT_EQ(log_lines("err").back(), "Wrong access code.");
  EXPECT_EQ(throttle_failures("relay:phone"), 1u);

  for (auto change : std::vector<std::function<void(Settings&)>>{[](Settings& s) { s.require_2fa = false; },
                                                                 [](Settings& s) {
                                                                   s.require_2fa = true;
                                                                   s.totp_secret.clear();
                                                                 }}) {
    set_settings(change);
    const auto errors = log_lines("err").size();
    reply = pair(code_now());
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, k_off_body);
    EXPECT_EQ(log_lines("err").size(), errors);
    EXPECT_TRUE(settings_snapshot(*state_).devices.empty());
  }
}

}  // namespace
}  // namespace tovan::test
