/*
 * Checks how stored sign-in tokens are renewed, filled from a service reply and read for their
 * claims. The fixture tests put tokens straight into the settings, ask for an access token and
 * compare the result with what the settings hold and what the fake service was sent. The remaining
 * tests call the reply and claim readers directly. Expiry checks rest on a frozen clock in
 * milliseconds, while exp and expires_in are in seconds, so expected values convert between the
 * two.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "models/chatgpt_tokens.h"
#include "chatgpt_support.h"
#include "models_fixture.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

using nlohmann::json;
using test::ChatgptServices;
using test::FakeAnswer;
using test::FakeHttpServer;
using test::make_jwt;

constexpr int64_t k_now = ChatgptServices::k_now;

// The delay holds back the start of the answer, which lets a test keep a renewal in progress while
// other callers arrive.
FakeAnswer token_answer(const json& reply, int64_t delay_ms = 0) {
  FakeAnswer a;
  a.head_delay_ms = delay_ms;
  a.pieces = {{0, reply.dump()}};
  return a;
}

struct ChatgptTokensTest : test::ModelsFixture {
  FakeHttpServer auth;
  ChatgptServices services{auth.base_url()};

  // Writes to the in-memory settings only, under their mutex. Tokens found in the settings file
  // afterwards were therefore saved by the code under test.
  void sign_in_with(int64_t expires_at) {
    std::lock_guard lock(state->settings_mutex);
    state->settings.chatgpt = Tokens{"old-access", "old-refresh", make_jwt({{"email", "a@b.c"}}), "acct-old", expires_at};
  }
  std::optional<Tokens> stored() { return settings_snapshot(*state).chatgpt; }
};

TEST_F(ChatgptTokensTest, RenewsOnlyWithinTheMarginAndSavesTheNewTokens) {
  // 7200 seconds past the frozen time. The reply also says expires_in 60, so the expiry checked at
  // the end shows that the token's own exp claim wins.
  const std::string fresh = make_jwt({{"exp", k_now / 1000 + 7200}});
  auth.on("POST", "/oauth/token", token_answer({{"access_token", fresh}, {"expires_in", 60}}));
  struct Case {
    int64_t ahead_ms;
    bool renews;
  };
  // The margin is five minutes and includes its edge: 300'000 ms ahead renews, 300'001 does not. A
  // token long expired is renewed in the same way.
  for (const auto& c : std::vector<Case>{{300'001, false}, {300'000, true}, {1, true}, {-5'000'000, true}}) {
    // Makes the request count apply to one case. The last case renews, so its request is still
    // there for the checks after the loop.
    auth.clear_requests();
    sign_in_with(k_now + c.ahead_ms);
    auto tokens = test::run_task(chatgpt_access_token(state));
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(auth.requests().size(), c.renews ? 1u : 0u) << c.ahead_ms;
    EXPECT_EQ(tokens->access, c.renews ? fresh : "old-access") << c.ahead_ms;
    EXPECT_EQ(*stored(), *tokens) << c.ahead_ms;
  }
  // The refresh request and what was kept of the old sign-in.
  const auto sent = auth.requests().at(0);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(sent.body), (json{{"client_id", k_chatgpt_client_id},
                                          {"grant_type", "refresh_token"},
                                          {"refresh_token", "old-refresh"},
                                          {"scope", "openid profile email"}}));
  const Tokens renewed = *stored();
  // The reply held no refresh token and no account, so both stay from the earlier sign-in.
  // Dropping the refresh token would make the next renewal impossible.
  EXPECT_EQ(renewed.refresh, "old-refresh");
  EXPECT_EQ(renewed.account_id, "acct-old");
  EXPECT_EQ(renewed.expires_at, (k_now / 1000 + 7200) * 1000);
  const auto saved = json::parse(test::read_file(state->settings_path));
  EXPECT_EQ(saved["chatgpt"]["access"], fresh);
}

TEST_F(ChatgptTokensTest, FailuresSayWhyAndChangeNothing) {
  struct Case {
    std::string name;
    std::optional<FakeAnswer> answer;
    std::string error;
  };
  // Longer than the 200-character limit and full of repeated blanks and line breaks, so both the
  // squashing and the clipping show in the expected message.
  const std::string long_body = "{\"error\":   \"invalid_grant\",\n\n \"why\": \"" + std::string(300, 'x') + "\"}";
  // A refused request and an unreadable body are wrapped in the "sign-in expired" message, while
  // valid JSON without an access token gives its own short error. The refresh token in that second
  // reply must not be stored either.
  const std::vector<Case> cases = {
      {"refused", test::error_answer(400, long_body),
       "ChatGPT sign-in expired (token request failed (400): " + squash_and_clip(long_body, 200) +
           "). Sign in again in Tovan Desktop."},
      {"no access token", token_answer({{"refresh_token", "r2"}}), "No access token came back"},
      {"not json", test::error_answer(200, "<html>", "text/html"), ""},
  };
  for (const auto& c : cases) {
    auth.on("POST", "/oauth/token", *c.answer);
    // One millisecond past expiry, so the call can't be met from the stored token and has to reach
    // the failing service.
    sign_in_with(k_now - 1);
    const Tokens before = *stored();
    auto tokens = test::run_task(chatgpt_access_token(state));
    ASSERT_FALSE(tokens) << c.name;
    if (c.error.empty())  // the JSON reader's own text inside
      EXPECT_TRUE(tokens.error().starts_with("ChatGPT sign-in expired (") &&
                  tokens.error().ends_with("). Sign in again in Tovan Desktop."))
          << c.name;
    else
      EXPECT_EQ(tokens.error(), c.error) << c.name;
    // The refresh token was part of the request, and error text is shown to people, so it must not
    // appear there.
    EXPECT_EQ(tokens.error().find("old-refresh"), std::string::npos);
    EXPECT_EQ(*stored(), before) << c.name;
  }
  {
    // The inner scope releases the mutex before the token call below, which has to read these same
    // settings.
    std::lock_guard lock(state->settings_mutex);
    state->settings.chatgpt.reset();
  }
  auto none = test::run_task(chatgpt_access_token(state));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Not signed in to ChatGPT. Open Tovan Desktop and sign in.");
}

// One second left is within the margin, so all four callers want a renewal, and the 300 ms delay
// gives them time to overlap. The new token lasts an hour, well outside the margin, so a caller
// arriving late finds it fresh and sends nothing.
TEST_F(ChatgptTokensTest, CallersNearExpiryShareOneRenewal) {
  auth.on("POST", "/oauth/token",
          token_answer({{"access_token", make_jwt({{"exp", k_now / 1000 + 3600}})}, {"refresh_token", "new-refresh"}},
                       300));
  sign_in_with(k_now + 1000);
  std::vector<std::future<std::expected<Tokens, std::string>>> callers;
  // The async policy gives each call its own thread. With deferred calls they would run one by one
  // inside get() and never compete.
  for (int i = 0; i < 4; ++i)
    callers.push_back(std::async(std::launch::async, [this] { return test::run_task(chatgpt_access_token(state)); }));
  for (auto& c : callers) {
    auto tokens = c.get();
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(tokens->refresh, "new-refresh");
  }
  // Counted after every future has delivered, so no caller can still add a request.
  EXPECT_EQ(auth.requests().size(), 1u);
}

TEST(ChatgptTokenReply, FillsEachFieldFromTheReplyTheTokensOrWhatCameBefore) {
  // Needed for its frozen clock, which makes the default expiry an exact number. No server is
  // started for the address.
  test::ChatgptServices clock("http://127.0.0.1:1");
  // Each field has its own recognisable value, so a wanted result shows where it came from. The
  // old expiry of 5 appears in none of them: it is worked out anew for each reply.
  const Tokens previous{"a0", "r0", "i0", "acct-0", 5};
  const std::string id_with_account = make_jwt(test::auth_claim("acct-id"));
  const std::string access_with_account = make_jwt(test::auth_claim("acct-access"));
  struct Case {
    std::string name;
    json reply;
    std::optional<Tokens> previous;
    Tokens want;
  };
  // An exp claim decides the expiry first, then a whole-number expires_in, then one hour; 1.5 is
  // skipped and falls through to the hour. An exp of 1234 seconds becomes 1'234'000 ms even though
  // that is long past. Empty texts count as absent and keep the old value, and an account claim in
  // either token replaces the old account.
  const std::vector<Case> cases = {
      {"first sign-in, bare", {{"access_token", "opaque"}}, std::nullopt, {"opaque", "", "", "", k_now + 3'600'000}},
      {"expires_in", {{"access_token", "opaque"}, {"expires_in", 60}}, previous, {"opaque", "r0", "i0", "acct-0", k_now + 60'000}},
      {"fractional expires_in ignored", {{"access_token", "opaque"}, {"expires_in", 1.5}}, previous, {"opaque", "r0", "i0", "acct-0", k_now + 3'600'000}},
      {"exp wins", {{"access_token", make_jwt({{"exp", 1234}})}, {"expires_in", 60}}, previous,
       {make_jwt({{"exp", 1234}}), "r0", "i0", "acct-0", 1'234'000}},
      {"empty texts keep", {{"access_token", "x"}, {"refresh_token", ""}, {"id_token", ""}}, previous, {"x", "r0", "i0", "acct-0", k_now + 3'600'000}},
      {"new texts replace", {{"access_token", "x"}, {"refresh_token", "r1"}, {"id_token", id_with_account}}, previous,
       {"x", "r1", id_with_account, "acct-id", k_now + 3'600'000}},
      {"account from the access token", {{"access_token", access_with_account}}, previous,
       {access_with_account, "r0", "i0", "acct-access", k_now + 3'600'000}},
  };
  for (const auto& c : cases) {
    auto tokens = tokens_from_reply(c.reply, c.previous);
    ASSERT_TRUE(tokens) << c.name;
    EXPECT_EQ(*tokens, c.want) << c.name;
  }
  // A token of the wrong type, and replies that aren't objects, must give the ordinary error and
  // not a JSON exception.
  for (const json& bad : {json{{"access_token", 5}}, json::array(), json("text")}) {
    auto tokens = tokens_from_reply(bad, previous);
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error(), "No access token came back");
  }
}

TEST(ChatgptTokenReply, ReadsTheClaimsOfWebTokens) {
  const std::string payload = json{{"email", "me@example.com"}}.dump();
  struct Case {
    std::string token;
    std::string email;
  };
  // Only the middle part is read, so a missing signature or extra padding does no harm. Whatever
  // goes wrong, from a claim of the wrong type to undecodable text, gives an empty email.
  for (const auto& c : std::vector<Case>{
           {make_jwt({{"email", "me@example.com"}}), "me@example.com"},
           {"h." + base64url_encode(payload) + "==.s", "me@example.com"},  // stray padding
           {"h." + base64url_encode(payload), "me@example.com"},           // no signature part
           {make_jwt({{"email", 7}}), ""},
           {make_jwt({{"sub", "x"}}), ""},
           {"not-a-token", ""},
           {"h.%%%.s", ""},
           {"h." + base64url_encode("not json") + ".s", ""},
       })
    EXPECT_EQ(chatgpt_email(c.token), c.email) << c.token;
  EXPECT_EQ(account_id_claim(make_jwt(test::auth_claim("acct-9"))), "acct-9");
  // Unlike the email, an unusable account claim gives no value at all, which lets a caller tell it
  // from an account that was read.
  EXPECT_EQ(account_id_claim(make_jwt({{"https://api.openai.com/auth", {{"chatgpt_account_id", 9}}}})), std::nullopt);
}

TEST(ChatgptTokenReply, CodexAccountEmailReadsCodexsSignInFile) {
  test::TempDir home;
  // Points the home folder at a temporary one, so a real sign-in file on the machine can't affect
  // the result. Declared after the folder, it is destroyed first.
  test::ScopedEnv profile("USERPROFILE", home.path().c_str());
  EXPECT_EQ(codex_account_email(), std::nullopt);  // no Codex on this PC
  const auto file = home / ".codex" / "auth.json";
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    std::string content;
    std::optional<std::string> email;
  };
  // An ID token that is text but yields no email gives an empty string, meaning signed in with the
  // address unknown. No value is kept for a file that can't be parsed or whose ID token isn't
  // text.
  for (const auto& c : std::vector<Case>{
           {json{{"tokens", {{"id_token", make_jwt({{"email", "codex@example.com"}})}}}}.dump(), "codex@example.com"},
           {json{{"tokens", {{"id_token", make_jwt({{"name", "x"}})}}}}.dump(), ""},
           {json{{"tokens", {{"id_token", "garbage"}}}}.dump(), ""},
           {json{{"tokens", {{"id_token", 3}}}}.dump(), std::nullopt},
           {"{not json", std::nullopt},
       }) {
    test::write_file(file, c.content);
    EXPECT_EQ(codex_account_email(), c.email) << c.content;
  }
}

}  // namespace
}  // namespace tovan
