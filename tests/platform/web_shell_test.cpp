#include "platform/web_shell.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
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

constexpr std::string_view k_policy = "default-src 'self'; script-src 'self'";
constexpr std::string_view k_index =
    "<!doctype html><html><head><title>Page</title></head><body><p>the page</p></body></html>";

struct SeenCall {
  std::string name;
  std::string args;
  bool on_shell_thread = false;
};

// A shell run on its own thread with a web front and a fake command hook.
class WebShellTest : public ::testing::Test {
 protected:
  WebShellTest() {
    address_out_ = std::tmpfile();
    shell_.on_command = [this](CommandCall call) { return answer(std::move(call)); };
    runner_ = std::thread([this] {
      shell_thread_ = std::this_thread::get_id();
      shell_.run();
    });
    WebShellOptions options;
    options.find_file = [](std::string_view path) -> std::optional<ServedFile> {
      if (path == "/index.html") return ServedFile{std::string(k_index), "text/html; charset=utf-8"};
      if (path == "/app.js") return ServedFile{"console.log(1);", "text/javascript; charset=utf-8"};
      return std::nullopt;
    };
    options.content_security_policy = std::string(k_policy);
    options.log = [this](std::string_view level, std::string_view text) {
      std::lock_guard lock(mutex_);
      log_.push_back(fmt::format("{} {}", level, text));
    };
    options.private_dir = private_dir_.path();
    options.address_out = address_out_;
    auto started = WebShell::start(shell_, std::move(options));
    if (!started) throw std::runtime_error(started.error());
    web_ = std::move(*started);
    port_ = web_->port();
  }

  ~WebShellTest() override {
    web_.reset();
    shell_.request_exit(0);
    runner_.join();
    std::fclose(address_out_);
  }

  void TearDown() override {
    // Neither a token nor the session secret ever reaches the log.
    std::lock_guard lock(mutex_);
    for (const auto& line : log_) {
      for (const auto& token : tokens_) EXPECT_TRUE(line.find(token) == std::string::npos) << "a token was logged";
      if (!secret_.empty()) EXPECT_TRUE(line.find(secret_) == std::string::npos) << "the secret was logged";
    }
  }

  bool answer(CommandCall call) {
    {
      std::lock_guard lock(mutex_);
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
    } else {
      return false;
    }
    return true;
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

  std::string target_of(const std::string& address) {
    const std::string prefix = fmt::format("http://{}", host());
    EXPECT_TRUE(address.starts_with(prefix)) << "an address on another host";
    auto at = address.find("token=");
    if (at != std::string::npos) tokens_.push_back(address.substr(at + 6));
    return address.substr(prefix.size());
  }

  std::string request(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                      std::string_view body = {}) const {
    std::string text = fmt::format("{} {} HTTP/1.1\r\n", method, target);
    for (const auto& h : headers) text += h + "\r\n";
    if (!body.empty() || method == "POST") text += fmt::format("Content-Length: {}\r\n", body.size());
    text += "Connection: close\r\n\r\n";
    text += body;
    return text;
  }

  // A request with the right Host and, once signed in, the session cookie.
  HttpReply get(std::string_view target, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "Host: " + host());
    if (!cookie_.empty()) extra.push_back("Cookie: " + cookie_);
    return send_http(port_, request("GET", target, extra));
  }

  HttpReply call(std::string_view command, std::string_view args, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "Host: " + host());
    extra.push_back("Content-Type: application/json");
    if (!cookie_.empty()) extra.push_back("Cookie: " + cookie_);
    return send_http(port_, request("POST", fmt::format("/__shell/invoke/{}", command), extra, args));
  }

  // Exchanges a fresh one-time address for the session cookie.
  void sign_in() {
    const auto reply = get(target_of(web_->fresh_address()));
    ASSERT_EQ(reply.status, 200);
    const auto set_cookie = reply.header("Set-Cookie");
    ASSERT_TRUE(set_cookie.has_value());
    cookie_ = set_cookie->substr(0, set_cookie->find(';'));
    secret_ = cookie_.substr(cookie_.find('=') + 1);
  }

  std::vector<SeenCall> calls() {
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
  std::string cookie_;
  std::string secret_;
  std::vector<std::string> tokens_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<SeenCall> calls_;
};

