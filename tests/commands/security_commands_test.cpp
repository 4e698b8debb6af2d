// Security commands through the running program: two-step verification as the
// phone meets it, both squares as a phone's camera reads them, a new access
// code and unlinking a device. Codes and secrets are compared, never printed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/running_window.h"
#include "platform/process.h"
#include "support/loopback_http.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Names under .invalid are reserved and never resolve, so this address serves purely as text to
// find again in the pairing links.
constexpr const char* k_webapp = "https://app.tovan.invalid";

// The text a QR reader finds in the SVG square; empty when none.
std::string decode_square(const fs::path& dir, const std::string& svg) {
  const auto svg_file = dir / "square.svg";
  const auto png_file = dir / "square.png";
  test::write_file(svg_file, svg);
  // The reader works on pixels, so the SVG is first drawn as a PNG, 400 pixels wide and on white
  // to give the dark modules contrast.
  auto drawn = platform::run_process({"rsvg-convert", "-w", "400", "-b", "white", "-o", png_file.string(),
                                      svg_file.string()},
                                     "");
  if (!drawn || drawn->exit_code != 0) return {};
  // With --raw the reader prints the bare text without the symbol type in front, so the result can
  // be compared directly with the expected address.
  auto read = platform::run_process({"zbarimg", "--raw", "-q", png_file.string()}, "");
  if (!read || read->exit_code != 0) return {};
  auto text = read->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Works out the current code with an outside tool, so the program's own calculation is checked
// against an independent one. The -b option reads the secret as base32. A failed run gives an
// empty text, which the caller's length check catches.
std::string totp_now(const std::string& secret) {
  auto code = platform::run_process({"oathtool", "--totp", "-b", secret}, "");
  if (!code || code->exit_code != 0) return {};
  auto text = code->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Asks for the model list the way a phone does, with the access code as bearer token. The two
// device headers are sent only when a device id is given; without them the request comes from an
// unnamed device.
test::HttpReply models_request(int port, const std::string& code, const std::string& device = {}) {
  std::string extra;
  if (!device.empty()) extra = fmt::format("x-tovan-device: {}\r\nx-tovan-device-name: Test phone\r\n", device);
  return test::send_http(port, fmt::format("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer "
                                           "{}\r\n{}Connection: close\r\n\r\n",
                                           port, code, extra));
}

class Security : public testing::Test {
 protected:
  // The service table has to be in place before the start, because it reaches the program through
  // its environment. Each test gets a fixture of its own and so a fresh program, and a failed
  // assertion here skips the test body.
  void SetUp() override {
    running.services({{"webapp", k_webapp}});
    running.start();
    ASSERT_TRUE(running.window->ready());
  }
  test::WindowClient& window() { return *running.window; }
  test::RunningWindow running;
};

TEST_F(Security, TwoStepVerificationGuardsThePhoneUntilTurnedOff) {
  EXPECT_EQ(window().rejection("twofa_enable", {{"code", "123456"}}), "Start again: click Turn on.");
  const json setup = window().call("twofa_setup");
  const std::string secret = setup.value("secret", "");
  // Base32 carries 5 bits a character, so 32 characters make a 160-bit secret.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  const auto pc_id = running.state()["pc_id"].get<std::string>();
  const auto otpauth = fmt::format(
      "otpauth://totp/Tovan%20Desktop:{}?secret={}&issuer=Tovan%20Desktop&digits=6&period=30", pc_id, secret);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on failure, and with them
  // the secret.
  EXPECT_TRUE(decode_square(running.box.root(), setup.value("qr_svg", "")) == otpauth)
      << "the setup square carries the authenticator address";

  // The letter and the seventh character keep this from matching by chance, as a random six-digit
  // code could.
  EXPECT_EQ(window().rejection("twofa_enable", {{"code", "000000x"}}),
            "That code doesn't match. Use the newest code for Tovan Desktop in your authenticator app.");
  const auto code = totp_now(secret);
  ASSERT_EQ(code.size(), 6u);
  // The code is sent in two halves, such as "123 456", so a space typed in the middle must be
  // accepted.
  EXPECT_EQ(window().call("twofa_enable", {{"code", code.substr(0, 3) + " " + code.substr(3)}}), nullptr)
      << "the pending secret survived the wrong code";
  EXPECT_EQ(running.state()["require_2fa"], true);

  const auto access = running.state()["access_code"].get<std::string>();
  // The access code is the right one here, so the refusal comes from two-step verification alone;
  // the same request succeeds once it is turned off below.
  auto refused = models_request(running.api_port, access);
  EXPECT_NE(refused.status, 200);
  EXPECT_NE(refused.body.find("This phone isn't verified yet"), std::string::npos) << refused.status;

  EXPECT_EQ(window().call("twofa_disable"), nullptr);
  EXPECT_EQ(running.state()["require_2fa"], false);
  EXPECT_EQ(models_request(running.api_port, access).status, 200);
  EXPECT_EQ(window().rejection("twofa_enable", {{"code", totp_now(secret)}}), "Start again: click Turn on.")
      << "the enabled secret was used up";
}

TEST_F(Security, ThePairingSquareCarriesTheLinkAndANewCodeShutsTheOldOneOut) {
  const json before = running.state();
  const auto old_code = before["access_code"].get<std::string>();
  const auto link = fmt::format("{}/app/#id={}&code={}", k_webapp, before["pc_id"].get<std::string>(), old_code);
  // The id and code stand after the "#", a part of the address that browsers don't send to the web
  // server.
  EXPECT_TRUE(decode_square(running.box.root(), window().call("pair_qr").get<std::string>()) == link)
      << "the pairing square carries the web app's link with this PC's id and code";
  EXPECT_EQ(models_request(running.api_port, old_code).status, 200);

  EXPECT_EQ(window().call("new_access_code"), nullptr);
  const auto new_code = running.state()["access_code"].get<std::string>();
  EXPECT_TRUE(new_code != old_code && new_code.starts_with("tovan-"));
  // Both codes are tried on the program as it runs, so the change has to take effect without a
  // restart.
  EXPECT_EQ(models_request(running.api_port, old_code).status, 401);
  EXPECT_EQ(models_request(running.api_port, new_code).status, 200);
  const auto new_link = fmt::format("{}/app/#id={}&code={}", k_webapp, before["pc_id"].get<std::string>(), new_code);
  EXPECT_TRUE(decode_square(running.box.root(), window().call("pair_qr").get<std::string>()) == new_link)
      << "the next square carries the new code";
}

TEST_F(Security, ADeviceIsUnlinkedOnceAndThenRefused) {
  const auto access = running.state()["access_code"].get<std::string>();
  EXPECT_EQ(models_request(running.api_port, access, "phone-1").status, 200);
  json rows;
  // The list is polled until the row shows up, so the test doesn't depend on the device being
  // recorded before the request is answered.
  ASSERT_TRUE(test::wait_until([&] {
    rows = window().call("my_devices");
    return rows.size() == 1;
  }));
  EXPECT_EQ(rows[0]["id"], "phone-1");
  EXPECT_EQ(rows[0]["name"], "Test phone");
  // The raw reply is searched because parsing into json sorts the keys by name and would hide the
  // order in which they were sent: id, name, first_seen.
  const auto raw = window().request("POST", "/__shell/invoke/my_devices", "{}").body;
  EXPECT_NE(raw.find("{\"id\":\"phone-1\",\"name\":\"Test phone\",\"first_seen\":"), std::string::npos) << raw;

  EXPECT_EQ(window().call("unlink_device", {{"id", "phone-1"}}), nullptr);
  EXPECT_EQ(window().rejection("unlink_device", {{"id", "phone-1"}}), "That device isn't linked any more.");
  EXPECT_EQ(models_request(running.api_port, access, "phone-1").status, 401) << "the guard refuses it from now on";
  EXPECT_EQ(window().call("my_devices"), json::array());

  // Unlike unlink_device, this command accepts an unknown id without an error, and the log line
  // appears all the same.
  EXPECT_EQ(window().call("remove_device", {{"id", "not-there"}}), nullptr);
  bool logged = false;
  for (const auto& entry : window().call("get_logs"))
    logged = logged || entry.dump().find("Removed a verified phone") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tovan
