/*
 * Drives the real web shell over loopback sockets the way a browser, curl or another local program
 * would. The fixture runs a shell on one thread with a fake command hook, starts a web front on
 * it, and collects the log, the calls and the tokens under one mutex. Most tests first open a
 * one-time address and exchange its token for the session secret, which later command calls and
 * event streams must show in a header. The tests then check who is refused, how answers and events
 * travel back, and which limits hold. The web front must end before the shell loop does, which the
 * fixture's destructor sees to.
 */
#include "platform/web_shell.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::send_http;
using ::testing::HasSubstr;

// Names no frame-ancestors, so replies are expected to carry this text with "; frame-ancestors
// 'none'" added at its end.
constexpr std::string_view k_policy = "default-src 'self'; script-src 'self'";
constexpr std::string_view k_index =
    "<!doctype html><html><head><title>Page</title></head><body><p>the page</p></body></html>";

// A raw loopback connection that can tell when the server has closed it.
class RawConnection {
 public:
  // A failed socket or connect leaves connected_ false; send() then reports failure, and
  // wait_closed() returns false at once instead of taking it for a close by the server.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it a second time.
  RawConnection(const RawConnection&) = delete;
  bool send(std::string_view text) const {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial write counts as failure.
    return connected_ && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Whether the server ends the connection (reads whatever comes before).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (connected_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check of the remaining time
      // above decides whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // Zero is an orderly close and a negative result an error such as a reset; both mean that
      // the server has ended the connection. Data that arrives before is read and thrown away.
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One call as the hook received it, with its name already decoded, for tests to compare after the
// replies are in.
struct SeenCall {
  std::string name;
  std::string args;
  bool on_shell_thread = false;
};

// A shell run on its own thread with a web front and a fake command hook.
class WebShellTest : public ::testing::Test {
 protected:
  // The hook is set before the thread starts, so the loop cannot meet a command without it. The
  // web front comes last, when the shell that answers its calls has its thread.
  WebShellTest() {
    // Stands in for the terminal: addresses that would be printed go to this file, where the last
    // test reads them back.
    address_out_ = std::tmpfile();
    shell_.on_command = [this](CommandCall call) { return answer(std::move(call)); };
    runner_ = std::thread([this] {
      // Stored before the loop starts, so that the hook can compare its own thread with it on the
      // first call.
      shell_thread_ = std::this_thread::get_id();
      shell_.run();
    });
    restart();
  }

  // Starts the web front anew, its options changed by adjust.
  void restart(const std::function<void(WebShellOptions&)>& adjust = {}) {
    // The old front ends before its successor starts. Its secret goes with it, so session_ is
    // cleared and call() sends no session header until sign_in() runs again.
    web_.reset();
    session_.clear();
    WebShellOptions options;
    options.find_file = [](std::string_view path) -> std::optional<ServedFile> {
      if (path == "/index.html") return ServedFile{std::string(k_index), "text/html; charset=utf-8"};
      if (path == "/app.js") return ServedFile{"console.log(1);", "text/javascript; charset=utf-8"};
      return std::nullopt;
    };
    options.content_security_policy = std::string(k_policy);
    options.log = [this](std::string_view level, std::string_view text) {
      // Both the log and the hook can run outside the test's thread, so they share mutex_ with the
      // tests that read what they collect.
      std::lock_guard lock(mutex_);
      log_.push_back(fmt::format("{} {}", level, text));
    };
    options.private_dir = private_dir_.path();
    options.address_out = address_out_;
    if (adjust) adjust(options);
    auto started = WebShell::start(shell_, std::move(options));
    // Also runs inside the constructor, where a gtest ASSERT cannot be used, so a failed start is
    // thrown.
    if (!started) throw std::runtime_error(started.error());
    web_ = std::move(*started);
    port_ = web_->port();
  }

  // The front goes first, while the shell it hands calls to is still running. The loop is then
  // asked to end and joined, since a std::thread that is still joinable would terminate the
  // program. The file is closed last because the front was given it to print to.
  ~WebShellTest() override {
    web_.reset();
    shell_.request_exit(0);
    runner_.join();
    std::fclose(address_out_);
  }

  void TearDown() override {
    // Neither a token nor the session secret ever reaches the log.
    std::lock_guard lock(mutex_);
    // Runs after each test's body and looks at all that was logged so far. It covers the tokens
    // that passed through target_of() and the secrets a test has recorded. Checking the result of
    // find() keeps the value itself out of the failure message.
    for (const auto& line : log_) {
      for (const auto& token : tokens_) EXPECT_TRUE(line.find(token) == std::string::npos) << "a token was logged";
      for (const auto& secret : secrets_)
        EXPECT_TRUE(line.find(secret) == std::string::npos) << "the secret was logged";
    }
  }

  // The fake command hook: each name stands for one way in which a handler can behave. Returning
  // true claims the call, even if its answer comes later or not at all; returning false says that
  // the command is unknown.
  bool answer(CommandCall call) {
    {
      // The lock ends with this block. The "stall" branch takes the same mutex again, and a
      // std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(mutex_);
      // Recorded before the name is looked at, so calls() also counts unknown commands and
      // handlers that throw.
      calls_.push_back({call.name, call.args_json, std::this_thread::get_id() == shell_thread_});
    }
    if (call.name == "echo") {
      call.respond(true, call.args_json);
    } else if (call.name == "get_logs") {
      call.respond(true, "[]");
    } else if (call.name == "later") {
      // Answered from another thread after the hook has returned.
      std::thread([respond = call.respond] { respond(true, "\"done\""); }).detach();
    } else if (call.name == "refuse") {
      call.respond(false, "\"That didn’t work.\"");
    } else if (call.name == "twice") {
      call.respond(true, "1");
      call.respond(true, "2");
    } else if (call.name == "throws") {
      throw std::runtime_error("the handler broke");
    } else if (call.name == "drop") {
      // Claims the call and never answers it.
    } else if (call.name == "stall") {
      // Answered when the test says so, as a computer that never answers.
      std::lock_guard lock(mutex_);
      // The stored copy keeps the call open. Without it the call would end unanswered, as "drop"
      // does, and be reported as an error.
      stalled_.push_back(call.respond);
    } else {
      return false;
    }
    return true;
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

  // Cuts the scheme and host off an address and notes its token, which TearDown() then looks for
  // in the log. An address that skips this function is not covered by that check.
  std::string target_of(const std::string& address) {
    const std::string prefix = fmt::format("http://{}", host());
    EXPECT_TRUE(address.starts_with(prefix)) << "an address on another host";
    auto at = address.find("token=");
    if (at != std::string::npos) tokens_.push_back(address.substr(at + 6));
    return address.substr(prefix.size());
  }

  std::string request(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                      std::string_view body = {}) const {
    // Adds no Host, Origin or session of its own, so a test decides exactly what is missing, wrong
    // or doubled. A POST states its length even when the body is empty.
    std::string text = fmt::format("{} {} HTTP/1.1\r\n", method, target);
    for (const auto& h : headers) text += h + "\r\n";
    if (!body.empty() || method == "POST") text += fmt::format("Content-Length: {}\r\n", body.size());
    text += "Connection: close\r\n\r\n";
    text += body;
    return text;
  }

  // A page request with the right Host.
  HttpReply get(std::string_view target, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "Host: " + host());
    return send_http(port_, request("GET", target, extra));
  }

  // A command call with the right Host and, once signed in, the session.
  HttpReply call(std::string_view command, std::string_view args, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "Host: " + host());
    extra.push_back("Content-Type: application/json");
    // Before sign_in(), or after a restart, the header is left out altogether and not sent empty.
    if (!session_.empty()) extra.push_back(session_header());
    return send_http(port_, request("POST", fmt::format("/__shell/invoke/{}", command), extra, args));
  }

  std::string session_header() const { return "X-Tovan-Session: " + session_; }
  std::string own_origin() const { return "Origin: http://" + host(); }

  // POST /__shell/session as the page's script sends it; the secret, or
  // nothing when refused.
  HttpReply exchange(std::string_view target, std::vector<std::string> headers = {}) {
    // Given headers replace the usual ones completely, so a caller who passes any must also pass
    // Host and Origin.
    if (headers.empty()) headers = {"Host: " + host(), own_origin(), "Content-Type: text/plain"};
    // Accepts an address target such as "/?token=..." and sends what follows "token="; text
    // without that mark is sent as the token itself.
    const auto at = target.find("token=");
    return send_http(port_, request("POST", "/__shell/session", headers,
                                    at == std::string_view::npos ? target : target.substr(at + 6)));
  }
  static std::string secret_of(const HttpReply& reply) {
    const std::string prefix = "{\"secret\":\"";
    // Any other status or shape gives an empty string, so the callers' check for 64 characters
    // also catches a refusal. The cut skips the 11 characters of the prefix and drops the closing
    // quote and brace.
    if (reply.status != 200 || !reply.body.starts_with(prefix) || !reply.body.ends_with("\"}")) return {};
    return reply.body.substr(prefix.size(), reply.body.size() - prefix.size() - 2);
  }

  // Opens a fresh one-time address and exchanges its token for the session.
  void sign_in() {
    // Goes the way a browser does: open the address, then exchange its token. Opening the page
    // does not spend the token, so the exchange still works. The secret is noted for the check in
    // TearDown().
    const std::string target = target_of(web_->fresh_address());
    ASSERT_EQ(get(target).status, 200);
    session_ = secret_of(exchange(target));
    ASSERT_EQ(session_.size(), 64u);
    secrets_.push_back(session_);
  }

  std::vector<SeenCall> calls() {
    // Returns a copy made under the lock, since the shell thread may add calls while the test
    // looks at them.
    std::lock_guard lock(mutex_);
    return calls_;
  }

  test::TempDir private_dir_;
  std::FILE* address_out_ = nullptr;
  Shell shell_;
  std::thread runner_;
  std::thread::id shell_thread_;
  std::unique_ptr<WebShell> web_;
  int port_ = 0;
  std::string session_;
  std::vector<std::string> secrets_;
  std::vector<std::string> tokens_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<SeenCall> calls_;
  // The answer functions of the "stall" calls in the order in which the hook got them, for a test
  // to call when it chooses.
  std::vector<std::function<void(bool, std::string)>> stalled_;
};

TEST_F(WebShellTest, OneTimeAddressIsExchangedOnceForTheSessionSecret) {
  const std::string target = target_of(web_->fresh_address());
  ASSERT_TRUE(target.starts_with("/?token="));
  // The 8 is the length of "/?token=", which the line above has just checked.
  const std::string token = target.substr(8);

  // The page and its script are served with the token in the address, but
  // neither spends it nor holds anything secret.
  EXPECT_EQ(send_http(port_, request("HEAD", target, {"Host: " + host()})).status, 200);
  const auto page = get(target);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<head><script src=\"/__shell/bridge.js\"></script><title>Page</title>"));
  const auto bridge = get("/__shell/bridge.js");
  ASSERT_EQ(bridge.status, 200);
  for (const auto* reply : {&page, &bridge}) EXPECT_FALSE(reply->header("Set-Cookie").has_value());

