// The Claude Desktop routes through the running server.
#include <nlohmann/json.hpp>

#include "bridges/claude/claude_code.h"
#include "bridges/claude/claude_typing.h"
#include "bridges/claude/claude_usage.h"
#include "server/fixture.h"
#include "support/claude_env.h"
#include "support/desktop_scene.h"

namespace tovan::test {
namespace {

using nlohmann::json;

// Runs the server with a ClaudeEnv in place. The messages called back are kept outside the fixture
// and would carry over from test to test, so they are cleared before the server starts and again
// after the test.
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
  // The headers are a copy, so adding the content type doesn't change the caller's list. Passing
  // empty headers leaves out the access code.
  HttpReply post(const std::string& path, const std::string& body, Headers headers = with_code()) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", path, headers, body);
  }
  ClaudeEnv env_;
};

TEST_F(ClaudeDesktopRoutes, ACalledBackMessageIsNotTypedWhenItsTurnComes) {
  EXPECT_EQ(post("/v1/tovan/claude/cancel", R"({"text":"Hello"})", {}).status, 401);
  // The refused request must not have stored its text. The server runs inside the test's process,
  // so take_cancel sees what the routes stored.
  EXPECT_FALSE(take_cancel("Hello there"));

  // A missing, non-text or blank message is answered like a real call-back but stores nothing. An
  // empty text would otherwise match any message.
  for (const char* body : {R"({})", R"({"text":5})", R"({"text":"   "})"}) {
    auto reply = post("/v1/tovan/claude/cancel", body);
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.body, R"({"cancelled":true})");
  }
  EXPECT_FALSE(take_cancel("Hello there"));  // empty call-backs call nothing back

  // The spaces around the text are dropped, so "Hello" is what gets looked for in the message.
  ASSERT_EQ(post("/v1/tovan/claude/cancel", R"({"text":"  Hello "})").status, 200);
  EXPECT_TRUE(take_cancel("  Hello there, a longer message"));
  // A call-back is used up by the first message it matches, so the same text sent again does get
  // typed.
  EXPECT_FALSE(take_cancel("Hello there, a longer message"));
}

// Gives the error's text, or the raw body when there is none, so a failed comparison shows what
// really came. The check for an object comes first because a body that isn't JSON can't be indexed
// by a key.
std::string message_of(const HttpReply& reply) {
  auto body = json::parse(reply.body, nullptr, false);
  return body.is_object() && body["error"].is_object() ? body["error"].value("message", "") : reply.body;
}

