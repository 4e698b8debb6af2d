/*
 * Runs the browser sign-in end to end against a fake service on loopback, then checks its form,
 * page and callback helpers on their own. In the fixture tests a hook stands in for the browser:
 * it receives the authorize address and usually hands it to a thread that calls the sign-in's own
 * listener while the test waits for the result. Pages those threads receive are gathered under a
 * mutex and read once the threads are joined. Results are checked in the return value, the
 * in-memory settings, the saved file and the log.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <thread>

#include "core/http_client.h"
#include "models/chatgpt_sign_in.h"
#include "chatgpt_support.h"
#include "models/chatgpt_tokens.h"
#include "models/models.h"
#include "models_fixture.h"
#include "platform/opener.h"
#include "support/program.h"

namespace tovan {
namespace {

using nlohmann::json;
using test::FakeAnswer;
using test::FakeHttpServer;
using test::FakeRequest;
using test::make_jwt;

// Gives the text after the first question mark, or an empty string when there is none. It is a
// copy, so it may outlive the request it came from.
std::string query_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// A loopback TCP connection that sends nothing, as a browser's early one.
struct IdleConnection {
  int fd = -1;
  // Connecting works only while something listens at the port, so this has to be built after the
  // sign-in has opened its listener, which is why the test does it inside the browser callback.
  explicit IdleConnection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~IdleConnection() { ::close(fd); }
};

// Member order matters: the services need the fake's address and the timings need the port, so
// both sources are declared first. The constructor makes the fake answer the authorize request
// with a redirect, and the destructor puts everything back in an order that lets threads and the
// model refresh finish first.
struct ChatgptSignInTest : test::ModelsFixture {
  FakeHttpServer auth;
  test::ChatgptServices services{auth.base_url()};
  const int port = test::free_tcp_port();
  // Both limits are far longer than a round trip, so a silent connection can't be cleared away by
  // a timeout while a test runs. The timeout test lowers the wait itself.
  test::ScopedTimings timings{{"chatgpt_sign_in_port", port},
                              {"chatgpt_sign_in_wait", 60'000},
                              {"chatgpt_sign_in_read", 60'000}};
  std::vector<std::thread> browsing;
  // Guards pages, which browser threads append to.
  std::mutex mutex;
  std::vector<HttpResponse> pages;  // what the test browser was shown

  ChatgptSignInTest() {
    // The service sends the browser back to the listener with a code.
    auth.on("GET", "/oauth/authorize", [](const FakeRequest& r) {
      auto q = decode_form(query_of(r.target));
      FakeAnswer a;
      a.status = 302;
      a.headers = {{"Location", q["redirect_uri"] + "?code=the-code&state=" + q["state"]}};
      return a;
    });
  }
  ~ChatgptSignInTest() override {
    // The threads use this fixture, and destroying a thread that is still joinable ends the
    // program. A test that joins them itself must also clear the vector, because joining a thread
    // twice throws.
    for (auto& t : browsing) t.join();
    platform::set_browser_for_tests(nullptr);
    // A sign-in ends by starting a model refresh, which saves the settings:
    // one more refresh waits its turn behind it, so it is done before the
    // test's folder goes.
    test::run_task(gather_models(state));
  }

  // A request that fails adds no page, so the tests' page counts reveal it. The lock is taken only
  // after the request has ended, so no thread holds it while waiting on the network.
  void visit(const std::string& url) {
    auto page = http_get(HttpClientConfig{}, url, {}, 20'000);
    std::lock_guard lock(mutex);
    if (page) pages.push_back(*page);
  }
  // A browser that runs `browse` with the authorize address on its own thread.
  void use_browser(std::function<void(const std::string&)> browse) {
    // Reports success at once and leaves the visit to a new thread, since the sign-in must go on
    // to answer the very requests that thread makes. The callback and the address are copied into
    // the thread because it outlives this call.
    platform::set_browser_for_tests([this, browse](const std::string& url) -> std::expected<void, std::string> {
      browsing.emplace_back([browse, url] { browse(url); });
      return {};
    });
  }
  std::string listener(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
  std::expected<std::string, std::string> sign_in() { return test::run_task(chatgpt_sign_in(state)); }
};

// The access token is plain text without claims, so the account can come only from the ID token
// and the expiry only from the default lifetime.
TEST_F(ChatgptSignInTest, RoundTripStoresTheTokensAndReturnsTheEmail) {
  const std::string id_token = make_jwt({{"email", "me@example.com"},
                                         {"https://api.openai.com/auth", {{"chatgpt_account_id", "acct-7"}}}});
  auth.on("POST", "/oauth/token", FakeAnswer{.pieces = {{0, json{{"access_token", "opaque-access"},
                                                                  {"refresh_token", "the-refresh"},
                                                                  {"id_token", id_token}}
                                                                 .dump()}}});
  std::unique_ptr<IdleConnection> early;
  use_browser([this, &early](const std::string& url) {
    // Answering connections strictly one after another would get stuck here, as this one comes
    // first and never sends a byte.
    early = std::make_unique<IdleConnection>(port);  // held open, silent, for the whole sign-in
    // A path other than the callback gets a 404 and must leave the sign-in waiting, or the real
    // visit after it would find no listener.
    visit(listener("/favicon.ico"));
    visit(url);
  });

  auto result = sign_in();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "me@example.com");

  const auto tokens = settings_snapshot(*state).chatgpt;
  ASSERT_TRUE(tokens);
  // With neither expires_in nor an exp claim, the token counts as valid for one hour:
  // 1'800'000'000'000 + 3'600'000 milliseconds.
  EXPECT_EQ(*tokens, (Tokens{"opaque-access", "the-refresh", id_token, "acct-7", test::ChatgptServices::k_now + 3'600'000}));
  EXPECT_EQ(json::parse(test::read_file(state->settings_path))["chatgpt"]["refresh"], "the-refresh");

  // The sign-in can return before the browser thread has stored its last page, so the threads are
  // joined before pages is read.
  for (auto& t : browsing) t.join();
  browsing.clear();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].status, 404);
  EXPECT_NE(pages[0].body.find("<h2>Not found</h2>"), std::string::npos);
  EXPECT_EQ(pages[1].status, 200);
  EXPECT_NE(pages[1].body.find("<h2>Signed in. You can close this tab and go back to Tovan Desktop.</h2>"),
            std::string::npos);

  // The authorization request and the code exchange with its verifier. The
  // model refresh that a sign-in starts may already have asked the same fake
  // for the ChatGPT models: only the sign-in service's requests count here.
  std::vector<FakeRequest> requests;
  for (const auto& r : auth.requests())
    if (r.target.starts_with("/oauth/")) requests.push_back(r);
  ASSERT_EQ(requests.size(), 2u);
  const std::string redirect = fmt::format("http://localhost:{}/auth/callback", port);
  const auto authorize = decode_form(query_of(requests[0].target));
  std::vector<std::string> keys;
  const std::string query = query_of(requests[0].target);
  // Reads the keys from the raw query because a decoded map is sorted and would lose their order.
  // For "a=1&b=2" the first pass takes "a" and ends at 3; the second starts at 4, finds no further
  // ampersand, so min turns npos into the size 7, takes "b", and start becomes 8, which ends the
  // loop.
  for (size_t start = 0; start < query.size();) {
    const size_t end = std::min(query.find('&', start), query.size());
    keys.push_back(query.substr(start, query.find('=', start) - start));
    start = end + 1;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "code_challenge",
                                            "code_challenge_method", "id_token_add_organizations",
                                            "codex_cli_simplified_flow", "state", "originator"}));
  EXPECT_EQ(authorize.at("redirect_uri"), redirect);
  EXPECT_EQ(authorize.at("scope"), "openid profile email offline_access");
  // 22 characters is what 16 bytes take in unpadded base64url; the verifier's 43 correspond to 32
  // bytes.
  EXPECT_EQ(authorize.at("state").size(), 22u);
  const auto& exchange = requests[1];
  EXPECT_EQ(exchange.header("Content-Type"), "application/x-www-form-urlencoded");
  const auto form = decode_form(exchange.body);
  // Checked on the raw body, since decoding would hide both the field order and the percent
  // encoding of the redirect address.
  EXPECT_TRUE(exchange.body.starts_with("grant_type=authorization_code&code=the-code&redirect_uri=http%3A%2F%2Flocalhost%3A"))
      << exchange.body;
  EXPECT_EQ(form.at("redirect_uri"), redirect);
  EXPECT_EQ(form.at("client_id"), k_chatgpt_client_id);
  const std::string verifier = form.at("code_verifier");
  EXPECT_EQ(verifier.size(), 43u);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The S256 challenge hashes the verifier's text as sent, not bytes decoded from it, and then
  // encodes the raw digest as base64url.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  EXPECT_EQ(authorize.at("code_challenge"), base64url_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));
  EXPECT_EQ(authorize.at("code_challenge_method"), "S256");

  const auto info = log_lines("info");
  const auto opened = std::find(info.begin(), info.end(), "Opened the ChatGPT sign-in page in your browser");
  EXPECT_NE(opened, info.end());
  // Searching from the first message onward also proves the order: a signed-in line logged before
  // the browser opened would not be found.
  EXPECT_NE(std::find(opened, info.end(), "Signed in to ChatGPT as me@example.com"), info.end());
  for (const auto& entry : log_ring_copy(*state))
    for (const std::string& secret : std::vector<std::string>{"the-code", "the-refresh", "opaque-access", verifier})
      EXPECT_EQ(entry.text.find(secret), std::string::npos) << entry.text;
}

TEST_F(ChatgptSignInTest, ASignInThatCouldNotBeSavedIsNotReportedAsDone) {
  auth.on("POST", "/oauth/token", FakeAnswer{.pieces = {{0, json{{"access_token", "a"},
                                                                  {"refresh_token", "r"},
                                                                  {"id_token", make_jwt({{"email", "me@example.com"}})}}
                                                                 .dump()}}});
  use_browser([this](const std::string& url) { visit(url); });
  const auto blocker = state->settings_path.parent_path() / "settings.json.tmp";
  // A directory sitting at the temporary file's name makes the save fail with "Is a directory".
  // The child inside keeps it from being removed as an empty directory would be.
  std::filesystem::create_directories(blocker / "x");
  auto result = sign_in();
  // Cleared before the assertions, because a failing ASSERT returns at once and the fixture's last
  // refresh would still meet the blocked path.
  std::filesystem::remove_all(blocker);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The change wasn't saved (Couldn't save settings.json: Is a directory).");
  const auto info = log_lines("info");
  EXPECT_EQ(std::find(info.begin(), info.end(), "Signed in to ChatGPT as me@example.com"), info.end());
}

TEST_F(ChatgptSignInTest, CallbacksThatEndTheSignInShowTheirPageAndStoreNothing) {
  struct Case {
    std::string query;  // {state} is the sign-in's own state
    std::string page;
    std::string error;
  };
  // The first case carries a wrong state yet reports the service's error, so the error is looked
  // at first; its text is escaped on the page but stays raw in the result. Without a description
  // the error code itself is shown. An absent state counts as a mismatch, just like a wrong one.
  const std::vector<Case> cases = {
      {"?error=access_denied&error_description=%3Cb%3ENo%3C%2Fb%3E+thanks&state=other",
       "Sign-in failed: &lt;b&gt;No&lt;/b&gt; thanks", "Sign-in failed: <b>No</b> thanks"},
      {"?error=access_denied&state={state}", "Sign-in failed: access_denied", "Sign-in failed: access_denied"},
      {"", "Sign-in state mismatch. Try again from Tovan Desktop.", "Sign-in state mismatch"},
      {"?code=c&state=wrong", "Sign-in state mismatch. Try again from Tovan Desktop.", "Sign-in state mismatch"},
      {"?state={state}", "No code came back. Try again.", "No code returned"},
  };
  for (const auto& c : cases) {
    pages.clear();
    use_browser([this, c](const std::string& url) {
      const std::string state_value = decode_form(query_of(url)).at("state");
      std::string query = c.query;
      // 7 is the length of "{state}". The real state is known only once the authorize address
      // arrives, so it is filled in here and not in the table.
      if (auto at = query.find("{state}"); at != std::string::npos) query.replace(at, 7, state_value);
      visit(listener("/auth/callback") + query);
    });
    auto result = sign_in();
    // Joined and cleared before any assertion, so the page is complete when counted and the next
    // case starts with no old threads.
    for (auto& t : browsing) t.join();
    browsing.clear();
    ASSERT_FALSE(result) << c.query;
    EXPECT_EQ(result.error(), c.error);
    ASSERT_EQ(pages.size(), 1u) << c.query;
    EXPECT_EQ(pages[0].status, 400);
    EXPECT_NE(pages[0].body.find("<h2>" + c.page + "</h2>"), std::string::npos) << pages[0].body;
    EXPECT_FALSE(settings_snapshot(*state).chatgpt);
    const auto errors = log_lines("err");
    EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end()) << c.error;
  }
}

TEST_F(ChatgptSignInTest, EndsWithItsReasonWhenThePortTheBrowserOrTheTimeFails) {
  timings.set("chatgpt_sign_in_wait", 200);
  // The opener succeeds but the callback is never requested, so only the wait limit can end this
  // sign-in.
  use_browser([](const std::string&) {});  // nobody comes back
  auto timed_out = sign_in();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Sign-in timed out. Try again.");

  platform::set_browser_for_tests([](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no browser here"));
  });
  auto no_browser = sign_in();
  ASSERT_FALSE(no_browser);
  EXPECT_EQ(no_browser.error(), "Couldn't open the browser: no browser here");

  // The listeners were closed each time: the port can be taken again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding without SO_REUSEADDR fails if a listener is still open. Neither sign-in above received
  // a connection, so no closed connection lingers to hold the port either.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto busy = sign_in();
  ::close(fd);
  ASSERT_FALSE(busy);
  // Only the start is compared, because more text follows the colon.
  EXPECT_TRUE(busy.error().starts_with(fmt::format("Port {} is in use (is Codex signing in right now?): ", port)))
      << busy.error();
}

TEST(ChatgptSignInParts, FormsPagesAndJudgements) {
  EXPECT_EQ(percent_encode("a-Z_0.~ /:?&=é"), "a-Z_0.~%20%2F%3A%3F%26%3D%C3%A9");
  // A repeated key keeps its last value, a key without an equals sign gets an empty one, a
  // malformed escape stays as written and an empty piece is skipped. Plus signs become spaces
  // before escapes are decoded, so "x+y%2Bz" gives "x y+z"; the other way round the escaped plus
  // would be lost.
  const auto form = decode_form("a=1&b=x+y%2Bz&a=2&flag&bad=%zz&&c=%41");
  EXPECT_EQ(form, (std::map<std::string, std::string, std::less<>>{
                      {"a", "2"}, {"b", "x y+z"}, {"flag", ""}, {"bad", "%zz"}, {"c", "A"}}));

  const std::string page = sign_in_reply_page(400, "Sign-in failed: <script>\"x\"&'y'</script>");
  const auto split = page.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string body = page.substr(split + 4);
  // The reason phrase stays "OK" even for status 400. Content-Length must equal the body's byte
  // count, as the browser relies on it to know where the page ends.
  EXPECT_EQ(page.substr(0, split + 4),
            fmt::format("HTTP/1.1 400 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
                        "close\r\n\r\n",
                        body.size()));
  EXPECT_NE(body.find("<h2>Sign-in failed: &lt;script&gt;&quot;x&quot;&amp;&#39;y&#39;&lt;/script&gt;</h2>"),
            std::string::npos);
  EXPECT_NE(body.find("<title>Tovan Desktop</title>"), std::string::npos);

  // An error wins over the state; the state is checked before the code.
  using Query = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Query query;
    int status;
    std::expected<std::string, std::string> code;
  };
  // A code that is present but empty passes with status 200, whereas a callback with no code at
  // all ends the sign-in with "No code returned".
  for (const auto& c : std::vector<Case>{
           {{{"error", "e"}, {"state", "bad"}}, 400, std::unexpected(std::string("Sign-in failed: e"))},
           {{{"code", "c"}}, 400, std::unexpected(std::string("Sign-in state mismatch"))},
           {{{"code", ""}, {"state", "S"}}, 200, std::string("")},
           {{{"code", "c"}, {"state", "S"}}, 200, std::string("c")},
       }) {
    const auto judged = judge_callback(c.query, "S");
    EXPECT_EQ(judged.status, c.status);
    EXPECT_EQ(judged.code, c.code);
  }

  // Two calls must differ in both values, since each sign-in needs its own verifier and state.
  const auto a = make_sign_in_values(), b = make_sign_in_values();
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_EQ(a.state.size(), 22u);
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_NE(a.state, b.state);
}

}  // namespace
}  // namespace tovan