  // Exchanges the page's script must not make: none of them spends the token.
  struct Refused {
    std::string what;
    std::string method;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  const std::string right_host = "Host: " + host();
  // Each entry changes one thing about a correct exchange. The GET is refused for its method with
  // 405, the others with 403.
  const std::vector<Refused> refused = {
      {"no Origin", "POST", {right_host}, token, 403},
      {"foreign Origin", "POST", {right_host, "Origin: http://127.0.0.1:1"}, token, 403},
      {"null Origin", "POST", {right_host, "Origin: null"}, token, 403},
      {"wrong Host", "POST", {"Host: localhost:" + std::to_string(port_), own_origin()}, token, 403},
      {"a GET", "GET", {right_host, own_origin()}, "", 405},
      {"a token cut short", "POST", {right_host, own_origin()}, token.substr(1), 403},
      {"no token", "POST", {right_host, own_origin()}, "", 403},
  };
  // These must run before the first good exchange. Afterwards the token would be spent, and every
  // 403 would prove nothing.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    const auto reply = send_http(port_, request(r.method, "/__shell/session", r.headers, r.body));
    EXPECT_EQ(reply.status, r.status);
    EXPECT_THAT(reply.body, ::testing::Not(HasSubstr("secret")));
  }

  // Succeeds only because neither opening the page nor the refused tries above have used up the
  // token.
  const auto first = exchange(target);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  EXPECT_FALSE(first.header("Set-Cookie").has_value());
  session_ = secret_of(first);
  secrets_.push_back(session_);
  ASSERT_EQ(session_.size(), 64u);
  EXPECT_THAT(page.body + bridge.body, ::testing::Not(HasSubstr(session_)));
  EXPECT_EQ(call("echo", "{}").status, 200);

