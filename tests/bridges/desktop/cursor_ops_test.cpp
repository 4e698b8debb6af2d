// Stopping Cursor, reading and answering its approvals, on the simulated desktop.
#include "bridges/desktop/cursor_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cursor_fixture.h"
#include "support/desktop_scene.h"
#include "support/temp_dir.h"

namespace tovan::cursor {
namespace ops_test {

using nlohmann::json;
using test::cursor_scene;
using test::CursorSceneOptions;
using test::SceneElement;
using test::ScopedDesktop;
using Strings = std::vector<std::string>;

// Each pair is a button's word and its left edge. Smaller edges come first, a repeated word is
// kept once, and equal edges keep the order they came in: Reject 500, Accept 500, Skip 100 gives
// Skip, Reject, Accept. No buttons gives an empty list.
TEST(CursorAskingOrder, LeftToRightEachWordOnce) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int32_t>> buttons;
    Strings choices;
  };
  const Case cases[] = {
      {"two Run at different places", {{"Run", 700}, {"Run", 400}}, {"Run"}},
      {"Skip left of Run", {{"Run", 700}, {"Skip", 400}}, {"Skip", "Run"}},
      {"equal edges keep their order", {{"Reject", 500}, {"Accept", 500}, {"Skip", 100}}, {"Skip", "Reject", "Accept"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_asking_order(c.buttons), c.choices) << c.what;
}

class CursorOps : public testing::Test {
 protected:
  // c1's last bubble holds the tool call whose command the question must quote; its arguments are
  // JSON text inside the JSON, so they need a second parse. c2 gets a header row only.
  void SetUp() override {
    db.chat("c1", "Plan");
    db.chat("c2", "Notes");
    db.composer("c1", {"b1", "b2"}, "generating");
    db.bubble("c1", "b1", json{{"type", 1}, {"text", "clean the folder"}});
    db.bubble("c1", "b2", json{{"type", 2}, {"toolFormerData", {{"name", "run_terminal_cmd"},
                                                                  {"rawArgs", json{{"command", "rm -rf build"}}.dump()}}}});
  }
  CursorSceneOptions two_chats(std::vector<std::string> approvals = {}) {
    return {.chats = {{"c1", "Plan"}, {"c2", "Notes"}}, .open_chat = "c1", .approvals = std::move(approvals)};
  }
  test::TempDir dir;
  // Declared after dir, whose path it takes, and APPDATA then leads the code under test to the
  // database that db creates below the same folder.
  test::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  test::CursorStateDb db{dir.path()};
};

TEST_F(CursorOps, AskingReadsTheOpenChatsButtonsAndItsLastStep) {
  ScopedDesktop desktop(cursor_scene(two_chats({"Run ⏎", "Skip"})));
  auto asking = read_cursor_asking("c1");
  EXPECT_EQ(asking.choices, (Strings{"Run", "Skip"}));
  EXPECT_THAT(asking.question, testing::HasSubstr("rm -rf build"));
  // c2 is in the database and the sidebar, but the buttons on screen belong to c1, so the result
  // is empty rather than c1's question.
  EXPECT_EQ(read_cursor_asking("c2"), CursorAsking{}) << "another chat is shown";
  EXPECT_TRUE(desktop->input_lines().empty());
}

TEST_F(CursorOps, AnswerPressesTheExactWordOnlyInTheOpenChat) {
  // The longer label contains the shorter one and is drawn first, so a match on part of the text
  // would press approve-0 when asked for Allow.
  ScopedDesktop desktop(cursor_scene(two_chats({"Always Allow ⌘⏎", "Allow"})));
  auto other = answer_cursor_prompt("c2", "Allow");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "That chat isn't the one open in Cursor any more.");
  EXPECT_TRUE(desktop->input_lines().empty()) << "nothing pressed";

  ASSERT_TRUE(answer_cursor_prompt("c1", "Allow"));
  EXPECT_EQ(desktop->input_lines().back(), "invoke approve-1");
  ASSERT_TRUE(answer_cursor_prompt("c1", "Always Allow"));
  EXPECT_EQ(desktop->input_lines().back(), "invoke approve-0");
  EXPECT_EQ(answer_cursor_prompt("c1", "Run").error(), "Cursor isn't asking “Run” any more.");
}

TEST_F(CursorOps, StopClicksStopGenerationElseSaysCursorIsntWorking) {
  {
    // No stop button is drawn here, so the refusal comes from the window, even though c1's status
    // in the database is "generating".
    ScopedDesktop desktop(cursor_scene(two_chats()));
    EXPECT_EQ(stop_cursor_chat("c1").error(), "Cursor isn't working in that chat");
  }
  auto scene = cursor_scene(two_chats());
  // A decoy added ahead of the real button: only the full name "Stop generation" may be invoked.
  scene.add(300, SceneElement::button("Stop").id("stop-other").rect(100, 850, 140, 880));
  scene.add(300, SceneElement::button("Stop generation").id("stop").rect(1290, 700, 1340, 740));
  ScopedDesktop desktop(scene);
  ASSERT_TRUE(stop_cursor_chat("c1"));
  EXPECT_EQ(desktop->input_lines().back(), "invoke stop");
}

TEST_F(CursorOps, WithoutTheWindow) {
  // Without a window the two actions return an error, while reading returns an empty value, the
  // same as when nothing is asked.
  ScopedDesktop desktop(test::DesktopScene{});
  EXPECT_EQ(stop_cursor_chat("c1").error(), "Cursor's Agents window isn't open on this PC.");
  EXPECT_EQ(answer_cursor_prompt("c1", "Run").error(), "Cursor's Agents window isn't open on this PC.");
  EXPECT_EQ(read_cursor_asking("c1"), CursorAsking{});
}

}  // namespace ops_test
}  // namespace tovan::cursor
