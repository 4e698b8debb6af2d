// Google Drive: gdrive.json, the token requests and the sign-in with its
// loopback listener, against a Google stand-in on loopback and a browser
// stand-in behind the opener's seam.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <thread>

#include "core/async.h"
#include "core/base64.h"
#include "core/runtime.h"
#include "core/sign_in_listener.h"
#include "peers/drive.h"
#include "platform/opener.h"
#include "platform/url_text.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* k_drive_secret = "client-secret-xyz";
constexpr const char* k_drive_refresh = "refresh-token-1";
constexpr const char* k_drive_access = "access-token-1";

// Keeps the order and any repeats of the fields, so a test can compare a whole form or address
// with ==. A map would lose both.
Pairs pairs_of(std::string_view form) {
  Pairs out;
  for (auto& [k, v] : platform::form_pairs(form)) out.emplace_back(k, v);
  return out;
}

// The S256 challenge of PKCE: SHA-256 over the verifier's text as sent, not over bytes decoded
// from it, then base64url of the raw digest.
std::string challenge_of(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The length is given explicitly because a digest may hold zero bytes, which would end a C
  // string early.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A loopback connection written in pieces; the answer read until it closes.
class RawClient {
 public:
  // A failed connect only sets connected_ and raises no test failure. Writing and reading then
  // fail quietly and read_all gives "", which is how a test can see that nobody listens on the
  // port any more.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    // Ends a read after 10 seconds without data, so a listener that never closes the connection
    // fails the test instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a send to a closed connection into an error. Without it, SIGPIPE would end
  // the whole test process. The result is dropped because the tests judge by the answer they read.
  void write(std::string_view bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // A close by the peer (0) and an error or timeout (-1) both end the loop, and whatever arrived
  // before is returned. An empty result can therefore mean no connection, no answer or the 10
  // second limit.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Returns the raw answer, status line and headers included. It relies on the listener closing the
// connection after its answer, since read_all would otherwise wait for the receive limit.
std::string get(int port, const std::string& target) {
  RawClient c(port);
  c.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return c.read_all();
}

TEST(DriveStoreFile, IsReadStrictlyAndWrittenInKeyOrder) {
  struct Case {
    std::string text;
    bool read;
  };
  // Missing keys and unknown keys are accepted. A repeated key, text after the object, a byte
  // order mark, a top level that isn't an object, or a known key of the wrong type rejects the
  // whole text. expires_at must be a whole number of zero or more.
  const Case cases[] = {
      {R"({"client_id":"id","client_secret":"s","refresh":"r","access":"a","expires_at":5,"email":"e"})", true},
      {R"({"client_id":"id","other":[1]})", true},
      {"{}", true},
      {R"({"client_id":"id","client_id":"again"})", false},
      {R"({"client_id":"id"} x)", false},
      {R"({"expires_at":-1})", false},
      {R"({"expires_at":1.5})", false},
      {R"({"expires_at":"5"})", false},
      {R"({"client_id":5})", false},
      {R"(["client_id"])", false},
      {"\xEF\xBB\xBF{}", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_drive_store(c.text).has_value(), c.read) << c.text;
  DriveStore s{"id", "sec", "r", "a", 7, "e@x"};
  // Two spaces of indent and no newline at the end; the comparison is exact, so a new or moved key
  // in the store has to be changed here too.
  EXPECT_EQ(drive_store_text(s), "{\n  \"client_id\": \"id\",\n  \"client_secret\": \"sec\",\n  \"refresh\": \"r\",\n"
                                 "  \"access\": \"a\",\n  \"expires_at\": 7,\n  \"email\": \"e@x\"\n}");
  EXPECT_EQ(parse_drive_store(drive_store_text(s)), s);
}

TEST(DriveExpiry, ComesFromExpiresInAndNeverGoesBelowZero) {
  struct Case {
    Json answer;
    int64_t now;
    uint64_t at;
  };
  // expires_in is in seconds, the clock and the result in milliseconds: 1,000,000 + 1800 * 1000 =
  // 2,800,000. A missing, fractional or text value counts as 3600 seconds, and so does one too
  // large for the sum, such as INT64_MAX / 10, which overflows once multiplied by 1000. With -5000
  // the sum is -4,000,000, which is held at 0.
  const Case cases[] = {
      {{{"expires_in", 1800}}, 1'000'000, 2'800'000},
      {Json::object(), 1'000'000, 4'600'000},
      {{{"expires_in", 1.5}}, 0, 3'600'000},
      {{{"expires_in", "60"}}, 0, 3'600'000},
      {{{"expires_in", UINT64_MAX}}, 0, 3'600'000},
      {{{"expires_in", INT64_MAX / 10}}, 0, 3'600'000},
      {{{"expires_in", -5000}}, 1'000'000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_expires_at(c.answer, c.now), c.at) << c.answer;
}

TEST(DrivePage, IsTheFixedPageWithTheMessageEscaped) {
  const auto page = sign_in_page(400, "Sign-in failed: <b>&");
  // The reason phrase stays "OK" for every status, so only the number tells success from failure.
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
  EXPECT_NE(page.find("<div style='font-size:48px'>\xF0\x9F\x94\xA5</div><h2>Sign-in failed: &lt;b&gt;&amp;</h2>"
                      "</body></html>"),
            std::string::npos);
  // Content-Length has to count bytes, not characters: the page holds a four-byte UTF-8 character,
  // so a character count would come out too small. The 4 skips the blank line after the headers.
  const auto body = page.substr(page.find("\r\n\r\n") + 4);
  EXPECT_NE(page.find(fmt::format("Content-Length: {}\r\n", body.size())), std::string::npos);
}

class Drive : public testing::Test {
 protected:
  void SetUp() override {
    start_runtime();
    state_ = std::make_shared<AppState>();
    state_->settings_path = dir_.path() / "settings.json";
    services_.set("google_oauth", google_.base_url());
    services_.set("drive", google_.base_url());
    services_.set("google_accounts", "http://127.0.0.1:1");
    // Short limits, so that tests with a slow answer or a silent connection end quickly.
    timings_.set("google_request_limit", 2'000);
    timings_.set("sign_in_connection_read", 400);
    // Answers 200 only for the exact bearer token k_drive_access, else 401 with the same body. A
    // sign-in test that expects the address back must therefore hand out that token from /token.
    google_.on("GET", "/oauth2/v2/userinfo", [](const FakeRequest& r) {
      const bool right = r.header("authorization") == std::string("Bearer ") + k_drive_access;
      return FakeAnswer{right ? 200 : 401, "application/json", {}, 0, {{0, R"({"email":"me@gmail.test"})"}}};
    });
  }
  // The hook goes first because it captures this and could otherwise outlive the fixture. The join
  // must follow: destroying a std::thread that is still joinable ends the process.
  void TearDown() override {
    platform::set_browser_for_tests(nullptr);
    if (browser_.joinable()) browser_.join();
  }
  DriveStore stored() { return load_drive_store(state_->settings_path); }
  std::expected<std::string, std::string> token() {
    // Blocks the calling thread until the coroutine is done, so it must be called from the test
    // thread and not from one that runs io().
    return asio::co_spawn(io(), drive_access_token(state_), asio::use_future).get();
  }
  std::expected<std::string, std::string> sign_in() {
    return asio::co_spawn(io(), gdrive_sign_in(state_), asio::use_future).get();
  }
  // Tests call this again to change the answer, so the latest registration for /token has to win.
  void token_answer(int status, std::string body, int64_t delay = 0) {
    google_.on("POST", "/token", FakeAnswer{status, "application/json", {}, delay, {{0, std::move(body)}}});
  }
  // The browser: checks the authorization address, then, on its own thread,
  // does what the test gives it with the redirect's port and the address's values.
  void browser(std::function<void(int port, std::map<std::string, std::string> query)> then) {
    platform::set_browser_for_tests([this, then](const std::string& url) -> std::expected<void, std::string> {
      authorize_url_ = url;
      const auto q = url.find('?');
      std::map<std::string, std::string> query;
      for (auto& [k, v] : pairs_of(std::string_view(url).substr(q + 1))) query[k] = v;
      const int port = std::stoi(query["redirect_uri"].substr(std::string("http://127.0.0.1:").size()));
      // Assigning to a std::thread that is still joinable ends the process, so a test that signs
      // in more than once must join browser_ between the rounds.
      browser_ = std::thread([then, port, query] { then(port, query); });
      return {};
    });
  }

  TempDir dir_;
  FakeHttpServer google_;
  ScopedServices services_;
  ScopedTimings timings_;
  std::shared_ptr<AppState> state_;
  std::thread browser_;
  std::string authorize_url_;
};

TEST_F(Drive, ClientSaveStatusAndSignOut) {
  EXPECT_EQ(gdrive_status(*state_), Json::parse(R"([false,""])"));
  // The blanks and the newline around both values are trimmed before saving. The id later counts
  // as unchanged when given without them.
  gdrive_save_client(*state_, "  my-id.apps ", std::string(" ") + k_drive_secret + "\n");
  EXPECT_EQ(gdrive_status(*state_), Json::parse(R"([true,""])"));
  save_drive_store(*state_, {"my-id.apps", k_drive_secret, k_drive_refresh, k_drive_access, 5, "me@gmail.test"});
  EXPECT_EQ(gdrive_status(*state_), Json::parse(R"([true,"me@gmail.test"])"));
  // The same id with another secret keeps the sign-in; another id drops it.
  gdrive_save_client(*state_, "my-id.apps", "other");
  EXPECT_EQ(stored().refresh, k_drive_refresh);
  EXPECT_EQ(stored().client_secret, "other");
  // Another id clears refresh, access and email, since those tokens belong to the old client.
  // expires_at keeps its 5, which has no effect without an access token.
  gdrive_save_client(*state_, "new-id", "other");
  EXPECT_EQ(stored(), (DriveStore{"new-id", "other", "", "", 5, ""}));
  save_drive_store(*state_, {"new-id", "other", k_drive_refresh, k_drive_access, 5, "me@gmail.test"});
  gdrive_sign_out(*state_);
  EXPECT_EQ(stored(), (DriveStore{"new-id", "other", "", "", 5, ""}));
  EXPECT_EQ(gdrive_status(*state_), Json::parse(R"([true,""])"));
  struct stat st {};
  ASSERT_EQ(::stat(drive_store_path(state_->settings_path).c_str(), &st), 0);
  // The file holds the secret and the tokens, so only its owner may read or write it. The mask
  // drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Drive, TheAccessTokenIsRefreshedWithinAMinuteOfItsEnd) {
  FrozenClock clock(10'000'000);
  // Nothing is stored yet, so the call ends with this error before any request is made.
  EXPECT_EQ(token().error(), k_drive_not_connected);
  save_drive_store(*state_, {"id", k_drive_secret, k_drive_refresh, "old-access", 10'061'000, ""});
  token_answer(200, R"({"access_token":"fresh","expires_in":1800})");
  auto kept = token();  // 61 s left
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept == "old-access");
  EXPECT_EQ(google_.requests().size(), 0u);
  // The clock now stands at 10,002,000 and the token ends at 10,061,000. 59 seconds are under the
  // one-minute margin, so the next call has to refresh.
  clock.advance(2'000);  // 59 s left
  auto fresh = token();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(*fresh == "fresh");
  ASSERT_EQ(google_.requests().size(), 1u);
  // Compares names, values and order at once, so an extra field fails the test as well.
  EXPECT_EQ(pairs_of(google_.requests()[0].body),
            (Pairs{{"grant_type", "refresh_token"}, {"refresh_token", k_drive_refresh}, {"client_id", "id"}, {"client_secret", k_drive_secret}}));
  EXPECT_EQ(google_.requests()[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(stored().expires_at, 10'002'000u + 1'800'000u);
  // The answer carried no refresh_token. The stored one has to survive, or the next refresh would
  // have nothing to send.
  EXPECT_EQ(stored().refresh, k_drive_refresh);
  // Without expires_in: an hour.
  save_drive_store(*state_, {"id", k_drive_secret, k_drive_refresh, "", 0, ""});
  token_answer(200, R"({"access_token":"fresh2"})");
  ASSERT_TRUE(token());
  EXPECT_EQ(stored().expires_at, 10'002'000u + 3'600'000u);
}

TEST_F(Drive, GooglesRefusalsAreSaidPlainly) {
  save_drive_store(*state_, {"id", k_drive_secret, k_drive_refresh, "", 0, ""});
  struct Case {
    int status;
    std::string body;
    int64_t delay;
    std::string error;
  };
  // error_description is preferred over error, and an error that isn't text or a body that isn't
  // JSON becomes "unknown". A 200 without access_token is a failure too. A body just over 1 MiB
  // and an answer later than the limit both count as not reaching Google.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Token has been expired."})", 0,
       "Google said no: Token has been expired."},
      {400, R"({"error":"invalid_grant"})", 0, "Google said no: invalid_grant"},
      {400, R"({"error":5})", 0, "Google said no: unknown"},
      {500, "<html>", 0, "Google said no: unknown"},
      {200, R"({"token_type":"Bearer"})", 0, "Google gave no access token"},
      {200, std::string(1024 * 1024 + 10, ' ') + "{}", 0, "Couldn't reach Google: "},
      {200, "{}", 5'000, "Couldn't reach Google: "},
  };
  // Lets the case with the 5,000 ms delay fail after 300 ms.
  timings_.set("google_request_limit", 300);
  for (const auto& c : cases) {
    token_answer(c.status, c.body, c.delay);
    auto got = token();
    ASSERT_FALSE(got) << c.status;
    // Only the start is compared, because the text after "Couldn't reach Google: " depends on the
    // failure below it.
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    // The refresh token was part of the request, and error texts are shown to people, so it must
    // not turn up in one.
    EXPECT_EQ(got.error().find(k_drive_refresh), std::string::npos);
  }
  EXPECT_EQ(stored().access, "");
}

TEST_F(Drive, ASignOutDuringARefreshStaysSignedOut) {
  save_drive_store(*state_, {"id", k_drive_secret, k_drive_refresh, "", 0, "me@gmail.test"});
  // The 600 ms leave room for the sign-out between the request and its answer.
  token_answer(200, R"({"access_token":"late"})", 600);
  auto refreshing = asio::co_spawn(io(), drive_access_token(state_), asio::use_future);
  // Once the request has arrived, the refresh has already read the signed-in store. Signing out
  // earlier would only test the case without a refresh token.
  ASSERT_TRUE(google_.wait_for_requests(1));
  gdrive_sign_out(*state_);
  // The caller that was already waiting still gets its token, but the late answer is not written
  // back: refresh, access and email stay empty.
  EXPECT_TRUE(refreshing.get().has_value());
  EXPECT_EQ(stored(), (DriveStore{"id", k_drive_secret, "", "", 0, ""}));
}

TEST_F(Drive, SignInInTheBrowserStoresTheTokensAndEMail) {
  gdrive_save_client(*state_, "my-id.apps", k_drive_secret);
  std::string verifier_sent;
  // The last of the six fields is the verifier. It is kept here so that the challenge in the
  // authorization address can be recomputed from it afterwards.
  google_.on("POST", "/token", [&](const FakeRequest& r) {
    const auto form = pairs_of(r.body);
    verifier_sent = form.size() == 6 ? form[5].second : "";
    return FakeAnswer{200, "application/json", {}, 0,
                      {{0, fmt::format(R"({{"access_token":"{}","refresh_token":"{}","expires_in":1800}})", k_drive_access, k_drive_refresh)}}};
  });
  std::string favicon, callback;
  std::map<std::string, std::string> asked;
  browser([&](int port, std::map<std::string, std::string> query) {
    asked = query;
    // Stays open until the browser function ends, so the listener has to serve the other
    // connections while this one is still waiting.
    RawClient silent(port);  // a connection that never speaks
    RawClient split(port);   // a head in two pieces
    // The break falls inside the HTTP version, so a listener that judged the first piece alone
    // would see a broken request line. The pause makes it likely that the pieces arrive in
    // separate reads.
    split.write("GET /favicon.ico HT");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    split.write("TP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    favicon = split.read_all();
    // The code is sent encoded, with %2F for a slash and + for a space, and must reach the token
    // request as "4/code one". The favicon request before it got a 404 and did not end the
    // sign-in.
    callback = get(port, fmt::format("/?state={}&code=4%2Fcode+one&scope=x", query["state"]));
  });
  auto email = sign_in();
  ASSERT_TRUE(email) << email.error();
  EXPECT_EQ(*email, "me@gmail.test");
  EXPECT_TRUE(favicon.starts_with("HTTP/1.1 404 OK")) << favicon.substr(0, 60);
  EXPECT_NE(favicon.find("<h2>Not found</h2>"), std::string::npos);
  EXPECT_TRUE(callback.starts_with("HTTP/1.1 200 OK"));
  EXPECT_NE(callback.find("Google Drive is connected. You can close this tab and go back to Tovan Desktop."), std::string::npos);

  // The authorization address: nine parameters in order, encoded.
  const auto q = authorize_url_.find('?');
  EXPECT_EQ(authorize_url_.substr(0, q), "http://127.0.0.1:1/o/oauth2/v2/auth");
  const auto port = asked["redirect_uri"].substr(17);
  // Searched in the raw address, because the decoded values in asked would hide a missing or wrong
  // encoding. The space in the scope has to be %20, not +.
  EXPECT_NE(authorize_url_.find(fmt::format("&redirect_uri=http%3A%2F%2F127.0.0.1%3A{}&", port)), std::string::npos);
  EXPECT_NE(authorize_url_.find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.readonly%20email&"),
            std::string::npos);
  std::vector<std::string> names;
  for (auto& [k, v] : pairs_of(std::string_view(authorize_url_).substr(q + 1))) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "code_challenge",
                                             "code_challenge_method", "access_type", "prompt", "state"}));
  EXPECT_EQ(asked["code_challenge_method"], "S256");
  EXPECT_EQ(asked["client_id"], "my-id.apps");
  EXPECT_EQ(asked["state"].size(), 22u);
  // The challenge went out before the verifier did. Google compares the two the same way, so a
  // mismatch here would mean a refused code.
  EXPECT_EQ(asked["code_challenge"], challenge_of(verifier_sent));
  // 43 characters is the shortest verifier PKCE allows, and also the unpadded base64url length of
  // 32 bytes.
  EXPECT_EQ(verifier_sent.size(), 43u);

  // The token request comes first, since the userinfo request needs the access token it returns.
  const auto token_call = google_.requests()[0];
  const auto form = pairs_of(token_call.body);
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1].second, "4/code one");
  // OAuth requires the same redirect address in both steps, port included.
  EXPECT_EQ(form[2].second, asked["redirect_uri"]);
  EXPECT_EQ(form[3].second, "my-id.apps");
  EXPECT_TRUE(form[4].second == k_drive_secret);
  EXPECT_EQ(form[5].first, "code_verifier");
  const auto s = stored();
  EXPECT_TRUE(s.refresh == k_drive_refresh && s.access == k_drive_access);
  EXPECT_EQ(s.email, "me@gmail.test");
  EXPECT_EQ(gdrive_status(*state_), Json::parse(R"([true,"me@gmail.test"])"));
  // The listener is gone.
  EXPECT_EQ(get(std::stoi(port), "/?code=x"), "");
}

TEST_F(Drive, ReturnsThatEndTheSignInWithoutStoringAnything) {
  gdrive_save_client(*state_, "id", k_drive_secret);
  // Has no refresh_token, so even a return with the right code and state ends in an error.
  token_answer(200, R"({"access_token":"a"})");
  const DriveStore before = stored();
  struct Case {
    // A function of the state, because the value is only known once the authorization address has
    // been opened.
    std::function<std::string(const std::string& state)> target;
    std::string error;
    std::string page;
  };
  // An error parameter is judged before the state and before a code: the first case has no state
  // at all, the second has both a code and the right state. The third changes only the last of the
  // 22 characters. In the last one the browser sees a 200 page although the sign-in then fails for
  // want of a refresh token.
  const Case cases[] = {
      {[](const std::string&) { return "/?error=access_denied%3Cb%3E"; }, "Sign-in failed: access_denied<b>",
       "HTTP/1.1 400 OK"},
      {[](const std::string& st) { return "/?code=c&error=nope&state=" + st; }, "Sign-in failed: nope", "HTTP/1.1 400 OK"},
      {[](const std::string& st) { return "/?code=c&state=" + st.substr(0, 21) + (st[21] == 'A' ? "B" : "A"); },
       "Sign-in state mismatch", "HTTP/1.1 400 OK"},
      {[](const std::string&) { return "/?code=c"; }, "Sign-in state mismatch", "HTTP/1.1 400 OK"},
      {[](const std::string& st) { return "/?code=c&state=" + st; }, std::string(k_drive_no_refresh_token),
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    std::string page;
    browser([&](int port, std::map<std::string, std::string> query) { page = get(port, c.target(query["state"])); });
    auto got = sign_in();
    // page is written on the browser thread, so it may be read only after the join. The join also
    // frees browser_ for the next round.
    browser_.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(page.starts_with(c.page)) << page.substr(0, 40);
    if (c.error.starts_with("Sign-in failed")) {
      // The message comes from the address, so the page must hold it escaped, while the returned
      // error keeps the plain <b>.
      EXPECT_EQ(page.find("<b>"), std::string::npos);
    }
    EXPECT_EQ(stored(), before);
  }

  // A request longer than 8,192 bytes is judged on its start.
  std::string page;
  browser([&](int port, std::map<std::string, std::string> query) {
    RawClient c(port);
    // The padding puts the end of the head beyond 8,192 bytes, but the request line lies at the
    // front and is enough for the answer.
    c.write(fmt::format("GET /?error=too_long HTTP/1.1\r\nX-Pad: {}\r\n\r\n", std::string(8193, 'p')));
    page = c.read_all();
  });
  EXPECT_EQ(sign_in().error(), "Sign-in failed: too_long");
  browser_.join();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 OK"));

  // No return at all.
  timings_.set("gdrive_sign_in_wait", 300);
  browser([](int, std::map<std::string, std::string>) {});
  EXPECT_EQ(sign_in().error(), "Sign-in timed out. Try again.");
  browser_.join();

  // The browser that can't be opened; no client at all.
  platform::set_browser_for_tests([](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no browser here"));
  });
  EXPECT_EQ(sign_in().error(), "Couldn't open the browser: no browser here");
  gdrive_save_client(*state_, "", "");
  // The opener still fails here, yet the error is the missing client: that check comes before the
  // browser is opened.
  EXPECT_EQ(sign_in().error(), k_drive_no_client);
}

TEST_F(Drive, AClientChangedDuringTheSignInIsNotSignedIn) {
  gdrive_save_client(*state_, "first-id", k_drive_secret);
  // Changes the client while the code is being exchanged, after the return was accepted and before
  // the tokens could be stored.
  google_.on("POST", "/token", [&](const FakeRequest&) {
    gdrive_save_client(*state_, "second-id", "s2");
    return FakeAnswer{200, "application/json", {}, 0, {{0, R"({"access_token":"a","refresh_token":"r"})"}}};
  });
  browser([](int port, std::map<std::string, std::string> query) { get(port, "/?code=c&state=" + query["state"]); });
  EXPECT_EQ(sign_in().error(), k_drive_client_changed);
  // The new client's entry stays as it was saved. Tokens issued for first-id would be useless with
  // second-id's secret.
  EXPECT_EQ(stored(), (DriveStore{"second-id", "s2", "", "", 0, ""}));
}

}  // namespace
}  // namespace tovan::test
