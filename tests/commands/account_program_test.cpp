// The maker account's commands, linking by code and the list of linked PCs
// through the running program, with the relay and its account service at a
// loopback stand-in.
#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/running_window.h"
#include "support/fake_http.h"
#include "support/fake_relay.h"
#include "support/loopback_http.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// This code is both PC A's access code in its settings and the bearer token that account_api
// sends. A window started with another code can't be reached through that helper.
constexpr const char* k_account_code_a = "tovan-aaaa-bbbb-cccc";
constexpr const char* k_account_code_b = "tovan-dddd-eeee-ffff";
// The fake service hands this token out at sign-in and expects it back as a bearer. The first test
// also searches the log and settings.json for it, so the text has to be unique enough that a hit
// means a leak.
constexpr const char* k_account_token = "acct-secret-token-1";

// Timings of the account's requests scaled down.
void scale_account_timings(RunningWindow& pc) {
  // Has to run before start(), because the program learns of the overrides file through an
  // environment variable set on its box.
  const auto file = pc.box.root() / "overrides.json";
  write_file(file, Json{{"timings", {{"account_request_limit", 1'500}, {"pc_online_limit", 1'000}}}}.dump());
  pc.box.set_env("TOVAN_TEST_OVERRIDES", file.string());
}

// Content-Length comes from the body, so a GET without one sends 0. Connection: close lets the end
// of the connection mark the end of the reply.
HttpReply account_api(RunningWindow& pc, const std::string& method, const std::string& target, const std::string& body = {}) {
  return send_http(pc.api_port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                            "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                                            "Content-Length: {}\r\n\r\n{}",
                                            method, target, k_account_code_a, body.size(), body));
}

// Keeps the relay's order, so at(0) is the first call of that op. The result is a copy taken at
// that moment; a count after a later command needs a fresh call.
std::vector<AccountCall> account_calls_of(const FakeRelay& relay, std::string_view op) {
  std::vector<AccountCall> out;
  for (auto& c : relay.account_calls())
    if (c.op == op) out.push_back(c);
  return out;
}