TEST_F(WebShellTest, OneTimeAddressIsExchangedOnceForAStrictHttpOnlyCookie) {
  const std::string target = target_of(web_->fresh_address());
  ASSERT_TRUE(target.starts_with("/?token="));
  // A HEAD (a link preview, say) does not spend the token.
  EXPECT_EQ(send_http(port_, request("HEAD", target, {"Host: " + host()})).status, 403);

  const auto first = get(target);
  ASSERT_EQ(first.status, 200);
  const auto set_cookie = first.header("Set-Cookie").value_or("");
  EXPECT_TRUE(set_cookie.starts_with(fmt::format("tovan_shell_{}=", port_)));
  EXPECT_TRUE(set_cookie.find("; HttpOnly") != std::string::npos);
  EXPECT_TRUE(set_cookie.find("; SameSite=Strict") != std::string::npos);
  EXPECT_TRUE(set_cookie.find("; Path=/") != std::string::npos);
  // The page moves on to itself without the token.
  EXPECT_THAT(first.body, HasSubstr("<meta http-equiv=\"refresh\" content=\"0;url=/\">"));
  cookie_ = set_cookie.substr(0, set_cookie.find(';'));
  secret_ = cookie_.substr(cookie_.find('=') + 1);
  EXPECT_EQ(secret_.size(), 64u);

  const auto page = get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Security-Policy"), std::string(k_policy));
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_THAT(page.body, HasSubstr("<title>Page</title><script src=\"/__shell/bridge.js\"></script></head>"));

  // A second use is refused, with or without the cookie, and sets nothing.
  for (bool with_cookie : {true, false}) {
    const std::string saved = cookie_;
    if (!with_cookie) cookie_.clear();
    const auto again = get(target);
    cookie_ = saved;
    EXPECT_EQ(again.status, 403);
    EXPECT_FALSE(again.header("Set-Cookie").has_value());
  }

  // Every address has a token of its own, and the secret stays the run's.
  const auto other = get(target_of(web_->fresh_address()));
  ASSERT_EQ(other.status, 200);
  EXPECT_TRUE(other.header("Set-Cookie").value_or("").find(secret_) != std::string::npos);
  EXPECT_TRUE(tokens_[0] != tokens_[1]);
}

TEST_F(WebShellTest, RequestsWithoutTheCookieTheHostOrTheOriginAreRefused) {
  sign_in();
  std::string wrong_secret = secret_;
  wrong_secret.back() = wrong_secret.back() == '0' ? '1' : '0';
  const std::string cookie_name = cookie_.substr(0, cookie_.find('='));
  const std::string right_host = "Host: " + host();
  const std::string right_cookie = "Cookie: " + cookie_;

  struct Case {
    std::string what;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"all right", {right_host, right_cookie}, 200},
      {"all right, own Origin", {right_host, right_cookie, "Origin: http://" + host()}, 200},
      {"cookie among others", {right_host, "Cookie: a=b; " + cookie_ + "; c=d"}, 200},
      {"no cookie", {right_host}, 403},
      {"wrong secret", {right_host, "Cookie: " + cookie_name + "=" + wrong_secret}, 403},
      {"empty secret", {right_host, "Cookie: " + cookie_name + "="}, 403},
      {"secret under another port's name", {right_host, "Cookie: tovan_shell_1=" + secret_}, 403},
      {"no Host", {right_cookie}, 403},
      {"Host without port", {"Host: 127.0.0.1", right_cookie}, 403},
      {"Host localhost", {fmt::format("Host: localhost:{}", port_), right_cookie}, 403},
      {"Host on another port", {fmt::format("Host: 127.0.0.1:{}", port_ + 1), right_cookie}, 403},
      {"Host of a rebound name", {fmt::format("Host: attacker.example:{}", port_), right_cookie}, 403},
      {"two Hosts", {right_host, "Host: evil.example", right_cookie}, 403},
      {"foreign Origin", {right_host, right_cookie, "Origin: http://evil.example"}, 403},
      {"Origin on another port", {right_host, right_cookie, fmt::format("Origin: http://127.0.0.1:{}", port_ + 1)}, 403},
      {"null Origin", {right_host, right_cookie, "Origin: null"}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send_http(port_, request("GET", "/", c.headers)).status, c.status);
    EXPECT_EQ(send_http(port_, request("GET", "/__shell/bridge.js", c.headers)).status, c.status);
    EXPECT_EQ(send_http(port_, request("POST", "/__shell/invoke/echo", c.headers, "{}")).status, c.status);
    if (c.status != 200)
      EXPECT_EQ(send_http(port_, request("GET", "/__shell/events", c.headers), std::chrono::seconds(5)).status, 403);
  }
  // Only the three calls that passed reached the hook.
  EXPECT_EQ(calls().size(), 3u);

  // A token sent to the wrong Host is refused without being spent.
  const std::string target = target_of(web_->fresh_address());
  EXPECT_EQ(send_http(port_, request("GET", target, {"Host: localhost:" + std::to_string(port_)})).status, 403);
  EXPECT_EQ(send_http(port_, request("GET", target, {right_host, "Origin: http://evil.example"})).status, 403);
  EXPECT_EQ(send_http(port_, request("GET", target, {right_host})).status, 200);

  std::lock_guard lock(mutex_);
  EXPECT_THAT(log_, ::testing::Contains(HasSubstr("refused GET / from 127.0.0.1:")));
}

