// The request guard and the error replies, through the running server and on
// their own.
#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/codes.h"
#include "core/devices.h"
#include "core/local_call.h"
#include "core/log.h"
#include "server/fixture.h"
#include "server/guard.h"
#include "server/throttle.h"

namespace tovan::test {
namespace {

// The refusal bodies are compared whole, so a changed word, key order or space in the server's
// text fails these tests. All three refusals share status 401, and the body alone tells which
// check turned the caller away.
constexpr std::string_view k_wrong_code_body =
    R"({"error":{"message":"My Devices: wrong access code. Copy it from Tovan Desktop into the phone's Tovan Desktop settings.","type":"tovan_desktop"}})";
constexpr std::string_view k_unlinked_body =
    R"({"error":{"message":"This device was unlinked from this PC. Scan the square in Tovan Desktop again to link it.","type":"tovan_desktop"}})";
constexpr std::string_view k_unverified_body =
    R"({"error":{"message":"This phone isn't verified yet. In Tovan: Settings → Tovan Desktop (your PC), enter the 6-digit code from your authenticator app and tap Verify.","type":"tovan_desktop"}})";

// The server is started before each test, so a test that needs other settings changes them on the
// running server through set_settings.
class Guard : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    start_server();
  }
  // Sends just the headers it is given. Without with_code the access code is missing, which the
  // refusal tests rely on.
  HttpReply devices(const Headers& headers) { return call("GET", "/v1/tovan/devices", headers); }
  // Sends the right access code and no device header, so a 404 or 500 from here is the handler's
  // own answer and not a refusal by the guard.
  HttpReply forget(const std::string& id) {
    return call("POST", "/v1/tovan/devices/forget", with_code({{"Content-Type", "application/json"}}),
                nlohmann::json{{"id", id}}.dump());
  }
  // Adds the access code to the given headers. The status check matters: an error reply has no
  // "devices" key and would come out as null, whose size is 0, just like an empty list.
  nlohmann::json listed(const Headers& headers = {}) {
    auto reply = devices(with_code(headers));
    EXPECT_EQ(reply.status, 200);
    return nlohmann::json::parse(reply.body, nullptr, false)["devices"];
  }
};

TEST_F(Guard, AccessCodeTable) {
  struct Case {
    std::string authorization;
    int status;
  };
  const std::string code = k_code;
  // Spaces around the code are dropped, a repeated "Bearer" glued together counts as one, and the
  // bare code passes too. The prefix is matched by case, so "bearer " stays part of the code and
  // makes it wrong. A code one character short or long is refused, which rules out a match on a
  // prefix.
  const Case cases[] = {
      {"", 401},
      {"Bearer " + code, 200},
      {"Bearer " + code + ".any-token", 200},  // two-step verification is off: the token is ignored
      {"Bearer     " + code + "  ", 200},
      {"BearerBearer " + code, 200},
      {code, 200},
      {"bearer " + code, 401},
      {"Bearer " + code.substr(0, code.size() - 1), 401},
      {"Bearer " + code + "x", 401},
      {"Bearer tovan-abcd-efgh-jkmm", 401},
      {"Bearer " + code + "\xC3\xA9", 401},  // a byte outside visible ASCII: as if missing
      {"Basic " + code, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    // The empty row sends no Authorization header at all, rather than one with an empty value.
    const auto reply = devices(c.authorization.empty() ? Headers{} : Headers{{"Authorization", c.authorization}});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply.body, k_wrong_code_body);
      EXPECT_EQ(reply.header("Content-Type"), "application/json");
    }
  }
  // Every refusal went to the activity log; the code never did.
  const auto errors = log_lines("err");
  // Seven of the twelve rows expect 401, and each refusal writes one line; the five admitted calls
  // write none. A new refused row in the table has to raise this number.
  EXPECT_EQ(errors.size(), 7u);
  for (const auto& line : errors) EXPECT_EQ(line.find(code), std::string::npos);

  // An empty access code in the settings admits nobody.
  set_settings([](Settings& s) { s.access_code.clear(); });
  // Compared plainly, the empty code sent here would equal the empty one in the settings, so an
  // unset code has to be refused before any comparison can let it through.
  EXPECT_EQ(devices({{"Authorization", "Bearer "}}).status, 401);
  EXPECT_EQ(devices({}).status, 401);
}

