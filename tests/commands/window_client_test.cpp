// The window client against the running program: the session it opens calls
// commands and hears the events they send, and nothing works without it.
#include <gtest/gtest.h>

#include "support/ports.h"
#include "support/program.h"
#include "support/window_client.h"

namespace tovan {
namespace {

TEST(WindowClient, CallsCommandsAndHearsTheirEvents) {
  test::ProgramSandbox box;
  box.write_default_settings(test::free_tcp_port());
  test::WindowClient window(box);
  ASSERT_TRUE(window.ready()) << window.failure();

  EXPECT_TRUE(window.call("get_logs").is_array());
  EXPECT_EQ(window.rejection("no_such_command"), "Command no_such_command not found");
  EXPECT_EQ(window.rejection("set_model_enabled", {{"id", "m"}}), "command set_model_enabled missing required key enabled");

  ASSERT_TRUE(window.listen());
  EXPECT_EQ(window.call("set_model_enabled", {{"id", "m"}, {"enabled", false}}), nullptr);
  EXPECT_TRUE(window.next_event("state-changed").has_value());
  EXPECT_TRUE(window.next_event("state-changed").has_value()) << "the list's own change is announced too";

  // Without the session header the same call is refused.
  auto bare = test::send_http(window.window_port(),
                              "POST /__shell/invoke/get_logs HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(window.window_port()) +
                                  "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(bare.status, 403);
}

}  // namespace
}  // namespace tovan
