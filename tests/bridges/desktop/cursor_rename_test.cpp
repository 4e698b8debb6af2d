// Renaming a Cursor chat from the phone, and telling the phone's new Cursor
// chat apart from the rows around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridges/desktop/cursor_chat.h"
#include "bridges/desktop/cursor_ops.h"
#include "cursor_fixture.h"
#include "support/desktop_scene.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan::cursor {
namespace rename_test {

using nlohmann::json;
using test::cursor_scene;
using test::CursorReply;
using test::DesktopScene;
using test::SceneElement;
using test::ScopedDesktop;
using Rows = std::vector<CursorComposerRow>;

// A row counts as new when its id wasn't in the earlier list, whatever its number: "a" going from
// 100 to 999 is still old. Sub-agents are passed over, so "n" at 300 wins against "0sub" at 900.
// Among the new rows left the highest number wins, wherever it stands in the list, and with none
// left the result is nullopt.
TEST(CursorNewChat, TheNewestNewRowThatIsNoSubAgent) {
  struct Case {
    const char* what;
    Rows before, after;
    std::optional<std::string> chat;
  };
  const Rows old{{"a", 100, false}, {"b", 200, false}};
  const Case cases[] = {
      {"nothing new", old, old, std::nullopt},
      {"one new row", old, {{"a", 100, false}, {"b", 200, false}, {"n", 300, false}}, "n"},
      {"a sub-agent started with it", old, {{"a", 100, false}, {"0sub", 900, true}, {"n", 300, false}}, "n"},
      {"only a sub-agent", old, {{"a", 100, false}, {"0sub", 900, true}}, std::nullopt},
      {"the newest of two", old, {{"n1", 300, false}, {"n2", 400, false}, {"a", 100, false}}, "n2"},
      {"an old row updated is not new", old, {{"a", 999, false}, {"b", 200, false}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(newest_new_cursor_chat(c.before, c.after), c.chat) << c.what;
}

class CursorRename : public testing::Test {
 protected:
  void SetUp() override {
    db.chat("c1", "Plan");
    db.chat("c2", "Notes");
  }
  // Some tests below install their desktop directly instead of through ScopedDesktop, so it is
  // taken down here. Remembered chats are dropped too, or one test's chats could reach the next.
  void TearDown() override {
    platform::set_desktop_for_tests(nullptr);
    forget_cursor_chats_for_tests();
  }
  // The chat c1 open; "Chat actions" opens a menu with "Rename", which opens
  // the name box; Enter there has Cursor write the name after a while, or never.
  DesktopScene rename_scene(std::optional<int64_t> writes_after, const std::string& name = "Launch plan") {
    // The clipboard starts with a known text, so the tests can tell whether a rename that pastes
    // gives it back.
    auto scene = cursor_scene({.chats = {{"c1", "Plan"}, {"c2", "Notes"}}, .open_chat = "c1"}).clipboard("mine");
    test::add_cursor_rename(scene, db.path(), "c1", writes_after, name);
    return scene;
  }
  test::TempDir dir;
  test::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  test::CursorStateDb db{dir.path()};
};

// Success is judged by the name in the database, not by the typing: in the "never written" case
// the box holds the new name and the rename still fails.
TEST_F(CursorRename, TheNewNameIsCheckedInTheDatabase) {
  struct Case {
    const char* what;
    std::optional<int64_t> writes_after;
    const char* name;
    bool renamed;
  };
  const Case cases[] = {
      {"written at once", 0, "Launch plan", true},
      {"written three seconds later", 3'000, "Launch plan", true},
      {"never written", std::nullopt, "Launch plan", false},
      {"the name it has already", std::nullopt, "Plan", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the old name back for each round. The first two cases leave "Launch plan" in the
    // database, which would make the "never written" case look renamed, and the last case needs
    // "Plan" to be the current name.
    db.chat("c1", "Plan");
    // Cursor's write, when there is one, uses the scene's default name "Launch plan". In the last
    // case nothing is written, and the rename succeeds because the database already says "Plan".
    ScopedDesktop desktop(rename_scene(c.writes_after));
    auto renamed = rename_cursor_chat("c1", c.name);
    EXPECT_EQ(renamed.has_value(), c.renamed) << (renamed ? "" : renamed.error());
    if (!c.renamed) {
      EXPECT_EQ(renamed.error(), "Cursor didn't take the new name. Try again.");
    }
    auto lines = desktop->input_lines();
    // Checked for every case, so the menu and the name box are worked even when the chat already
    // has the name asked for.
    EXPECT_THAT(lines, testing::Contains("expand actions"));
    EXPECT_THAT(lines, testing::Contains("focus tab-name"));
    EXPECT_EQ(desktop->value_of("tab-name"), c.name);
    // Holds after failed renames as well: the clipboard is back to its earlier text and no key
    // stays down.
    EXPECT_EQ(desktop->clipboard_peek(), "mine");
    EXPECT_TRUE(desktop->held_keys().empty());
  }
}

TEST_F(CursorRename, Failures) {
  {
    ScopedDesktop desktop(rename_scene(0));
    // The scene could carry out a rename, but the id has no row in the database, so the call ends
    // before any input.
    EXPECT_EQ(rename_cursor_chat("gone", "Launch plan").error(), "That chat isn't in Cursor on this PC any more.");
    EXPECT_TRUE(desktop->input_lines().empty());
  }
  {
    // The menu shows no Rename.
    auto scene = cursor_scene({.chats = {{"c1", "Plan"}}, .open_chat = "c1"});
    // The button can expand, but no menu entry is added behind it, so the search for Rename comes
    // up empty.
    scene.add(300, SceneElement::button("Chat actions").id("actions").patterns({"expand_collapse"}).rect(1300, 10, 1340, 40));
    ScopedDesktop desktop(scene);
    EXPECT_EQ(rename_cursor_chat("c1", "Launch plan").error(), "Cursor's Chat actions has no Rename");
  }
  {
    // Chat actions that can't expand: the system's text alone.
    auto scene = cursor_scene({.chats = {{"c1", "Plan"}}, .open_chat = "c1"});
    scene.add(300, SceneElement::button("Chat actions").id("actions").patterns({"invoke"}).rect(1300, 10, 1340, 40));
    ScopedDesktop desktop(scene);
    auto renamed = rename_cursor_chat("c1", "Launch plan");
    ASSERT_FALSE(renamed);
    EXPECT_FALSE(renamed.error().starts_with("Couldn't open Chat actions")) << renamed.error();
  }
  {
    // cursor_scene alone draws no Chat actions button; the other scenes add it themselves or
    // through add_cursor_rename.
    ScopedDesktop desktop(cursor_scene({.chats = {{"c1", "Plan"}}, .open_chat = "c1"}));
    EXPECT_EQ(rename_cursor_chat("c1", "Launch plan").error(), "Couldn't find Cursor's Chat actions button");
  }
  {
    auto scene = rename_scene(0);
    // Breaks the paste in the middle of its key combination, at the press of "v". Keys already
    // down must still be released and the clipboard restored, otherwise the user's next keystrokes
    // and paste would be affected.
    scene.fail({.call = "key_down", .target = "v"});
    ScopedDesktop desktop(scene);
    auto renamed = rename_cursor_chat("c1", "Launch plan");
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().starts_with("couldn't type into Cursor: ")) << renamed.error();
    EXPECT_TRUE(desktop->held_keys().empty());
    EXPECT_EQ(desktop->clipboard_peek(), "mine");
  }
  {
    // Another program holds the front with the focus in its box.
    ScopedDesktop desktop(rename_scene(0).covered_by_another_program());
    // The paste goes to whatever has the focus, so the front window must be checked before "v" is
    // pressed. The other program's box staying empty shows that the name didn't land there.
    EXPECT_EQ(rename_cursor_chat("c1", "Launch plan").error(), "Cursor's window isn't in front, so nothing was typed.");
    EXPECT_THAT(desktop->input_lines(), testing::Not(testing::Contains("down v")));
    EXPECT_EQ(desktop->value_of("other-box"), "");
  }
  ScopedDesktop desktop(DesktopScene{});
  EXPECT_EQ(rename_cursor_chat("c1", "Launch plan").error(), "Cursor's Agents window isn't open on this PC.");
}

// Takes over the database, APPDATA and the clean-up in TearDown, under a suite name of its own.
class CursorNewChatRequest : public CursorRename {};

json hi() { return json{{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}; }

TEST_F(CursorNewChatRequest, ALockedDatabaseAtTheStartTypesNothing) {
  // Keeps the wait for the locked database short, as the lock is held for the whole call.
  test::ScopedTimings timings{{"sqlite_busy_limit", 50}};
  // Built into a shared scene because the playing desktop wraps it, while the test still reads the
  // input lines from the scene itself.
  auto scene = cursor_scene({.chats = {{"c1", "Plan"}}, .open_chat = "c1"}).clipboard("mine").build();
  auto sent = std::make_shared<std::vector<std::string>>();
  platform::set_desktop_for_tests(
      test::cursor_playing_desktop(scene, db.path(), {{.new_chat = "n1", .answers = {"one"}}}, sent));
  // Locked only around the call and released before the first assertion, so a failing ASSERT can't
  // return with the lock still held.
  db.hold_lock();
  auto answer = answer_with_cursor(hi());
  db.release_lock();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Couldn't read Cursor's chats: ")) << answer.error();
  // No message went out, and the window got no click or key either: the chats must be readable
  // before anything is typed, since the new chat is found by comparing rows before and after.
  EXPECT_TRUE(sent->empty());
  EXPECT_TRUE(scene->input_lines().empty()) << testing::PrintToString(scene->input_lines());
}

TEST_F(CursorNewChatRequest, ASubAgentStartedBesideTheNewChatDoesNotTakeItsPlace) {
  auto scene = cursor_scene({.chats = {{"c1", "Plan"}}, .open_chat = "c1"}).clipboard("mine").build();
  auto sent = std::make_shared<std::vector<std::string>>();
  // At the first pause, before the new chat's row: a sub-agent's row, newer
  // than anything, whose id sorts first.
  const json sub_agent = json::array(
      {{{"sqlite", db.path().string()},
        {"run", json::array({{{"sql", "INSERT INTO composerHeaders VALUES ('0-sub', 9000000000000, 9000000000000, NULL, "
                                      "1, '{\"name\":\"Sub-agent\"}')"},
                              {"with", json::array()}}})}}});
  // Time 0 is already due at the first pause, so the sub-agent's row is there before the one for
  // n1.
  platform::set_desktop_for_tests(test::cursor_playing_desktop(
      scene, db.path(), {{.new_chat = "n1", .answers = {"from the new chat"}}}, sent, {{0, sub_agent}}));
  auto answer = answer_with_cursor(hi());
  ASSERT_TRUE(answer) << answer.error();
  // The script gives this answer to n1 only; the sub-agent's row has no bubbles, so following it
  // could not produce this text.
  EXPECT_EQ(*answer, "from the new chat");
}

}  // namespace rename_test
}  // namespace tovan::cursor