  // A second use is refused, as an exchange and as an address to open.
  EXPECT_EQ(exchange(target).status, 403);
  // The page needs no token at "/", but an address that carries a spent one is refused and not
  // served as a plain page.
  EXPECT_EQ(get(target).status, 403);

  // Every address has a token of its own, and the secret stays the run's.
  const std::string other = target_of(web_->fresh_address());
  // A new token leads to the same secret, so a second window does not push out a page that is
  // already signed in.
  EXPECT_EQ(secret_of(exchange(other)), session_);
  EXPECT_TRUE(tokens_[0] != tokens_[1]);
}

TEST_F(WebShellTest, CallsWithoutTheSessionAndRequestsWithoutTheHostOrOriginAreRefused) {
  sign_in();
  // Differs from the real secret in its last character only, so a check that compared just the
  // length or the beginning would let it through.
  std::string wrong_secret = session_;
  wrong_secret.back() = wrong_secret.back() == '0' ? '1' : '0';
  const std::string right_host = "Host: " + host();
  const std::string right_session = session_header();

  struct Case {
    std::string what;
    std::vector<std::string> headers;
    int page_status;  // "/" and the bridge script
    int call_status;  // a command call and the event stream
  };
  // The page and the bridge script need only the right Host and, if one is sent, the right Origin.
  // Command calls and the event stream need the session as well, which is why the cases without a
  // proper session give 200 and 403.
  const std::vector<Case> cases = {
      {"all right", {right_host, right_session}, 200, 200},
      {"all right, own Origin", {right_host, right_session, own_origin()}, 200, 200},
      {"no session", {right_host}, 200, 403},
      {"wrong secret", {right_host, "X-Tovan-Session: " + wrong_secret}, 200, 403},
      {"empty secret", {right_host, "X-Tovan-Session: "}, 200, 403},
      {"secret twice", {right_host, right_session, right_session}, 200, 403},
      // What browsers send to every port of 127.0.0.1 by themselves.
      {"secret as a cookie", {right_host, fmt::format("Cookie: tovan_shell_{}={}", port_, session_)}, 200, 403},
      {"secret as a login", {right_host, "Authorization: Bearer " + session_}, 200, 403},
      {"no Host", {right_session}, 403, 403},
      {"Host without port", {"Host: 127.0.0.1", right_session}, 403, 403},
      {"Host localhost", {fmt::format("Host: localhost:{}", port_), right_session}, 403, 403},
      {"Host on another port", {fmt::format("Host: 127.0.0.1:{}", port_ + 1), right_session}, 403, 403},
      {"Host of a rebound name", {fmt::format("Host: attacker.example:{}", port_), right_session}, 403, 403},
      {"two Hosts", {right_host, "Host: evil.example", right_session}, 403, 403},
      {"foreign Origin", {right_host, right_session, "Origin: http://evil.example"}, 403, 403},
      {"Origin on another port", {right_host, right_session, fmt::format("Origin: http://127.0.0.1:{}", port_ + 1)},
       403, 403},
      {"null Origin", {right_host, right_session, "Origin: null"}, 403, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send_http(port_, request("GET", "/", c.headers)).status, c.page_status);
    EXPECT_EQ(send_http(port_, request("GET", "/__shell/bridge.js", c.headers)).status, c.page_status);
    EXPECT_EQ(send_http(port_, request("POST", "/__shell/invoke/echo", c.headers, "{}")).status, c.call_status);
    if (c.call_status != 200) {
      // Asked only where a refusal is due, because an accepted stream stays open and its reply
      // would not end. The timeout bounds the wait if a stream is opened by mistake.
      EXPECT_EQ(send_http(port_, request("GET", "/__shell/events", c.headers), std::chrono::seconds(5)).status, 403);
    }
    // The secret in the query must make no difference: a good call still passes and a bad one is
    // still refused.
    EXPECT_EQ(send_http(port_, request("POST", "/__shell/invoke/echo?session=" + session_, c.headers, "{}")).status,
              c.call_status);
  }
  // Only the calls that passed reached the hook.
  EXPECT_EQ(calls().size(), 4u);

  // A token sent to the wrong Host or from a foreign Origin is refused without being spent.
  const std::string target = target_of(web_->fresh_address());
  EXPECT_EQ(send_http(port_, request("GET", target, {"Host: localhost:" + std::to_string(port_)})).status, 403);
  EXPECT_EQ(send_http(port_, request("GET", target, {right_host, "Origin: http://evil.example"})).status, 403);
  // Gives the session only if both refused requests left the token unspent.
  EXPECT_EQ(secret_of(exchange(target)), session_);

  // The server's log function takes the same mutex, so the lines are read under it.
  std::lock_guard lock(mutex_);
  EXPECT_THAT(log_, ::testing::Contains(HasSubstr("refused POST /__shell/invoke/echo from 127.0.0.1:")));
}