// One account goes through sign-in, listing, refresh, the phone's list and sign-out in a single
// run. Each step relies on what the step before it left behind, so the blocks can't be reordered.
TEST(AccountProgram, SignInRegistersThisPcLinksTheAccountsPcsAndSignsOut) {
  FakeRelay relay;
  relay.expect_account_token(k_account_token);
  relay.answer_account("code", 200, R"({"newAccount":true})");
  relay.answer_account("verify", 200, fmt::format(R"({{"token":"{}","account":{{"email":"me@example.test"}}}})", k_account_token));
  relay.answer_account("pc", 200, "{}");
  // Of these three entries one is the PC itself and one has an address where an id belongs. Only
  // Bravo may end up among the linked machines.
  relay.answer_account("pcs", 200, R"({"pcs":[{"pc":"pcaaaa01","code":"x","name":"Me"},
    {"pc":"pcbbbb02","code":"cb","name":"Bravo"},{"pc":"127.0.0.1:1","code":"c","name":"A host"}]})");
  relay.answer_account("me", 200, R"({"email":"new@example.test"})");
  relay.answer_account("signout", 200, "{}", true);  // a stalled service
  // The relay address ends in a slash here and has none in the other tests, so both spellings of
  // the setting are exercised.
  RunningWindow a(Json{{"pc_id", "pcaaaa01"}, {"access_code", k_account_code_a}, {"bridge_url", relay.base_url() + "/"}});
  // This is the name the PC registers under: the "pc" call further down has to carry "Alpha". It
  // is set before start() so that the program inherits it.
  a.box.set_env("COMPUTERNAME", "Alpha");
  scale_account_timings(a);
  a.start();

  EXPECT_EQ(account_api(a, "GET", "/v1/tovan/account").body, R"({"email":""})");
  // The padding around the address must be gone from the request the service receives, and the
  // reply is the service's newAccount flag.
  auto fresh = a.window->invoke("account_code", {{"email", "  me@example.test "}});
  ASSERT_TRUE(fresh.ok) << fresh.value;
  EXPECT_EQ(fresh.value, true);
  EXPECT_EQ(Json::parse(account_calls_of(relay, "code").at(0).body), Json({{"email", "me@example.test"}}));

  auto verified = a.window->invoke("account_verify", {{"email", " me@example.test"}, {"code", " 123456 "}, {"username", "Me "}});
  ASSERT_TRUE(verified.ok) << verified.value;
  EXPECT_EQ(verified.value, "me@example.test");
  // Both sides are compared as parsed JSON, so the order of the keys in the request doesn't
  // matter.
  EXPECT_EQ(Json::parse(account_calls_of(relay, "verify").at(0).body),
            Json({{"code", "123456"}, {"email", "me@example.test"}, {"username", "Me"}}));
  // Verifying a code does more than store the account: it registers this PC once and then fetches
  // the account's PCs once.
  const auto pc = account_calls_of(relay, "pc");
  ASSERT_EQ(pc.size(), 1u);
  EXPECT_EQ(Json::parse(pc[0].body), Json({{"code", k_account_code_a}, {"name", "Alpha"}, {"pc", "pcaaaa01"}}));
  EXPECT_EQ(account_calls_of(relay, "pcs").size(), 1u);
  // The service's "pc" is stored as "reach". The PC's own entry and the one with an address for an
  // id are left out.
  const auto machines = Json::parse(read_file(a.box.data_dir() / "machines.json"));
  EXPECT_EQ(machines, Json::parse(R"([{"name":"Bravo","reach":"pcbbbb02","code":"cb"}])"));
  EXPECT_EQ(a.state()["account_email"], "me@example.test");
  EXPECT_EQ(account_api(a, "GET", "/v1/tovan/account").body, R"({"email":"me@example.test"})");

  // Two lists within the minute ask the account once more at most (the sign-in's sync counted).
  for (int i = 0; i < 2; ++i) {
    auto listed = a.window->invoke("linked_pcs");
    ASSERT_TRUE(listed.ok);
    // Bravo is linked but never connects to this relay, so it is listed as offline instead of
    // being dropped.
    EXPECT_EQ(listed.value, Json::parse(R"([{"name":"Bravo","online":false}])"));
  }
  // Still the single fetch made at sign-in: neither of the two lists went back to the service.
  EXPECT_EQ(account_calls_of(relay, "pcs").size(), 1u);

  // The service now names a different address than the one signed in with, so the new value can
  // only come from its "me" answer.
  auto refreshed = a.window->invoke("account_refresh");
  ASSERT_TRUE(refreshed.ok) << refreshed.value;
  EXPECT_EQ(refreshed.value, "new@example.test");
  EXPECT_EQ(account_calls_of(relay, "me").at(0).authorization, std::string("Bearer ") + k_account_token);

  // The phone's list of other PCs.
  const std::string pcs = R"({"pcs":[{"pc":" PCBBBB02 ","code":"cb","name":"Bravo","kind":"Windows"},
    {"pc":"pcaaaa01","code":"own"},{"pc":"pc-b02","code":"x"},{"pc":"short"},"text"]})";
  // One of the five entries survives. " PCBBBB02 " is trimmed and lower-cased to "pcbbbb02"; the
  // PC's own id, the malformed ids and the bare text are skipped without failing the request.
  EXPECT_EQ(account_api(a, "POST", "/v1/tovan/pcs", pcs).body, R"({"ok":true})");
  auto settings = Json::parse(read_file(a.box.data_dir() / "settings.json"));
  ASSERT_EQ(settings["other_pcs"].size(), 1u) << settings["other_pcs"];
  EXPECT_EQ(settings["other_pcs"][0]["id"], "pcbbbb02");
  // A body without a "pcs" list is accepted and empties the stored list; it does not leave the old
  // one in place.
  EXPECT_EQ(account_api(a, "POST", "/v1/tovan/pcs", "{}").body, R"({"ok":true})");
  settings = Json::parse(read_file(a.box.data_dir() / "settings.json"));
  EXPECT_TRUE(settings["other_pcs"].empty());
  EXPECT_EQ(account_api(a, "GET", "/v1/tovan/account", "").status, 200);
  // Without the access code the routes refuse.
  EXPECT_EQ(send_http(a.api_port, "GET /v1/tovan/account HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status,
            401);

  // Sign-out with the service stalled still clears the account.
  auto out = a.window->invoke("account_sign_out");
  ASSERT_TRUE(out.ok) << out.value;
  EXPECT_TRUE(out.value.is_null());
  EXPECT_EQ(a.state()["account_email"], "");
  // The request still carried the token, so sign-out tells the service with the account's own
  // bearer even though no reply comes in time.
  EXPECT_EQ(account_calls_of(relay, "signout").at(0).authorization, std::string("Bearer ") + k_account_token);
  EXPECT_EQ(account_api(a, "GET", "/v1/tovan/account").body, R"({"email":""})");
  // Signed out, a refresh answers an empty address without asking the service: the "me" count
  // stays at the one call made earlier.
  auto signed_out = a.window->invoke("account_refresh");
  EXPECT_EQ(signed_out.value, "");
  EXPECT_EQ(account_calls_of(relay, "me").size(), 1u);

  // Only the window is dropped. The box outlives it and still gives the paths of the log and the
  // settings read below.
  a.window.reset();
  EXPECT_EQ(read_file(a.box.log_file()).find(k_account_token), std::string::npos);
  EXPECT_EQ(read_file(a.box.data_dir() / "settings.json").find(k_account_token), std::string::npos);
}

