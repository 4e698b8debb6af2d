/*
 * Starts a window server on loopback and talks to it over plain HTTP, in one run whose steps build
 * on each other. Two addresses are drawn and the first one's token is traded for a session. Pages
 * are then fetched and compared with what decode_page_file gives, and the first address is tried
 * again once spent. The second address outlives the app, because its port is needed to show that
 * nothing answers there afterwards.
 */
#include "app/window_front.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/page_files.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

using ::testing::HasSubstr;

TEST(WindowFront, ServesTheAppsPagesUnderItsPolicyThroughOneTimeAddresses) {
  test::TempDir dir;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  test::ScopedEnv appdata("APPDATA", dir.path().c_str());
  std::string first, second;
  {
    App app{.context = generated_context(), .shell = platform::Shell({"main"}), .args = {}, .window_address = {}};
    start_window_front(app);
    ASSERT_TRUE(app.window_address);
    ASSERT_TRUE(app.shell.on_window_shown);

    // A second start prints what window_address gives: a fresh address each time.
    first = app.window_address();
    second = app.window_address();
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(first.starts_with(prefix) && second.starts_with(prefix));
    EXPECT_TRUE(first != second);
    // std::stoi stops at the first character that is not a digit, so the path behind the port does
    // no harm: "4321/x" gives 4321.
    const int port = std::stoi(first.substr(prefix.size()));
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    // The text in more lands right before Content-Length, so each header passed there must bring
    // its own \r\n.
    auto send = [&](const std::string& method, const std::string& target, const std::string& more,
                    const std::string& body) {
      return test::send_http(port, fmt::format("{} {} HTTP/1.1\r\n{}{}Content-Length: {}\r\nConnection: close\r\n\r\n",
                                               method, target, host, more, body.size()) +
                                       body);
    };
    auto get = [&](const std::string& target) { return send("GET", target, "", ""); };

    // The page's script exchanges the address's token for the session.
    const std::string token = first.substr(first.find("token=") + 6);
    const auto exchanged =
        send("POST", "/__shell/session", fmt::format("Origin: http://127.0.0.1:{}\r\n", port), token);
    ASSERT_EQ(exchanged.status, 200);
    EXPECT_TRUE(exchanged.body.starts_with("{\"secret\":\""));
    EXPECT_EQ(send("POST", "/__shell/invoke/get_logs", "", "{}").status, 403);  // a call without it

    const auto page = get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Security-Policy"), content_security_policy());
    auto index = decode_page_file("/index.html");
    ASSERT_TRUE(index.has_value());
    // The bridge goes first in the head, before the page's own scripts.
    const auto head = index->find("<head>");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(page.body, index->insert(head + 6, "<script src=\"/__shell/bridge.js\"></script>"));

    const auto style = get("/style.css?v=w89");
    EXPECT_EQ(style.status, 200);
    EXPECT_EQ(style.header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(style.body, decode_page_file("/style.css"));
    EXPECT_EQ(get(first.substr(first.find('/', prefix.size()))).status, 403);  // a spent address
  }
  // The app is gone and its window server with it.
  const int port = std::stoi(second.substr(std::string("http://127.0.0.1:").size()));
  EXPECT_EQ(test::send_http(port, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n").status, 0);
}

}  // namespace
}  // namespace tovan