TEST_F(WebShellTest, EveryReplyRefusesToBeFramed) {
  sign_in();
  // The server adds its own frame-ancestors to a policy that names none; the restart at the end
  // covers one that does.
  const std::string policy = std::string(k_policy) + "; frame-ancestors 'none'";
  struct Case {
    std::string what;
    std::string text;
    int status;
  };
  const std::string h = "Host: " + host();
  const std::vector<Case> cases = {
      {"the page", request("GET", "/", {h}), 200},
      {"the bridge", request("GET", "/__shell/bridge.js", {h}), 200},
      {"a missing file", request("GET", "/nothing.js", {h}), 404},
      {"a refusal", request("GET", "/", {"Host: localhost"}), 403},
      {"a command call", request("POST", "/__shell/invoke/echo", {h, session_header()}, "{}"), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = send_http(port_, c.text);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(reply.header("Content-Security-Policy"), policy);
  }
  // An event stream does not end by itself, so it is read piece by piece. Once ": open" has
  // arrived the whole head is there, and its headers can be searched.
  test::LoopbackConnection events(port_);
  ASSERT_TRUE(events.send(request("GET", "/__shell/events", {h, session_header()})));
  ASSERT_TRUE(events.read_until(": open\n\n"));
  EXPECT_THAT(events.received(), HasSubstr("\r\nX-Frame-Options: DENY\r\n"));
  EXPECT_THAT(events.received(), HasSubstr("\r\nContent-Security-Policy: " + policy + "\r\n"));

  // A policy that names its own frame-ancestors keeps them.
  restart([](WebShellOptions& o) { o.content_security_policy = "default-src 'self'; frame-ancestors 'self'"; });
  EXPECT_EQ(get("/").header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'self'");
}

TEST_F(WebShellTest, CurlExchangesTheAddressOnceAndCallsWithTheSession) {
  if (!find_program("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string address = web_->fresh_address();
  const std::string token = target_of(address).substr(8);
  // The -w option prints the status on a line of its own after the body, so every result can be
  // checked by its end. The time limit keeps a connection that hangs from blocking the test.
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv, "");
    return result ? result->out : std::string("curl did not run");
  };
  const std::string session_url = fmt::format("http://{}/__shell/session", host());
  const std::string echo_url = fmt::format("http://{}/__shell/invoke/echo", host());
  const std::string origin = "Origin: http://" + host();

  // Fetching the address serves the page and leaves the token for the exchange that follows.
  EXPECT_TRUE(curl({address}).ends_with("\n200"));
  const std::string first = curl({"-H", origin, "--data-binary", token, session_url});
  ASSERT_TRUE(first.ends_with("\n200"));
  // The secret starts after the 11 characters of {"secret":" and is 64 long. The comparison below
  // then checks the reply as a whole.
  session_ = first.substr(11, 64);
  secrets_.push_back(session_);
  EXPECT_EQ(first, fmt::format("{{\"secret\":\"{}\"}}\n200", session_));
  EXPECT_EQ(curl({"-H", session_header(), "-H", "Content-Type: application/json", "-d", "{\"a\":1}", echo_url}),
            "{\"ok\":true,\"value\":{\"a\":1}}\n200");
  // A second exchange, a call without the session or from a foreign Origin.
  EXPECT_TRUE(curl({"-H", origin, "--data-binary", token, session_url}).ends_with("\n403"));
  EXPECT_TRUE(curl({"-d", "{}", echo_url}).ends_with("\n403"));
  EXPECT_TRUE(
      curl({"-H", session_header(), "-H", "Origin: http://evil.example", "-d", "{}", echo_url}).ends_with("\n403"));
  // Only the call with the session and no foreign Origin got through to the hook.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(WebShellTest, HalfOpenConnectionsMakeRoomForTheSession) {
  constexpr size_t k_cap = 4;
  restart([](WebShellOptions& o) {
    o.max_connections = k_cap;
    // Far longer than the test runs, so a held connection that closes can only have been pushed
    // out by the cap.
    o.timings.unproven_deadline = std::chrono::minutes(5);  // only the cap pushes them out here
  });
  sign_in();
  const std::string h = "Host: " + host();
  // The page's event stream shows the session and stays.
  test::LoopbackConnection events(port_);
  // Opened before the cap is reached. It has shown the session, so it must outlast the connections
  // that have not.
  ASSERT_TRUE(events.send(request("GET", "/__shell/events", {h, session_header()})));
  ASSERT_TRUE(events.read_until(": open\n\n"));

  // Another local user holds one more connection than the cap, each with half a head.
  std::vector<std::unique_ptr<RawConnection>> held;
  // Counts up to and including the cap, which makes 5 connections where 4 are allowed, besides the
  // event stream.
  for (size_t i = 0; i <= k_cap; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\nHost: "));
  }
  // The oldest are pushed out; nobody waits for their heads.
  EXPECT_TRUE(held.front()->wait_closed());
  // Each call needs a new connection while the held ones fill the cap, and must still get its
  // answer. Adding one more after every call fills the gap again for the next round.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(call("echo", fmt::format("{{\"n\":{}}}", round)).body,
              fmt::format("{{\"ok\":true,\"value\":{{\"n\":{}}}}}", round));
    // The holder opens a new one each time one of its own went.
    held.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\nHost: "));
  }
  // The event still arrives on the stream opened at the start, which shows that it was not closed
  // to make room.
  shell_.emit("log", "{}");
  EXPECT_TRUE(events.read_until("event: log\ndata: {}\n\n"));

  // Without the cap reached, a connection that shows no session has a short while for its head.
  restart([](WebShellOptions& o) { o.timings.unproven_deadline = std::chrono::milliseconds(50); });
  // A single connection stays well below the usual cap, so here the deadline of 50 ms is what
  // closes it.
  RawConnection slow(port_);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: "));
  EXPECT_TRUE(slow.wait_closed());
}