TEST(AccountProgram, RefusalsOfTheServiceAreTheUsersMessages) {
  FakeRelay relay;
  relay.expect_account_token(k_account_token);
  RunningWindow a(Json{{"pc_id", "pcaaaa01"}, {"access_code", k_account_code_a}, {"bridge_url", relay.base_url()}});
  scale_account_timings(a);
  a.start();
  // "reply" is the command's value when ok is true and the message shown to the user when it is
  // false.
  struct Case {
    std::string command;
    Json args;
    std::string op;
    int status;
    std::string body;
    bool ok;
    Json reply;
  };
  const Json verify = {{"email", " typed@example.test "}, {"code", "1"}, {"username", "u"}};
  // A 200 without newAccount means false. A refusal's error.message is passed on as it is, while
  // an HTML page or a flat "error" string falls back to the general sentence. A verify answer
  // without a usable token fails despite its 200.
  const Case cases[] = {
      {"account_code", {{"email", "a@b"}}, "code", 200, "{}", true, false},
      {"account_code", {{"email", "a@b"}}, "code", 400, R"({"error":{"message":"That address looks wrong."}})", false,
       "That address looks wrong."},
      {"account_code", {{"email", "a@b"}}, "code", 500, "<html>oops</html>", false, "That didn't work."},
      {"account_code", {{"email", "a@b"}}, "code", 500, R"({"error":"flat"})", false, "That didn't work."},
      {"account_verify", verify, "verify", 200, R"({"account":{"email":"x@y"}})", false, "Tovan didn't hand back a sign-in."},
      {"account_verify", verify, "verify", 200, R"({"token":""})", false, "Tovan didn't hand back a sign-in."},
  };
  // The answer is set again before each command, so a row gets its own reply. All rows share one
  // window, which lets the check after the loop cover them together.
  for (const auto& c : cases) {
    relay.answer_account(c.op, c.status, c.body);
    auto reply = a.window->invoke(c.command, c.args);
    EXPECT_EQ(reply.ok, c.ok) << c.command << " " << c.body;
    EXPECT_EQ(reply.value, c.reply) << c.command << " " << c.body;
  }
  // One of the failed verify answers did name an address; without a token it must not be stored.
  EXPECT_EQ(a.state()["account_email"], "");

  // A token without an account object keeps the typed address; the PC's
  // registration refused leaves the account stored.
  relay.answer_account("verify", 200, fmt::format(R"({{"token":"{}"}})", k_account_token));
  // The service's own "No." is not shown for this step; the user gets a fixed sentence about the
  // PC instead.
  relay.answer_account("pc", 403, R"({"error":{"message":"No."}})");
  auto refused = a.window->invoke("account_verify", verify);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Tovan wouldn't take this PC just now.");
  EXPECT_EQ(a.state()["account_email"], "typed@example.test");
  // The refused registration ends the sign-in before the account's PCs are fetched.
  EXPECT_TRUE(account_calls_of(relay, "pcs").empty());

  // The service gone: "Couldn't reach Tovan: …".
  relay.answer_account("me", 200, "{}", true);
  auto gone = a.window->invoke("account_refresh");
  EXPECT_FALSE(gone.ok);
  // Only the beginning is compared, because the rest of the message depends on how the request
  // failed.
  EXPECT_TRUE(gone.value.get<std::string>().starts_with("Couldn't reach Tovan: ")) << gone.value;
  EXPECT_EQ(a.state()["account_email"], "typed@example.test");
}