TEST_F(ClaudeDesktopRoutes, CallBacksAreBoundedInNumberAndSize) {
  // A long call-back keeps only its start, which still matches the message.
  const std::string long_text = std::string(70'000, 'x') + " the end";
  ASSERT_EQ(post("/v1/tovan/claude/cancel", json{{"text", long_text}}.dump()).status, 200);
  // Taking it also frees its place, so the loop below starts from none and can store a full
  // hundred.
  EXPECT_TRUE(take_cancel(long_text));

  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(post("/v1/tovan/claude/cancel", json{{"text", "call-back " + std::to_string(i) + ";"}}.dump()).status, 200) << i;
  // The hundred places are taken, so the next one is refused and, as checked below, not stored.
  auto refused = post("/v1/tovan/claude/cancel", R"({"text":"one too many"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(message_of(refused), "Too many messages are being called back on this PC. Try again later.");
  EXPECT_FALSE(take_cancel("one too many"));
  // The first, a middle and the last one are all still there, so the refusal pushed nothing out.
  // The text may stand anywhere in the message, here after "the ". The semicolon keeps similar
  // numbers apart: without it "call-back 5" would also match "call-back 57".
  for (int i : {0, 57, 99}) EXPECT_TRUE(take_cancel("the call-back " + std::to_string(i) + "; message")) << i;
}

TEST_F(ClaudeDesktopRoutes, WithoutAWindowEachRouteGivesItsAnswer) {
  // Usage remembered from earlier would answer the first case with 200, so both places that keep
  // it are emptied.
  replace_latest_claude_usage(nullptr);
  forget_desktop_usage_for_tests();
  ScopedDesktop desktop(DesktopScene{});
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* reply;  // the body, or the error's message
  };
  // A chat that starts with "cursor:" goes to Cursor and any other to Claude Desktop. An unusable
  // choice, blank or not text, is refused with 400 before a window is looked for, which is why
  // those cases don't get the 502 of a closed window.
  const Case cases[] = {
      {"GET", "/v1/tovan/claude/usage", "", 503, "Claude Desktop isn't open"},
      {"GET", "/v1/tovan/claude/asking", "", 200, R"({"choices":[]})"},
      {"GET", "/v1/tovan/claude/asking?chat=Trip", "", 200, R"({"choices":[]})"},
      {"GET", "/v1/tovan/claude/asking?chat=cursor:", "", 200, R"({"choices":[],"question":""})"},
      {"POST", "/v1/tovan/claude/answer", R"({"chat":"Trip","choice":"  "})", 400, "Nothing to press."},
      {"POST", "/v1/tovan/claude/answer", R"({"chat":"cursor:abc","choice":5})", 400, "Nothing to press."},
      {"POST", "/v1/tovan/claude/answer", R"({"chat":"Trip","choice":"Allow"})", 502,
       "Claude Desktop: Claude Desktop isn't open"},
      {"POST", "/v1/tovan/claude/answer", R"({"chat":"cursor:abc","choice":"Run"})", 502,
       "Cursor: Cursor's Agents window isn't open on this PC."},
      {"POST", "/v1/tovan/claude/stop", R"({"chat":""})", 502, "Claude Desktop: Claude Desktop isn't open"},
      {"POST", "/v1/tovan/claude/stop", R"({"chat":"cursor:abc"})", 502,
       "Cursor: Cursor's Agents window isn't open on this PC."},
  };
  for (const auto& c : cases) {
    auto reply = std::string(c.method) == "GET" ? call("GET", c.path, with_code(), "") : post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(reply.status == 200 ? reply.body : message_of(reply), c.reply) << c.path << " " << c.body;
    // The same request without the access code must be refused, whatever its usual answer is.
    auto refused = std::string(c.method) == "GET" ? call("GET", c.path, {}, "") : post(c.path, c.body, {});
    EXPECT_EQ(refused.status, 401) << c.path;
  }
  // None of these requests may have pressed or typed anything.
  EXPECT_TRUE(desktop->input_lines().empty());

  // Claude Code's usage is shown when the window's can't be read.
  replace_latest_claude_usage(json{{"account", ""}, {"five_hour", {{"used", 12}}}});
  auto usage = call("GET", "/v1/tovan/claude/usage", with_code(), "");
  EXPECT_EQ(usage.status, 200);
  EXPECT_EQ(usage.body, R"({"label":"","limits":{"account":"","five_hour":{"used":12}}})");
  // The stored usage outlives this test, so it is emptied again for the next ones.
  replace_latest_claude_usage(nullptr);
}

TEST_F(ClaudeDesktopRoutes, NewAndRenameWithoutAWindow) {
  ScopedDesktop desktop(DesktopScene{});
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* message;
  };
  // Text that is blank or not a string is refused with 400 before the app matters. A blank name,
  // however, gets the 502 of an action that failed.
  const Case cases[] = {
      {"/v1/tovan/claude/new", R"({"text":" \n "})", 400, "There was nothing to hand over."},
      {"/v1/tovan/claude/new", R"({"text":5,"app":"cursor"})", 400, "There was nothing to hand over."},
      {"/v1/tovan/claude/new", R"({"text":"Plan a weekend"})", 502, "Claude Desktop: Claude Desktop isn't installed"},
      {"/v1/tovan/claude/new", R"({"text":"Plan a weekend","app":"cursor"})", 502,
       "Cursor: Cursor's Agents window isn't open on this PC."},
      {"/v1/tovan/claude/rename", R"({"chat":"Trip","name":"Packing list"})", 502,
       "Claude Desktop: Claude Desktop isn't open"},
      {"/v1/tovan/claude/rename", R"({"chat":"Trip","name":"   "})", 502, "Claude Desktop: give it a name"},
      {"/v1/tovan/claude/rename", R"({"chat":"cursor:abc","name":"Packing list"})", 502,
       "Cursor: That chat isn't in Cursor on this PC any more."},
  };
  for (const auto& c : cases) {
    auto reply = post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(message_of(reply), c.message) << c.path << " " << c.body;
    EXPECT_EQ(post(c.path, c.body, {}).status, 401) << c.path;
  }
  for (const auto& line : desktop->input_lines())
    EXPECT_TRUE(line.starts_with("look for ")) << "nothing but looks for Claude Desktop's program: " << line;
}