TEST_F(WebShellTest, CommandCallsReachTheHookOnTheShellThreadAndTheirRepliesComeBack) {
  sign_in();
  struct Case {
    std::string command;
    std::string args;
    std::string reply;
  };
  // A command's failure is no HTTP error: every case answers 200, and "ok" tells the outcome.
  // Empty arguments reach the hook as {}, the %5F in a name is decoded to an underscore, and only
  // the first of two answers counts. Names are matched by case, so "Get_logs" is unknown.
  const std::vector<Case> cases = {
      {"echo", R"({"a":[1,"x"]})", R"({"ok":true,"value":{"a":[1,"x"]}})"},
      {"echo", "", R"({"ok":true,"value":{}})"},
      {"get%5Flogs", "{}", R"({"ok":true,"value":[]})"},
      {"later", "{}", R"({"ok":true,"value":"done"})"},
      {"refuse", "{}", R"({"ok":false,"error":"That didn’t work."})"},
      {"twice", "{}", R"({"ok":true,"value":1})"},
      {"Get_logs", "{}", R"({"ok":false,"error":"Command Get_logs not found"})"},
      {"throws", "{}", R"({"ok":false,"error":"the handler broke"})"},
      {"drop", "{}", R"({"ok":false,"error":"Command drop ended without an answer"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto reply = call(c.command, c.args);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, c.reply);
  }
  const auto seen = calls();
  // Every case reached the hook once, also the unknown command, since answer() notes a call before
  // it decides.
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].name, "echo");
  EXPECT_EQ(seen[0].args, R"({"a":[1,"x"]})");
  EXPECT_EQ(seen[1].args, "{}");
  EXPECT_EQ(seen[2].name, "get_logs");
  for (const auto& s : seen) EXPECT_TRUE(s.on_shell_thread) << s.name;

  // Calls from several pages at once still run one at a time, each answered.
  std::vector<std::thread> callers;
  // The callers' threads count into it at the same time, so it has to be atomic.
  std::atomic<int> good{0};
  // The threads only read the port and the session, which stay as they are until all are joined.
  // Each checks for its own number, so an answer that went to the wrong caller would show.
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] {
      if (call("echo", fmt::format(R"({{"n":{}}})", i)).body == fmt::format(R"({{"ok":true,"value":{{"n":{}}}}})", i))
        ++good;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(good, 8);

  // A command call is a POST with a name.
  EXPECT_EQ(get("/__shell/invoke/echo", {session_header()}).status, 405);
  EXPECT_EQ(call("", "{}").status, 400);
  EXPECT_EQ(call("bad%zz", "{}").status, 400);
}