TEST(AccountProgram, TwoPcsOnTheRelayLinkByCodeAndTheListShowsTheOtherOnline) {
  FakeRelay relay;
  RunningWindow a(Json{{"pc_id", "pcaaaa01"}, {"access_code", k_account_code_a}, {"use_bridge", true}, {"bridge_url", relay.base_url()}});
  RunningWindow b(Json{{"pc_id", "pcbbbb02"}, {"access_code", k_account_code_b}, {"use_bridge", true}, {"bridge_url", relay.base_url()}});
  a.box.set_env("COMPUTERNAME", "Alpha");
  b.box.set_env("COMPUTERNAME", "Bravo");
  scale_account_timings(a);
  a.start();
  b.start();
  // Both PCs must be connected before any code is tried, or B could look absent simply because it
  // hadn't reached the relay yet.
  ASSERT_TRUE(relay.wait_for([&] { return relay.open_connections() >= 2; }));

  // The id is right and only the access code is wrong, so B is reached and refuses. An id nobody
  // has gives a different message below.
  auto old = a.window->invoke("peer_link_code", {{"code", "pcbbbb02.tovan-old-code"}});
  EXPECT_FALSE(old.ok);
  EXPECT_EQ(old.value, "That code didn't open it. Copy it again from that computer: it changes when New code is pressed.");
  // The id is written in capitals to show that a PC recognises itself whatever the case.
  auto own = a.window->invoke("peer_link_code", {{"code", fmt::format("PCAAAA01.{}", k_account_code_a)}});
  EXPECT_EQ(own.value, "That's this computer's own code.");
  auto nobody = a.window->invoke("peer_link_code", {{"code", "pcnobody9.code"}});
  EXPECT_EQ(nobody.value, "That computer didn't answer. Is Tovan Desktop open on it?");

  // Blanks around the id, the dot and the code are tolerated. The code carries no name, so "Bravo"
  // has to come from B itself.
  auto linked = a.window->invoke("peer_link_code", {{"code", fmt::format(" pcbbbb02 . {} ", k_account_code_b)}}, std::chrono::seconds(40));
  ASSERT_TRUE(linked.ok) << linked.value;
  EXPECT_EQ(linked.value, "Bravo");
  EXPECT_EQ(Json::parse(read_file(a.box.data_dir() / "machines.json")),
            Json::parse(fmt::format(R"([{{"name":"Bravo","reach":"pcbbbb02","code":"{}"}}])", k_account_code_b)));

  // Nothing listens on this port, so the machine added with it is a linked PC that can't answer.
  const auto dead = free_tcp_port();
  // Forgetting an unknown name is not an error; the command succeeds and leaves Bravo linked.
  ASSERT_TRUE(a.window->invoke("forget_pc", {{"name", "nobody"}}).ok);
  HttpReply added = account_api(a, "POST", "/v1/tovan/machines",
                        Json{{"name", "Closed"}, {"reach", fmt::format("127.0.0.1:{}", dead)}, {"code", "c"}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  auto listed = a.window->invoke("linked_pcs");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value, Json::parse(R"([{"name":"Bravo","online":true},{"name":"Closed","online":false}])"));

  // The phone hands A its list of PCs: the other-PC commands reach B through the relay.
  const Json pcs = {{"pcs", Json::array({{{"pc", "pcbbbb02"}, {"code", k_account_code_b}, {"name", "Bravo"}}})}};
  ASSERT_EQ(account_api(a, "POST", "/v1/tovan/pcs", pcs.dump()).status, 200);
  // The path is given without the /v1 prefix that direct requests use. B has no account, so its
  // address is empty and only the key "email" can be looked for.
  auto called = a.window->invoke("pc_call", {{"pc", "pcbbbb02"}, {"method", "GET"}, {"path", "/tovan/account"}});
  ASSERT_TRUE(called.ok) << called.value;
  EXPECT_NE(called.value.dump().find("email"), std::string::npos) << called.value;
  std::string bytes(5 * 1024 * 1024, '\0');
  // Gives the file changing content, so a zeroed or damaged stretch shows up. Byte 1 is 131 >> 7 =
  // 1, and byte 1000 is 131000 >> 7 = 1023, cut to its low eight bits, 255.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
  const auto file = a.box.root() / "five.bin";
  write_file(file, bytes);
  auto uploaded = a.window->invoke("upload_file", {{"pc", "pcbbbb02"}, {"path", file.string()}}, std::chrono::seconds(60));
  ASSERT_TRUE(uploaded.ok) << uploaded.value;
  // The answer is the path where B saved the file, readable here because both PCs run on this
  // machine. Comparing inside EXPECT_TRUE keeps five megabytes out of a failure message.
  EXPECT_TRUE(read_file(uploaded.value.get<std::string>()) == bytes) << uploaded.value;
  // The x-tovan-local header must not appear in a frame that crosses the relay.
  for (const auto& frame : relay.frames()) EXPECT_EQ(frame.find("x-tovan-local"), std::string::npos);

  // Names match without regard to case or outer blanks. The second attempt answers false because
  // the entry is already gone.
  auto forgot = a.window->invoke("forget_pc", {{"name", " BRAVO "}});
  EXPECT_EQ(forgot.value, true);
  EXPECT_EQ(a.window->invoke("forget_pc", {{"name", "bravo"}}).value, false);
  EXPECT_EQ(a.window->invoke("linked_pcs").value, Json::parse(R"([{"name":"Closed","online":false}])"));

  a.window.reset();
  EXPECT_EQ(read_file(a.box.log_file()).find(k_account_code_b), std::string::npos);
}

TEST(DriveProgram, SignInThroughTheBrowserShowsTheEMailAndKeepsTheTokensPrivate) {
  const std::string secret = "drive-client-secret-9", refresh = "drive-refresh-9", access = "drive-access-9";
  // One server plays both the token endpoint and the user info endpoint; services() below points
  // the program at it.
  FakeHttpServer google;
  google.on("POST", "/token", FakeAnswer{200, "application/json", {}, 0,
                                         {{0, fmt::format(R"({{"access_token":"{}","refresh_token":"{}"}})", access, refresh)}}});
  google.on("GET", "/oauth2/v2/userinfo", FakeAnswer{200, "application/json", {}, 0, {{0, R"({"email":"me@gmail.test"})"}}});
  RunningWindow a;
  a.services({{"google_oauth", google.base_url()}, {"drive", google.base_url()}, {"google_accounts", "http://127.0.0.1:1"}});
  // The browser: asks for the site icon, then comes back with the code and the state.
  a.fake("xdg-open", R"(url="$1"
state=$(printf '%s' "$url" | sed -n 's/.*[?&]state=\([^&]*\).*/\1/p')
port=$(printf '%s' "$url" | sed -n 's/.*redirect_uri=http%3A%2F%2F127.0.0.1%3A\([0-9]*\).*/\1/p')
( curl -s "http://127.0.0.1:$port/favicon.ico" >/dev/null
  curl -s "http://127.0.0.1:$port/?code=c1&state=$state" >/dev/null ) </dev/null >/dev/null 2>&1 &
exit 0
)");
  a.start();
  // The first value tells whether a client id and secret are saved, the second is the signed-in
  // address. Signing out later clears only the second.
  EXPECT_EQ(a.window->invoke("gdrive_status").value, Json::parse(R"([false,""])"));
  EXPECT_EQ(a.window->invoke("gdrive_sign_in").value, "Add the Google client id and secret first (Google Drive card).");
  ASSERT_TRUE(a.window->invoke("gdrive_save_client", {{"id", " my-client "}, {"secret", secret}}).ok);
  // The fake browser reads the state and the port from the address it is given. Its icon request
  // carries no code and must not end the sign-in; the request after it, with c1 and the matching
  // state, completes it.
  auto signed_in = a.window->invoke("gdrive_sign_in", Json::object(), std::chrono::seconds(30));
  ASSERT_TRUE(signed_in.ok) << signed_in.value;
  EXPECT_EQ(signed_in.value, "me@gmail.test");
  EXPECT_EQ(a.window->invoke("gdrive_status").value, Json::parse(R"([true,"me@gmail.test"])"));
  const auto store = a.box.data_dir() / "gdrive.json";
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // The store holds the refresh token, so only its owner may read or write it. The mask removes
  // the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Json::parse(read_file(store))["refresh"] == refresh);
  ASSERT_TRUE(a.window->invoke("gdrive_sign_out").ok);
  EXPECT_EQ(a.window->invoke("gdrive_status").value, Json::parse(R"([true,""])"));
  a.window.reset();
  const auto log = read_file(a.box.log_file());
  // The client secret and both tokens were all used during this run, and none of them may have
  // reached the log.
  for (const auto& hidden : {secret, refresh, access}) EXPECT_EQ(log.find(hidden), std::string::npos);
}

}  // namespace
}  // namespace tovan::test