TEST_F(WebShellTest, CurlWithACookieJarGetsInOnceAndIsRefusedWithoutTheRights) {
  if (!find_program("curl")) GTEST_SKIP() << "curl is not installed";
  test::TempDir dir;
  const std::string jar = (dir / "jar").string();
  const std::string address = web_->fresh_address();
  target_of(address);
  const std::string page = fmt::format("http://{}/", host());
  auto status = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv, "");
    return result ? result->out : std::string("curl did not run");
  };

  EXPECT_EQ(status({"-c", jar, address}), "200");
  EXPECT_EQ(status({"-b", jar, page}), "200");
  EXPECT_EQ(status({"-b", jar, "-X", "POST", "-H", "Content-Type: application/json", "-d", "{}",
                    fmt::format("http://{}/__shell/invoke/echo", host())}),
            "200");
  // A second use of the address, no cookie, a wrong Host, a foreign Origin.
  EXPECT_EQ(status({"-b", jar, address}), "403");
  EXPECT_EQ(status({page}), "403");
  EXPECT_EQ(status({"-b", jar, "-H", fmt::format("Host: localhost:{}", port_), page}), "403");
  EXPECT_EQ(status({"-b", jar, "-H", "Origin: http://evil.example", page}), "403");
  EXPECT_EQ(status({"-b", jar, "-H", "Origin: http://evil.example", "-X", "POST", "-d", "{}",
                    fmt::format("http://{}/__shell/invoke/echo", host())}),
            "403");
  EXPECT_EQ(calls().size(), 1u);
  // curl keeps it as an HttpOnly cookie of this host only.
  const std::string kept = fmt::format("#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\ttovan_shell_{}\t", port_);
  EXPECT_TRUE(test::read_file(jar).find(kept) != std::string::npos) << "the cookie jar lacks the session cookie";
}

TEST_F(WebShellTest, CommandCallsReachTheHookOnTheShellThreadAndTheirRepliesComeBack) {
  sign_in();
  struct Case {
    std::string command;
    std::string args;
    std::string reply;
  };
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
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].name, "echo");
  EXPECT_EQ(seen[0].args, R"({"a":[1,"x"]})");
  EXPECT_EQ(seen[1].args, "{}");
  EXPECT_EQ(seen[2].name, "get_logs");
  for (const auto& s : seen) EXPECT_TRUE(s.on_shell_thread) << s.name;

  // Calls from several pages at once still run one at a time, each answered.
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] {
      if (call("echo", fmt::format(R"({{"n":{}}})", i)).body == fmt::format(R"({{"ok":true,"value":{{"n":{}}}}})", i))
        ++good;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(good, 8);

  // A command call is a POST with a name.
  EXPECT_EQ(get("/__shell/invoke/echo").status, 405);
  EXPECT_EQ(call("", "{}").status, 400);
  EXPECT_EQ(call("bad%zz", "{}").status, 400);
}

TEST_F(WebShellTest, EmittedEventsArriveOnTheEventStream) {
  sign_in();
  test::LoopbackConnection stream(port_);
  ASSERT_TRUE(stream.send(fmt::format("GET /__shell/events HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n\r\n", host(), cookie_)));
  // Once the stream is open, nothing emitted afterwards is lost.
  ASSERT_TRUE(stream.read_until(": open\n\n"));
  EXPECT_THAT(stream.received(), HasSubstr("Content-Type: text/event-stream\r\n"));

  shell_.emit("log", R"({"time":"10:00:00","kind":"info","text":"Hello"})");
  shell_.emit("state-changed", "null");
  shell_.emit("peer-progress", "{\n  \"to\": \"Desk\",\n  \"sent\": 5\n}");
  std::thread([this] { shell_.emit("state-changed", ""); }).join();

  const std::string expected =
      "event: log\ndata: {\"time\":\"10:00:00\",\"kind\":\"info\",\"text\":\"Hello\"}\n\n"
      "event: state-changed\ndata: null\n\n"
      "event: peer-progress\ndata: {\ndata:   \"to\": \"Desk\",\ndata:   \"sent\": 5\ndata: }\n\n"
      "event: state-changed\ndata: null\n\n";
  ASSERT_TRUE(stream.read_until(expected)) << stream.received();

  // A second page gets the events from when it connects.
  test::LoopbackConnection second(port_);
  ASSERT_TRUE(second.send(fmt::format("GET /__shell/events HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n\r\n", host(), cookie_)));
  ASSERT_TRUE(second.read_until(": open\n\n"));
  shell_.emit("log", "{}");
  EXPECT_TRUE(second.read_until("event: log\ndata: {}\n\n"));
  EXPECT_TRUE(stream.read_until("event: log\ndata: {}\n\n"));
  EXPECT_THAT(second.received(), ::testing::Not(HasSubstr("Hello")));
}