TEST_F(Guard, TheFileLogNamesTheRefusedCallerAndTheActivityLogDoesNot) {
  EXPECT_EQ(devices({{"Authorization", "Bearer wrong"}}).status, 401);
  // The flush comes before the read so that the refusal's line is already in the file.
  file_log_flush();
  const auto file_log = read_file(data_dir().value() / "tovan-desktop.log");
  // The caller's address is added at the end of the line, and the line break in the searched text
  // proves that nothing follows it.
  EXPECT_NE(file_log.find("My Devices: wrong access code. Copy it from Tovan Desktop into the phone's Tovan Desktop "
                          "settings. (from 127.0.0.1)\n"),
            std::string::npos);
  // The same message ends at its last sentence here, so the address suffix was left off.
  EXPECT_TRUE(log_lines("err").back().ends_with("settings."));
}

TEST_F(Guard, DevicesAreRecordedListedAndUnlinked) {
  // With the clock frozen, first_seen and last_seen can be compared as exact numbers.
  FrozenClock clock(1'700'000'000'000);
  // Without the device header nothing is recorded.
  EXPECT_EQ(listed().size(), 0u);
  // Merely listing the devices must not create the file either.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "devices.json"));

  // The name is sent with outer spaces and a run of three inside; it is stored as "My Pixel".
  auto phone = listed({{"x-tovan-device", "phone-1"}, {"x-tovan-device-name", "  My   Pixel "}});
  ASSERT_EQ(phone.size(), 1u);
  // "this" is true because the caller's own header carries the listed id. The call that links a
  // phone already finds it in the list.
  EXPECT_EQ(phone[0].dump(),
            R"({"first_seen":1700000000000,"id":"phone-1","last_seen":1700000000000,"name":"My Pixel","this":true})");
  EXPECT_EQ(log_lines("info").back(), "My Pixel linked to this PC");
  // The same entry, asked for without a device header, belongs to nobody in particular.
  EXPECT_EQ(listed()[0]["this"], false);

  // Polling within 30 s leaves the file alone; after it, last_seen moves.
  wait_for_device_writes(state_->settings_path);
  const auto before = read_file(dir_ / "devices.json");
  // 29 seconds after the recorded visit is still inside the 30-second span, so the file must keep
  // its exact bytes.
  clock.advance(29'000);
  listed({{"x-tovan-device", "phone-1"}, {"x-tovan-device-name", "My Pixel"}});
  wait_for_device_writes(state_->settings_path);
  EXPECT_EQ(read_file(dir_ / "devices.json"), before);
  // 29 + 2 makes 31 seconds since the recorded visit, so last_seen becomes 1'700'000'031'000. This
  // call sends no name, and the stored "My Pixel" stays, as the unlink reply further down shows.
  clock.advance(2'000);
  EXPECT_EQ(listed({{"x-tovan-device", "phone-1"}})[0]["last_seen"], 1'700'000'031'000);

  // A long id and name are cut.
  clock.advance(1'000);
  const std::string long_id(70, 'i');
  const std::string long_name(50, 'n');
  auto cut = listed({{"x-tovan-device", long_id}, {"x-tovan-device-name", long_name}});
  // Index 0 is the newest device: the clock moved a second past phone-1's last visit. Of 70
  // characters 64 are kept, and of the name's 50 the first 48, each followed by an ellipsis that
  // comes on top of the limit.
  EXPECT_EQ(cut[0]["id"], std::string(64, 'i') + "…");
  EXPECT_EQ(cut[0]["name"], std::string(48, 'n') + "…");

  // Unlinking: the device is refused from then on, even with the right code.
  auto reply = forget("phone-1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"name":"My Pixel","ok":true})");
  // The access code is right here, so the refusal can only come from the device id.
  reply = devices(with_code({{"x-tovan-device", "phone-1"}}));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, k_unlinked_body);
  // A second unlink finds nothing in the list and gets 404, the same as an empty id.
  reply = forget("phone-1");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":{"message":"That device isn't linked to this PC.","type":"tovan_desktop"}})");
  EXPECT_EQ(forget("").status, 404);
  // The unlinked check comes after the access code.
  EXPECT_EQ(devices({{"x-tovan-device", "phone-1"}}).body, k_wrong_code_body);
}

// The list is written by hand for speed: its bytes must stay those of the
// generic JSON writer, whatever the stored names hold.
TEST_F(Guard, TheListIsByteForByteTheGenericWriters) {
  FrozenClock clock(1'700'000'100'000);
  // Each name tests one escaping rule: quotes, backslash, a control character with a short escape
  // and one without, DEL, multi-byte letters, a sequence cut short, a stray byte and an empty
  // name.
  const std::string names[] = {
      "Pixel 8", "Ann's \"work\" phone", "back\\slash", "tab\there", "bell\x07", "del\x7f",
      "\xC3\x89milie\xE2\x80\x99s iPhone", "\xE6\x97\xA5\xE6\x9C\xAC", "cut \xE2\x80", "stray \xFF byte", "",
  };
  DeviceStore store;
  // Raised by one for each device, so no two share a last_seen and the newest-first order has no
  // ties.
  int64_t seen = 1'700'000'000'000;
  for (const auto& name : names) {
    store.devices.push_back({fmt::format("id-{}", store.devices.size()), name, 1'600'000'000'000, ++seen, {}});
  }
  // The id is escaped by the writer as well, so one with quotes in it is needed besides the odd
  // names.
  store.devices.push_back({"id-\"quoted\"", "Quoted id", 1'600'000'000'000, ++seen, {}});
  ASSERT_TRUE(save_device_store(*state_, store));

  // Called without a device, with a plain id and with the id that needs escaping, since "this"
  // depends on comparing the unescaped header with the stored id.
  for (const std::string caller : {"", "id-1", "id-\"quoted\""}) {
    SCOPED_TRACE(caller);
    const auto reply = devices(with_code(caller.empty() ? Headers{} : Headers{{"x-tovan-device", caller}}));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    nlohmann::json list = nlohmann::json::array();
    // Read after the request on purpose. The stored visits are about 100 seconds old, past the
    // 30-second span, so the request itself moves its caller's last_seen and place in the list.
    for (const auto& d : devices_newest_first(state_->settings_path))
      list.push_back({{"first_seen", d.first_seen},
                      {"id", d.id},
                      {"last_seen", d.last_seen},
                      {"name", d.name},
                      {"this", !caller.empty() && d.id == caller}});
    const nlohmann::json expected = {{"devices", list}};
    // Compact and without ASCII escaping, so letters such as É go out as they are. The replace
    // handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
    EXPECT_EQ(reply.body, expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

TEST_F(Guard, TheFiftyFirstDevicePushesOutTheLeastRecentlySeen) {
  FrozenClock clock(1'700'000'000'000);
  // The ids run from dev-0 to dev-50, each a second after the one before. The 51st push drops
  // dev-0, the longest unseen, so 50 remain from dev-50 down to dev-1.
  for (int i = 0; i < 51; ++i) {
    clock.advance(1'000);
    ASSERT_EQ(devices(with_code({{"x-tovan-device", fmt::format("dev-{}", i)}})).status, 200);
  }
  // Listing sends no device header, so the check itself doesn't add a device and push out another.
  const auto seen = listed();
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.front()["id"], "dev-50");
  EXPECT_EQ(seen.back()["id"], "dev-1");
  EXPECT_EQ(seen.back()["name"], "A device");
}

TEST_F(Guard, TwoStepVerification) {
  const int64_t now = 1'700'000'000'000;
  FrozenClock clock(now);
  const std::string token = "abcdefghjkmnpqrstuvwxyz234567892";
  // Taken before the settings are changed; the later comparison thus also shows that set_settings
  // itself announces nothing.
  const int changes = state_changes();
  set_settings([&](Settings& s) {
    s.require_2fa = true;
    // This phone comes first and its token differs, so the check has to look past the first
    // record. Both were last used 59 minutes ago, just under the hour after which a new time is
    // saved.
    s.devices.push_back({"aaaaaaaa", "Old phone", sha256_hex("other-token"), now - 5'000'000, now - 59 * 60'000});
    s.devices.push_back({"bbbbbbbb", "Phone", sha256_hex(token), now - 5'000'000, now - 59 * 60'000});
  });
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  // Each row carries the right access code, so only the second step decides. This program's own
  // secret replaces a token, but not on a call that also bears the relay's header: a relayed
  // caller has to bring its own token.
  const Case cases[] = {
      {"no token", with_code(), 401},
      {"empty token", {{"Authorization", std::string("Bearer ") + k_code + "."}}, 401},
      {"unknown token", {{"Authorization", std::string("Bearer ") + k_code + ".nope"}}, 401},
      {"token of a verified phone", {{"Authorization", std::string("Bearer ") + k_code + "." + token}}, 200},
      {"this program's own call", with_code({{"x-tovan-local", local_call_secret()}}), 200},
      {"own secret, relayed", with_code({{"x-tovan-local", local_call_secret()}, {"x-tovan-bridge-client", "phone"}}),
       401},
      {"wrong secret", with_code({{"x-tovan-local", std::string(64, '0')}}), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = devices(c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      // The body must be the one asking to verify, since the access code itself was accepted.
      EXPECT_EQ(reply.body, k_unverified_body);
    }
  }

  // Used 59 minutes before: the new time stays in memory.
  EXPECT_EQ(settings_snapshot(*state_).devices[1].last_used, now);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json"));
  EXPECT_EQ(state_changes(), changes);
  // Used 61 minutes before: saved and announced.
  clock.advance(61 * 60'000);
  // The table's admitted call moved last_used to now in memory, so the 61 minutes count from
  // there: 3'660'000 ms later the hour has passed and the time is written.
  EXPECT_EQ(devices({{"Authorization", std::string("Bearer ") + k_code + "." + token}}).status, 200);
  // Saved behind the request, which never waits for it.
  EXPECT_TRUE(wait_until([&] { return state_changes() == changes + 1; }));
  // Relies on the file being written by the time the change is announced; the wait above watches
  // only the count.
  const auto saved = nlohmann::json::parse(read_file(dir_ / "settings.json"));
  EXPECT_EQ(saved["devices"][1]["last_used"], now + 61 * 60'000);
  // The stored record holds the hash only.
  EXPECT_EQ(read_file(dir_ / "settings.json").find(token), std::string::npos);
}

TEST_F(Guard, ADamagedSettingsFileLeavesTwoStepVerificationOn) {
  Settings written = settings_snapshot(*state_);
  written.require_2fa = true;
  // Thirty-two characters, so that one of the cuts below can fall inside the value.
  written.totp_secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  const std::string whole = settings_json_text(written);
  const auto damaged = dir_ / "damaged" / "settings.json";
  std::filesystem::create_directories(damaged.parent_path());
  // The first cut falls right behind the key, its colon and space (15 characters), so the value of
  // require_2fa is lost. The second keeps 10 of the secret's 32 characters. Neither may read as
  // two-step verification being off.
  for (const size_t cut : {whole.find("\"require_2fa\": ") + 15, whole.find(written.totp_secret) + 10}) {
    SCOPED_TRACE(cut);
    write_file(damaged, whole.substr(0, cut));
    const auto loaded = load_settings(damaged);
    // Were the cut text taken for a whole file, the rest of the loop would prove nothing about
    // damage.
    ASSERT_TRUE(loaded.damaged);
    set_settings([&](Settings& s) { s = loaded.settings; });
    // The access code alone is not enough while two-step verification is on.
    const auto reply = devices(with_code());
    EXPECT_EQ(reply.status, 401);
    // The unverified reply, not the wrong-code one, also shows that the access code was still read
    // from the cut file.
    EXPECT_EQ(reply.body, k_unverified_body);
  }
}

TEST_F(Guard, SavesTheGuardCausesNeverFailItsRequestButAnUnlinkSays) {
  ASSERT_EQ(devices(with_code({{"x-tovan-device", "phone-1"}, {"x-tovan-device-name", "Pixel"}})).status, 200);
  wait_for_device_writes(state_->settings_path);
  // A directory stands where the temporary file should be opened, and the entry in it keeps a
  // plain remove from clearing it away.
  std::filesystem::create_directories(dir_ / "devices.json.tmp" / "x");  // no save can go through

  // A new device is admitted and listed; the failed write is said once.
  for (const char* id : {"tablet-1", "watch-1"}) {
    // Waiting after each device makes two separate writes fail, where one write could otherwise
    // cover both.
    EXPECT_EQ(devices(with_code({{"x-tovan-device", id}})).status, 200);
    wait_for_device_writes(state_->settings_path);
  }
  const auto errors = log_lines("err");
  // Two writes failed, yet one line is logged.
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& line) { return line.starts_with("Couldn't save devices.json"); }),
            1);
  // phone-1, tablet-1 and watch-1: the list comes from memory, so the failed writes don't show in
  // it.
  EXPECT_EQ(listed().size(), 3u);

  // An unlink that could not be saved answers 5xx, but the device is refused
  // for the rest of the run.
  const auto reply = forget("phone-1");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":{"message":"Couldn't save devices.json: Is a directory","type":"tovan_desktop"}})");
  EXPECT_EQ(devices(with_code({{"x-tovan-device", "phone-1"}})).status, 401);

  // The next change writes everything.
  std::filesystem::remove_all(dir_ / "devices.json.tmp");
  // A new device triggers the save; the file must then also hold the changes whose own writes
  // failed.
  EXPECT_EQ(devices(with_code({{"x-tovan-device", "new-1"}})).status, 200);
  wait_for_device_writes(state_->settings_path);
  const auto stored = load_device_store(state_->settings_path);
  EXPECT_EQ(stored.blocked, std::vector<std::string>{"phone-1"});
  // tablet-1, watch-1 and new-1. phone-1 has left the devices and stands in the blocked list
  // alone.
  EXPECT_EQ(stored.devices.size(), 3u);
}

TEST_F(Guard, GuardRefusalsCountForTheThrottleAndOtherAnswersDoNot) {
  // No access code is among these headers, so the guard refuses them; the relay's header makes
  // "relay:phone" the key the failures are counted under.
  const Headers relayed = {{"x-tovan-bridge-client", "phone"}, {"x-tovan-local", local_call_secret()}};
  EXPECT_EQ(devices(relayed).status, 401);
  // Wrong content type, unknown path and wrong method fail for reasons other than the access code,
  // so the count stays at the 1 from the first call.
  EXPECT_EQ(call("POST", "/v1/tovan/pair", relayed, "").status, 415);
  EXPECT_EQ(call("GET", "/nowhere", relayed).status, 404);
  EXPECT_EQ(call("PUT", "/v1/tovan/devices", relayed).status, 405);
  EXPECT_EQ(throttle_failures("relay:phone"), 1u);
  EXPECT_EQ(forget("nobody").status, 404);  // a handler's own error: not relayed, not counted
  // The same caller with the right code: one admitted call clears its count.
  EXPECT_EQ(devices(with_code(relayed)).status, 200);
  EXPECT_EQ(throttle_failures("relay:phone"), 0u);
}

Request request_with(Headers headers) {
  Request req;
  for (auto& [n, v] : headers) req.headers.push_back({n, v});
  return req;
}

// The first dot ends the code, and later dots belong to the token. Only prefixes glued together
// are stripped as one: of "Bearer Bearer abc" the second word stays in the code. A byte outside
// visible ASCII empties both parts.
TEST(GuardParts, SplitBearerAndDeviceHeaders) {
  struct Case {
    std::string value;
    std::string code;
    std::string token;
  };
  const Case cases[] = {
      {"Bearer abc.def.ghi", "abc", "def.ghi"},
      {"  Bearer\tabc  ", "abc", ""},
      {"BearerBearerBearer abc", "abc", ""},
      {"Bearer Bearer abc", "Bearer abc", ""},
      {"bearer abc", "bearer abc", ""},
      {"Bearer .tok", "", "tok"},
      {"Bearer ab\x7F", "", ""},
  };
  for (const auto& c : cases) {
    const auto got = split_bearer(request_with({{"authorization", c.value}}));
    EXPECT_EQ(got.code, c.code) << c.value;
    EXPECT_EQ(got.token, c.token) << c.value;
  }
  // A tab and a space become one space, and a name that isn't valid UTF-8 becomes empty. The
  // mixed-case header name must be found as well.
  const auto device = read_device_headers(request_with({{"X-Tovan-Device", "id\t 1"}, {"x-tovan-device-name", "\xFF"}}));
  EXPECT_EQ(device.id, "id 1");
  EXPECT_EQ(device.name, "");
  // Browsers send Sec-Fetch-Mode by themselves, so it marks a web page's request; a Referer alone
  // doesn't.
  EXPECT_TRUE(is_web_page_request(request_with({{"Sec-Fetch-Mode", "cors"}})));
  EXPECT_FALSE(is_web_page_request(request_with({{"Referer", "x"}})));
}

TEST(GuardParts, ErrorResponseStatusAndShape) {
  AppState state;
  struct Case {
    int given;
    int sent;
  };
  // Statuses from 100 to 999 are sent as given. Anything outside, such as 99 or 1000, becomes 502.
  for (const auto c : {Case{99, 502}, Case{1000, 502}, Case{100, 100}, Case{429, 429}, Case{999, 999}}) {
    const auto res = error_response(state, c.given, "Nope \"quoted\" → done");
    EXPECT_EQ(res.status, c.sent);
    EXPECT_EQ(res.body, R"({"error":{"message":"Nope \"quoted\" → done","type":"tovan_desktop"}})");
  }
  const auto ring = log_ring_copy(state);
  // One line for each of the five calls: the ring of a fresh state starts empty, and building an
  // error reply is also what logs it. The logged text is unescaped.
  ASSERT_EQ(ring.size(), 5u);
  EXPECT_EQ(ring[0].kind, "err");
  EXPECT_EQ(ring[0].text, "Nope \"quoted\" → done");
}

}  // namespace
}  // namespace tovan::test