// Quit from the page runs the tray menu's "quit", and only for the session.
TEST_F(WebShellTest, QuitFromThePageRunsTheTrayQuitOnlyWithTheSession) {
  std::mutex seen_mutex;
  std::vector<std::string> items;
  // Set through the shell's queue, so the hook is changed on the thread that calls it and not
  // while the loop might be using it.
  shell_.post([&] {
    shell_.on_tray_menu = [&](const std::string& id) {
      std::lock_guard lock(seen_mutex);
      items.push_back(id);
    };
  });
  // Copies the list under the lock, because the hook fills it on the shell thread.
  auto seen = [&] {
    std::lock_guard lock(seen_mutex);
    return items;
  };
  sign_in();
  const std::string host_line = "Host: " + host();
  struct Case {
    const char* what;
    std::string method;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> refused = {
      {"no session", "POST", {host_line}, 403},
      {"wrong session", "POST", {host_line, "X-Tovan-Session: " + std::string(64, '0')}, 403},
      {"foreign Origin", "POST", {host_line, session_header(), "Origin: http://evil.example"}, 403},
      {"a GET", "GET", {host_line, session_header()}, 405},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send_http(port_, request(c.method, "/__shell/quit", c.headers, "{}")).status, c.status);
  }
  // The shell thread has run whatever those could have posted.
  std::promise<void> drained;
  shell_.post([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_TRUE(seen().empty());

  const auto reply = send_http(port_, request("POST", "/__shell/quit", {host_line, session_header(), own_origin()}, "{}"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{}");
  // The reply can come back before the shell thread has run the hook, hence the wait. The exact
  // list then shows that one request caused one quit.
  ASSERT_TRUE(test::wait_until([&] { return !seen().empty(); }));
  EXPECT_EQ(seen(), std::vector<std::string>{"quit"});
}

// The browser keeps only a few connections to the program: calls that wait on
// something slow give theirs back, so they cannot hold up the others.
TEST_F(WebShellTest, CallsThatWaitGiveTheirConnectionBackAndTheirAnswerIsTakenOnce) {
  sign_in();
  test::LoopbackConnection stream(port_);
  ASSERT_TRUE(stream.send(request("GET", "/__shell/events", {"Host: " + host(), session_header()})));
  ASSERT_TRUE(stream.read_until(": open\n\n"));

  // More stalled calls than a browser has connections, each back at once.
  for (int i = 0; i < 8; ++i) {
    // The "later" id is chosen by the caller. If the command is still unanswered, the reply names
    // that id and ends the request, so eight open calls hold no connection.
    const auto reply = call(fmt::format("stall?later=call-{:04}", i), "{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, fmt::format(R"({{"later":"call-{:04}"}})", i));
  }
  // A call answered at once still answers on its own connection.
  EXPECT_EQ(call("echo?later=quick-0001", R"({"n":1})").body, R"({"ok":true,"value":{"n":1}})");
  EXPECT_EQ(call("echo", "{}").body, R"({"ok":true,"value":{}})");

  // Asks for the answer kept under an id: an unfinished call repeats its "later" reply, a finished
  // one hands its answer over once, and an unknown or already taken id gives 404.
  const auto take = [&](std::string_view id) {
    return send_http(port_, request("POST", fmt::format("/__shell/reply/{}", id),
                                    {"Host: " + host(), session_header()}));
  };
  EXPECT_EQ(take("call-0003").body, R"({"later":"call-0003"})");  // not answered yet

  // Copied out so that the answers are given without holding mutex_. The calls were made one after
  // another, so stalled[3] belongs to call-0003.
  std::vector<std::function<void(bool, std::string)>> stalled;
  {
    std::lock_guard lock(mutex_);
    stalled = stalled_;
  }
  ASSERT_EQ(stalled.size(), 8u);
  stalled[3](true, R"({"data":[]})");
  stalled[5](false, "\"Desk didn't answer\"");
  // The event carries only the id, to tell the page that an answer is ready; the answer itself has
  // to be fetched with take().
  ASSERT_TRUE(stream.read_until("event: shell-reply\ndata: {\"id\":\"call-0003\"}\n\n")) << stream.received();
  ASSERT_TRUE(stream.read_until("event: shell-reply\ndata: {\"id\":\"call-0005\"}\n\n")) << stream.received();
  EXPECT_EQ(take("call-0003").body, R"({"ok":true,"value":{"data":[]}})");
  EXPECT_EQ(take("call-0005").body, R"({"ok":false,"error":"Desk didn't answer"})");
  EXPECT_EQ(take("call-0003").status, 404);  // taken once
  EXPECT_EQ(take("no-such-call").status, 404);
  // Not without the session.
  EXPECT_EQ(send_http(port_, request("POST", "/__shell/reply/call-0001", {"Host: " + host()})).status, 403);
  // The refused request just before must not have used up the call, so it is still waiting.
  EXPECT_EQ(take("call-0001").body, R"({"later":"call-0001"})");

  struct Bad {
    std::string target;
    int status;
  };
  // An id must not be empty, too short or contain a space. One that still belongs to a waiting
  // call is refused too, since two answers could not be told apart.
  for (const auto& bad : std::vector<Bad>{{"echo?later=", 400},
                                          {"echo?later=short", 400},
                                          {"echo?later=has%20space1", 400},
                                          {"echo?later=call-0001", 400}}) {  // still in use
    SCOPED_TRACE(bad.target);
    EXPECT_EQ(call(bad.target, "{}").status, bad.status);
  }
  // Leaves no call waiting at the end. Calls 3 and 5 are answered a second time here; as the
  // "twice" command shows, only the first answer of a call counts.
  for (auto& respond : stalled) respond(true, "null");
}

TEST_F(WebShellTest, EmittedEventsArriveOnTheEventStream) {
  sign_in();
  test::LoopbackConnection stream(port_);
  ASSERT_TRUE(stream.send(request("GET", "/__shell/events", {"Host: " + host(), session_header()})));
  // Once the stream is open, nothing emitted afterwards is lost.
  ASSERT_TRUE(stream.read_until(": open\n\n"));
  EXPECT_THAT(stream.received(), HasSubstr("Content-Type: text/event-stream\r\n"));

  shell_.emit("log", R"({"time":"10:00:00","kind":"info","text":"Hello"})");
  shell_.emit("state-changed", "null");
  // Each line of a payload needs its own "data: " in the stream format. These four lines arrive as
  // four data lines, with their indentation kept after the space.
  shell_.emit("peer-progress", "{\n  \"to\": \"Desk\",\n  \"sent\": 5\n}");
  // Events may be emitted from any thread. Joining at once keeps this one the last of the four,
  // and its empty payload must arrive as null.
  std::thread([this] { shell_.emit("state-changed", ""); }).join();

  // Compared as one piece, so the order of the events is checked along with their text.
  const std::string expected =
      "event: log\ndata: {\"time\":\"10:00:00\",\"kind\":\"info\",\"text\":\"Hello\"}\n\n"
      "event: state-changed\ndata: null\n\n"
      "event: peer-progress\ndata: {\ndata:   \"to\": \"Desk\",\ndata:   \"sent\": 5\ndata: }\n\n"
      "event: state-changed\ndata: null\n\n";
  ASSERT_TRUE(stream.read_until(expected)) << stream.received();

  // A second page gets the events from when it connects.
  test::LoopbackConnection second(port_);
  ASSERT_TRUE(second.send(request("GET", "/__shell/events", {"Host: " + host(), session_header()})));
  ASSERT_TRUE(second.read_until(": open\n\n"));
  shell_.emit("log", "{}");
  EXPECT_TRUE(second.read_until("event: log\ndata: {}\n\n"));
  EXPECT_TRUE(stream.read_until("event: log\ndata: {}\n\n"));
  // "Hello" was emitted before this page connected, so it must not be sent to it afterwards.
  EXPECT_THAT(second.received(), ::testing::Not(HasSubstr("Hello")));
}

// Events emitted while no page listens go nowhere (the serving thread is not
// woken for them); a page that opens its stream later, also after another
// page's stream went away, gets every event from then on.
TEST_F(WebShellTest, EventsWithNoPageListeningGoNowhereAndLaterPagesGetTheirs) {
  sign_in();
  shell_.emit("log", R"({"text":"nobody listens"})");
  for (const char* round : {"first page", "page after the first went away"}) {
    SCOPED_TRACE(round);
    // Lives for one round only. Its destruction closes the first page's stream, so the second
    // round opens one when the server has already lost a listener.
    test::LoopbackConnection stream(port_);
    ASSERT_TRUE(stream.send(request("GET", "/__shell/events", {"Host: " + host(), session_header()})));
    ASSERT_TRUE(stream.read_until(": open\n\n"));
    const std::string payload = fmt::format(R"({{"text":"{}"}})", round);
    shell_.emit("log", payload);
    EXPECT_TRUE(stream.read_until("event: log\ndata: " + payload + "\n\n")) << stream.received();
    // The early event must be gone for good and not saved up for the first page that listens.
    EXPECT_THAT(stream.received(), ::testing::Not(HasSubstr("nobody listens")));
  }
}

TEST_F(WebShellTest, ServesThePageFilesAndTheBridgeWithinLimits) {
  sign_in();
  // The query plays no part in finding the file, so a version mark in the address still leads to
  // /app.js.
  const auto script = get("/app.js?v=w101");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log(1);");
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.header("Content-Security-Policy"), std::string(k_policy) + "; frame-ancestors 'none'");

  const auto bridge = get("/__shell/bridge.js");
  EXPECT_EQ(bridge.status, 200);
  EXPECT_THAT(bridge.body, HasSubstr("TOVAN_SHELL"));

  EXPECT_EQ(get("/index.html").body, get("/").body);
  // One connection carries several requests, sent back to back.
  test::LoopbackConnection kept(port_);
  // Three requests sent in one go. The chunks of 5 and 2 bytes, {"a": and 1}, join to {"a":1}, so
  // the chunk sizes must not leak into the arguments. Only the last request asks to close.
  ASSERT_TRUE(kept.send(fmt::format("GET /app.js HTTP/1.1\r\nHost: {0}\r\n\r\n"
                                    "POST /__shell/invoke/echo HTTP/1.1\r\nHost: {0}\r\n{1}\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n5\r\n{{\"a\":\r\n2\r\n1}}\r\n0\r\n\r\n"
                                    "HEAD /app.js HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n",
                                    host(), session_header())));
  // The next status line directly after the body shows that the replies keep the order of the
  // requests and that nothing extra comes between them.
  EXPECT_TRUE(kept.read_until("console.log(1);HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(kept.read_until("{\"ok\":true,\"value\":{\"a\":1}}HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(kept.read_until("Content-Length: 15\r\n"));
  EXPECT_EQ(get("/missing.js").status, 404);
  EXPECT_EQ(get("/../index.html").status, 404);

  // Bodies are limited: a page request carries none to speak of.
  const std::string big(64 * 1024, 'x');
  // The same 64 KiB would be a question of size only: the page answers with 413 and no session is
  // needed to learn that.
  EXPECT_EQ(send_http(port_, request("POST", "/", {"Host: " + host()}, big)).status, 413);
  // A command call may be large, but not without end.
  EXPECT_EQ(send_http(port_, fmt::format("POST /__shell/invoke/echo HTTP/1.1\r\nHost: {}\r\n{}\r\n"
                                         "Content-Length: 99999999999\r\n\r\n{{}}",
                                         host(), session_header()))
                .status,
            413);
  // Only the chunked call reached the hook; the oversized one was refused before.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(WebShellTest, ShowingTheWindowPrintsAFreshAddressAndOpensItThroughAPrivatePage) {
  test::TempDir bin;
  const fs::path opened = bin / "opened";
  test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"" +
                                         opened.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The test's folder comes first, so its xdg-open is found before an installed one, while the
  // shell tools the script needs stay within reach.
  const std::string path = (bin.path().string() + ":") + std::getenv("PATH");
  test::ScopedEnv path_env("PATH", path.c_str());
  // Gives everything printed so far, not just the newest line. The flush and the rewind are needed
  // between writing and reading one stream. Reading to the end leaves the position there, so the
  // next address is added after the first.
  const auto printed = [&] {
    std::fflush(address_out_);
    std::rewind(address_out_);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), address_out_));
    return text;
  };

  {
    // No desktop: the address is only printed.
    test::ScopedEnv no_display("DISPLAY", nullptr), no_wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_FALSE(desktop_session_exists());
    web_->show_window();
    // The private page exists only to hand an address to a browser, so none is written when there
    // is no desktop to open it on.
    EXPECT_FALSE(fs::exists(private_dir_ / "open-window.html"));
  }
  const std::string first = printed();
  ASSERT_TRUE(first.ends_with("\n"));
  const std::string_view prefix = k_window_address_prefix;
  ASSERT_TRUE(first.starts_with("Open the Tovan Desktop window: http://")) << "said what it is";
  // Cuts off the fixed text before the address and the line break after it, which is the extra 1.
  const std::string first_target = target_of(first.substr(prefix.size(), first.size() - prefix.size() - 1));

  // No such display has to exist, since the script above opens nothing; the variable only has to
  // be set.
  test::ScopedEnv display("DISPLAY", ":99");
  web_->show_window();
  // The script runs as a process of its own, so its record may appear some time after
  // show_window() has returned.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(opened); }));
  const fs::path page = private_dir_ / "open-window.html";
  // xdg-open is given the private page, never the token itself.
  EXPECT_EQ(test::read_file(opened), "1\n" + page.string() + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  // The page contains a token that has not been used yet, so other users must not be able to read
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string both = printed();
  ASSERT_EQ(both.compare(first.size(), prefix.size(), prefix), 0);
  // The file now holds both printed lines. The second address starts after the first line and the
  // prefix, and ends one character before the end, at the line break.
  const std::string second = both.substr(first.size() + prefix.size(), both.size() - first.size() - prefix.size() - 1);
  const std::string second_target = target_of(second);
  EXPECT_TRUE(first_target != second_target);
  const std::string page_text = test::read_file(page);
  // The page sends the browser on to the address without delay, so the token is found in this file
  // and not among the program's arguments.
  EXPECT_TRUE(page_text.find(fmt::format("content=\"0;url={}\"", second)) != std::string::npos);

  // The newer address is used first on purpose: the older one must still work after it, while each
  // of them works only once.
  EXPECT_EQ(exchange(second_target).status, 200);
  EXPECT_EQ(exchange(first_target).status, 200);
  EXPECT_EQ(exchange(second_target).status, 403);
}

}  // namespace
}  // namespace tovan::platform