TEST_F(ClaudeDesktopRoutes, NewChatAndRenameOnClaudesWindow) {
  auto scene = claude_desktop_scene({.rows = {{"Trip", ""}}, .open_chat = "Trip"});
  // Plays the window's part after Enter: the row and its menu button take the new name, which is
  // the change a rename would show.
  scene.react("key", "Enter",
              json::array({{{"set_name", "more-0"}, {"to", "More options for Packing list"}},
                           {{"set_name", "open-0"}, {"to", "Packing list"}}}),
              0, true);
  {
    // This desktop must be gone before the scene gets its next reaction and a second desktop is
    // made from it.
    ScopedDesktop desktop(scene);
    auto started = post("/v1/tovan/claude/new", R"({"text":"  Plan a weekend "})");
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, R"({"started":true})");
    ASSERT_EQ(desktop->taken().size(), 1u);
    // Unlike the text of a call-back, a message for a new chat keeps its outer spaces.
    EXPECT_EQ(desktop->taken()[0].text, "  Plan a weekend ");  // as sent
  }
  // "Rename" puts the focus in a box; Enter there renames the row.
  scene.react("invoke", "menu-0-Rename", json::array({{{"focus", "prompt"}}}));
  ScopedDesktop desktop(scene);
  // The rename runs through both reactions: choosing "Rename" moves the focus to the box, and
  // Enter gives the row its new name.
  auto renamed = post("/v1/tovan/claude/rename", R"({"chat":"Trip","name":"Packing list"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body, R"({"renamed":true})");
}

TEST_F(ClaudeDesktopRoutes, AskingAndAnsweringOnClaudesWindow) {
  auto scene = claude_desktop_scene({.rows = {{"Trip", ""}}, .open_chat = "Trip"});
  // The question stands above its buttons in the same window. Both are found again in the reply
  // below.
  scene.add(100, SceneElement::text("Claude wants to read a file").rect(400, 600, 900, 630));
  scene.add(100, SceneElement::button("Allow once").id("allow").rect(400, 660, 500, 690));
  scene.add(100, SceneElement::button("Deny").id("deny").rect(520, 660, 600, 690));
  scene.add(100, SceneElement::button("Stop").id("stop").rect(900, 700, 950, 740));
  ScopedDesktop desktop(scene);
  auto asking = call("GET", "/v1/tovan/claude/asking?chat=Trip", with_code(), "");
  // The Stop button isn't among the choices, as it ends the work and answers no question. It has a
  // route of its own.
  EXPECT_EQ(asking.body, R"({"choices":["Allow once","Deny"],"question":"Claude wants to read a file"})");

  // The choice must be the button's full name. "Allow" is just the start of "Allow once", so
  // nothing is pressed and the caller is told why.
  auto allow = post("/v1/tovan/claude/answer", R"({"chat":"","choice":"Allow"})");
  EXPECT_EQ(allow.status, 502);
  EXPECT_EQ(message_of(allow), "Claude Desktop: Claude isn't offering “Allow” right now");
  auto pressed = post("/v1/tovan/claude/answer", R"({"chat":"","choice":"Deny"})");
  EXPECT_EQ(pressed.body, R"({"pressed":true})");
  // The last input is the press of the button with the id "deny", so the name was matched to the
  // right element.
  EXPECT_EQ(desktop->input_lines().back(), "invoke deny");

  auto stopped = post("/v1/tovan/claude/stop", R"({"chat":""})");
  EXPECT_EQ(stopped.body, R"({"stopped":true})");
  EXPECT_EQ(desktop->input_lines().back(), "invoke stop");
}

}  // namespace
}  // namespace tovan::test
