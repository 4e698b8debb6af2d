// The Claude Desktop routes through the running server.
#include <nlohmann/json.hpp>

#include "bridges/claude/claude_typing.h"
#include "server/fixture.h"
#include "support/claude_env.h"

namespace tovan::test {
namespace {

using nlohmann::json;

class ClaudeDesktopRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    clear_cancellations_for_tests();
    start_server();
  }
  void TearDown() override {
    clear_cancellations_for_tests();
    ServerTest::TearDown();
  }
  HttpReply post(const std::string& path, const std::string& body, Headers headers = with_code()) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", path, headers, body);
  }
  ClaudeEnv env_;
};

TEST_F(ClaudeDesktopRoutes, ACalledBackMessageIsNotTypedWhenItsTurnComes) {
  EXPECT_EQ(post("/v1/tovan/claude/cancel", R"({"text":"Hello"})", {}).status, 401);
  EXPECT_FALSE(take_cancel("Hello there"));

  for (const char* body : {R"({})", R"({"text":5})", R"({"text":"   "})"}) {
    auto reply = post("/v1/tovan/claude/cancel", body);
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.body, R"({"cancelled":true})");
  }
  EXPECT_FALSE(take_cancel("Hello there"));  // empty call-backs call nothing back

  ASSERT_EQ(post("/v1/tovan/claude/cancel", R"({"text":"  Hello "})").status, 200);
  EXPECT_TRUE(take_cancel("  Hello there, a longer message"));
  EXPECT_FALSE(take_cancel("Hello there, a longer message"));
}

}  // namespace
}  // namespace tovan::test