TEST_F(WebShellTest, ServesThePageFilesAndTheBridgeWithinLimits) {
  sign_in();
  const auto script = get("/app.js?v=w101");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log(1);");
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.header("Content-Security-Policy"), std::string(k_policy));

  const auto bridge = get("/__shell/bridge.js");
  EXPECT_EQ(bridge.status, 200);
  EXPECT_THAT(bridge.body, HasSubstr("TOVAN_SHELL"));

  EXPECT_EQ(get("/index.html").body, get("/").body);
  // One connection carries several requests, sent back to back.
  test::LoopbackConnection kept(port_);
  ASSERT_TRUE(kept.send(fmt::format("GET /app.js HTTP/1.1\r\nHost: {0}\r\nCookie: {1}\r\n\r\n"
                                    "POST /__shell/invoke/echo HTTP/1.1\r\nHost: {0}\r\nCookie: {1}\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n5\r\n{{\"a\":\r\n2\r\n1}}\r\n0\r\n\r\n"
                                    "HEAD /app.js HTTP/1.1\r\nHost: {0}\r\nCookie: {1}\r\nConnection: close\r\n\r\n",
                                    host(), cookie_)));
  EXPECT_TRUE(kept.read_until("console.log(1);HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(kept.read_until("{\"ok\":true,\"value\":{\"a\":1}}HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(kept.read_until("Content-Length: 15\r\n"));
  EXPECT_EQ(get("/missing.js").status, 404);
  EXPECT_EQ(get("/../index.html").status, 404);

  // Bodies are limited: a page request carries none to speak of.
  const std::string big(64 * 1024, 'x');
  EXPECT_EQ(send_http(port_, request("POST", "/", {"Host: " + host(), "Cookie: " + cookie_}, big)).status, 413);
  // A command call may be large, but not without end.
  EXPECT_EQ(send_http(port_, fmt::format("POST /__shell/invoke/echo HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n"
                                         "Content-Length: 99999999999\r\n\r\n{{}}",
                                         host(), cookie_))
                .status,
            413);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(WebShellTest, ShowingTheWindowPrintsAFreshAddressAndOpensItThroughAPrivatePage) {
  test::TempDir bin;
  const fs::path opened = bin / "opened";
  test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"" +
                                         opened.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = (bin.path().string() + ":") + std::getenv("PATH");
  test::ScopedEnv path_env("PATH", path.c_str());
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
    EXPECT_FALSE(fs::exists(private_dir_ / "open-window.html"));
  }
  const std::string first = printed();
  ASSERT_TRUE(first.ends_with("\n"));
  const std::string_view prefix = k_window_address_prefix;
  ASSERT_TRUE(first.starts_with("Open the Tovan Desktop window: http://")) << "said what it is";
  const std::string first_target = target_of(first.substr(prefix.size(), first.size() - prefix.size() - 1));

  test::ScopedEnv display("DISPLAY", ":99");
  web_->show_window();
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(opened); }));
  const fs::path page = private_dir_ / "open-window.html";
  // xdg-open is given the private page, never the token itself.
  EXPECT_EQ(test::read_file(opened), "1\n" + page.string() + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string both = printed();
  ASSERT_EQ(both.compare(first.size(), prefix.size(), prefix), 0);
  const std::string second = both.substr(first.size() + prefix.size(), both.size() - first.size() - prefix.size() - 1);
  const std::string second_target = target_of(second);
  EXPECT_TRUE(first_target != second_target);
  const std::string page_text = test::read_file(page);
  EXPECT_TRUE(page_text.find(fmt::format("content=\"0;url={}\"", second)) != std::string::npos);

  EXPECT_EQ(get(second_target).status, 200);
  EXPECT_EQ(get(first_target).status, 200);
  EXPECT_EQ(get(second_target).status, 403);
}

}  // namespace
}  // namespace tovan::platform
