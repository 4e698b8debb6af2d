// Starting a new Claude Desktop chat and renaming one, on the simulated desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridges/claude/claude_new_chat.h"
#include "bridges/claude/claude_rename.h"
#include "bridges/claude/claude_typing.h"
#include "bridges/claude/claude_window.h"
#include "support/claude_env.h"
#include "support/desktop_scene.h"

namespace tovan {
namespace new_rename_test {

using nlohmann::json;
using test::claude_desktop_scene;
using test::DesktopScene;
using test::SceneElement;
using test::ScopedDesktop;
using testing::Contains;
using testing::Not;

// Reactions in rename_scene add the menu and the name box to this window, so the number has to be
// the id that claude_desktop_scene gives Claude's window.
constexpr platform::WindowId k_window = 100;

// Tells keys and mouse actions from presses made through the accessibility interface, by the first
// word of an input log line: "down n" counts, "invoke new" doesn't. The space in each prefix keeps
// longer words from matching.
bool is_key_or_mouse(const std::string& line) {
  return line.starts_with("down ") || line.starts_with("up ") || line.starts_with("move ") ||
         line.starts_with("left ") || line.starts_with("wheel ");
}

// GoogleTest makes a new fixture for each test, so the log read by log_texts begins with that
// test's environment. Blocks inside one test share it, and their log lines add up.
class ClaudeNewAndRename : public testing::Test {
 protected:
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : log_ring_copy(env_.state())) out.push_back(e.text);
    return out;
  }
  test::ClaudeEnv env_;
};

DesktopScene chats_scene() {
  return claude_desktop_scene({.rows = {{"Trip", ""}, {"Notes", ""}}, .open_chat = "Trip"}).clipboard("the user's words");
}

TEST_F(ClaudeNewAndRename, NewChatTheQuietWayPressesNoKeyAndClicksNothing) {
  ScopedDesktop desktop(chats_scene());
  ASSERT_TRUE(new_chat_job(env_.state(), "Plan a weekend", 110));
  auto lines = desktop->input_lines();
  EXPECT_THAT(lines, Contains("invoke new"));
  for (const auto& line : lines) EXPECT_FALSE(is_key_or_mouse(line)) << line;
  ASSERT_EQ(desktop->taken().size(), 1u);
  EXPECT_EQ(desktop->taken()[0].text, "Plan a weekend");
  EXPECT_EQ(std::ranges::count(log_texts(), std::string(k_new_chat_started)), 1);
  EXPECT_EQ(desktop->clipboard_peek(), "the user's words");
}

TEST_F(ClaudeNewAndRename, NewChatTheKeyboardWayPastesAndPutsTheClipboardBack) {
  auto scene = chats_scene();
  scene.fail({.call = "invoke", .target = "new"});  // no "New" to press
  ScopedDesktop desktop(scene);
  auto started = new_chat_job(env_.state(), "Plan a weekend", 110);
  ASSERT_TRUE(started) << started.error() << testing::PrintToString(desktop->input_lines());
  auto lines = desktop->input_lines();
  // Gives the index of the first matching line, or lines.size() when there is none. The chain of
  // comparisons catches a missing "n" or "v", since the size is not less than a later index; a
  // missing Enter would pass as the largest index, so the check against the size closes that gap.
  const auto at = [&](const std::string& what) { return std::ranges::find(lines, what) - lines.begin(); };
  EXPECT_LT(at("down n"), at("down v"));
  EXPECT_LT(at("down v"), at("down Enter"));
  EXPECT_LT(at("down Enter"), static_cast<long>(lines.size()));
  ASSERT_EQ(desktop->taken().size(), 1u);
  EXPECT_EQ(desktop->taken()[0].text, "Plan a weekend");
  EXPECT_EQ(desktop->clipboard_peek(), "the user's words");
  EXPECT_TRUE(desktop->held_keys().empty());
  EXPECT_THAT(log_texts(), Contains(std::string(k_new_chat_started)));
}

// Breaks the keyboard way at three points and wants the same state after each: no key down, the
// clipboard as it was, no message taken. In the Enter case the paste has already gone through, so
// the clipboard had been overwritten and must still come back.
TEST_F(ClaudeNewAndRename, NewChatKeyboardFailuresLetControlGoAndHandTheClipboardBack) {
  struct Case {
    const char* what;
    platform::FailRule rule;
    std::string error;
  };
  const Case cases[] = {
      {"the paste key", {.call = "key_down", .target = "v"}, "couldn't type into Claude Desktop: "},
      {"Enter", {.call = "key_down", .target = "Enter"}, "couldn't type into Claude Desktop: "},
      {"the clipboard", {.call = "open_clipboard"}, "clipboard: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto scene = chats_scene();
    scene.fail({.call = "invoke", .target = "new"});
    scene.fail(c.rule);
    ScopedDesktop desktop(scene);
    auto started = new_chat_job(env_.state(), "Plan a weekend", 110);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(c.error)) << started.error();
    EXPECT_TRUE(desktop->held_keys().empty()) << testing::PrintToString(desktop->held_keys());
    EXPECT_EQ(desktop->clipboard_peek(), "the user's words");
    EXPECT_TRUE(desktop->taken().empty());
  }
}

// Declared ahead of its definition for the next test. The default argument stands here and can't
// be repeated at the definition. An empty renames_after means that Enter has no effect; the
// numbers are delays in milliseconds.
DesktopScene rename_scene(std::optional<int64_t> renames_after, int64_t rename_shows_after = 0);

// Another program holds the front with the focus in its box: no key goes there.
TEST_F(ClaudeNewAndRename, NothingIsTypedIntoAnotherProgram) {
  {
    auto scene = chats_scene();
    scene.fail({.call = "invoke", .target = "new"});
    ScopedDesktop desktop(scene.covered_by_another_program());
    auto started = new_chat_job(env_.state(), "Plan a weekend", 110);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Claude Desktop isn't in front, so nothing was typed. Try again.");
    EXPECT_THAT(desktop->input_lines(), Not(Contains("down n")));
    EXPECT_THAT(desktop->input_lines(), Not(Contains("down v")));
    EXPECT_EQ(desktop->value_of("other-box"), "");
  }
  // With a delay of 0 the scene would take the name as soon as Enter came, so the error has to
  // stem from the other program being in front.
  ScopedDesktop desktop(rename_scene(0).covered_by_another_program());
  auto renamed = rename_desktop_chat("Notes", "Packing list");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "Claude Desktop isn't in front, so nothing was typed. Try again.");
  EXPECT_THAT(desktop->input_lines(), Not(Contains("down v")));
  EXPECT_EQ(desktop->value_of("other-box"), "");
  EXPECT_EQ(desktop->clipboard_peek(), "the user's words");
}

TEST_F(ClaudeNewAndRename, NewChatWaitsForAMessageBeingTyped) {
  auto scene = chats_scene();
  // The scene opens on "Trip", so pressing the "Notes" row renames the open-chat element; that
  // lets the typing job see the chat it was asked for as open.
  scene.react("invoke", "open-1", json::array({{{"set_name", "open-chat"}, {"to", "Notes, rename session"}}}));
  ScopedDesktop desktop(scene);
  std::promise<void> holding;
  std::future<std::expected<void, std::string>> started;
  set_after_input_lock_for_tests([&] {
    holding.set_value();
    // Long enough for a job that skipped the lock to press "New" meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  });
  auto typing = std::async(std::launch::async, [] { return type_message_job({"Notes", "Pack the tent", {}, 110}); });
  // The hook fires once the typing job has the input lock, so the new-chat job below starts while
  // the lock is taken.
  holding.get_future().wait();
  started = std::async(std::launch::async, [&] { return new_chat_job(env_.state(), "Plan a weekend", 110); });
  ASSERT_TRUE(typing.get());
  ASSERT_TRUE(started.get());
  set_after_input_lock_for_tests(nullptr);
  auto taken = desktop->taken();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].text, "Pack the tent");
  EXPECT_EQ(taken[1].text, "Plan a weekend");
  auto log = desktop->input_log();
  auto pressed_new = std::ranges::find(log, std::string("invoke new"), &platform::InputLogEntry::what);
  ASSERT_NE(pressed_new, log.end());
  // The order of the messages alone would allow "New" to be pressed early and the text to follow
  // later. The log's times rule that out; equal times pass, as the simulated clock need not move
  // between the two steps.
  EXPECT_GE(pressed_new->at, taken[0].at);
}

// "More options for <title>" opens the menu; "Rename" opens a name box that
// takes the focus; Enter in it renames the row at once, later or never.
DesktopScene rename_scene(std::optional<int64_t> renames_after, int64_t rename_shows_after) {
  auto scene = claude_desktop_scene({.rows = {{"Trip", ""}, {"Notes", ""}}, .open_chat = "Trip"});
  scene.clipboard("the user's words");
  // In place of the preset's menu, whose "Rename" shows at once.
  auto& reactions = scene.mutable_json()["reactions"];
  // Removes while iterating: erase returns the element after the removed one, otherwise the
  // iterator steps on by itself. Rows count from 0, so more-1 is the button of "Notes"; reactions
  // without a target stay.
  for (auto it = reactions.begin(); it != reactions.end();)
    it = it->value("target", "") == "more-1" ? reactions.erase(it) : it + 1;
  auto menu = SceneElement(50009, "", "menu").id("menu");
  menu.child(SceneElement::menu_item("Archive").id("menu-archive"));
  // Two reactions to one press. The menu comes first because the second one hangs "Rename" under
  // it by id; with a delay of 2'000 the job finds a menu that holds just "Archive" for the first
  // two seconds.
  scene.react("invoke", "more-1", json::array({{{"add", menu.json()}, {"window", k_window}}}));
  scene.react("invoke", "more-1",
              json::array({{{"add", SceneElement::menu_item("Rename").id("menu-rename").json()}, {"under", "menu"}}}),
              rename_shows_after);
  scene.react("invoke", "menu-rename",
              json::array({{{"add", SceneElement::edit("Rename chat").id("name-box").rect(400, 300, 800, 340).json()},
                            {"window", k_window}},
                           {{"focus", "name-box"}}}));
  // Both buttons of the row change together: the sidebar reader pairs "More options for Packing
  // list" with a row named "Packing list", and a new name on one of them alone wouldn't count as
  // that chat.
  if (renames_after)
    scene.react("key", "Enter",
                json::array({{{"set_name", "more-1"}, {"to", "More options for Packing list"}},
                             {{"set_name", "open-1"}, {"to", "Packing list"}}}),
                *renames_after, true);
  return scene;
}

TEST_F(ClaudeNewAndRename, RenameTypesTheNameAndWaitsForTheSidebar) {
  struct Case {
    const char* what;
    std::optional<int64_t> renames_after;
    int64_t rename_shows_after;
    bool renamed;
  };
  const Case cases[] = {
      {"taken at once", 0, 0, true},
      {"taken a few seconds later", 5'000, 0, true},
      {"Rename drawn late", 0, 2'000, true},
      {"never taken", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedDesktop desktop(rename_scene(c.renames_after, c.rename_shows_after));
    auto renamed = rename_desktop_chat("Notes", "  Packing list ");
    EXPECT_EQ(renamed.has_value(), c.renamed) << (renamed ? "" : renamed.error());
    if (!c.renamed) {
      EXPECT_EQ(renamed.error(), "Claude Desktop didn't take the new name");
    }
    // Checked for the failed case too: the name was typed there, Enter just had no effect, and the
    // clipboard still has to be restored.
    EXPECT_EQ(desktop->value_of("name-box"), "Packing list");
    EXPECT_EQ(desktop->clipboard_peek(), "the user's words");
    EXPECT_TRUE(desktop->held_keys().empty());
  }
}

TEST_F(ClaudeNewAndRename, RenameFailures) {
  {
    ScopedDesktop desktop(rename_scene(0));
    EXPECT_EQ(rename_desktop_chat("Notes", " \t ").error(), "give it a name");
    EXPECT_TRUE(desktop->input_lines().empty()) << "nothing clicked";
    EXPECT_THAT(rename_desktop_chat("Nowhere", "Packing list").error(), testing::HasSubstr("Nowhere"));
  }
  {
    ScopedDesktop desktop(rename_scene(0, 60'000));  // "Rename" never shows in time
    auto renamed = rename_desktop_chat("Notes", "Packing list");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "couldn't find “Rename” in Claude Desktop");
    // The menu had opened, so the job backs out of it with Escape; the release as the last line
    // shows that nothing was sent afterwards.
    EXPECT_EQ(desktop->input_lines().back(), "up Escape");
  }
  {
    auto scene = rename_scene(0);
    scene.fail({.call = "key_down", .target = "v"});
    ScopedDesktop desktop(scene);
    auto renamed = rename_desktop_chat("Notes", "Packing list");
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().starts_with("couldn't type the new name: ")) << renamed.error();
    EXPECT_TRUE(desktop->held_keys().empty());
    EXPECT_EQ(desktop->clipboard_peek(), "the user's words");
  }
}

TEST_F(ClaudeNewAndRename, RenameJobTriesOnceMoreUnlessTheNameArrivedLate) {
  {
    // Taken after the first attempt's last look: no second attempt.
    ScopedDesktop desktop(rename_scene(8'500));
    // An attempt by itself waits long enough for 5'000 but not for 8'500. The job looks at the
    // sidebar again before a retry, finds "Packing list" there and reports success with one press
    // of "Rename".
    ASSERT_TRUE(rename_chat_job(env_.state(), "Notes", "Packing list"));
    EXPECT_EQ(std::ranges::count(desktop->input_lines(), std::string("invoke menu-rename")), 1);
    EXPECT_THAT(log_texts(), Contains("Renamed “Notes” to “Packing list” in Claude Desktop from the phone"));
  }
  {
    ScopedDesktop desktop(rename_scene(std::nullopt));
    EXPECT_EQ(rename_chat_job(env_.state(), "Notes", "Packing list").error(), "Claude Desktop didn't take the new name");
    EXPECT_EQ(std::ranges::count(desktop->input_lines(), std::string("invoke menu-rename")), 2);
  }
  ScopedDesktop desktop(DesktopScene{});
  EXPECT_EQ(rename_chat_job(env_.state(), "Notes", "Packing list").error(), "Claude Desktop isn't open");
  // No window is open here either, yet the blank name is the error: the name is checked before the
  // window is looked for.
  EXPECT_EQ(rename_chat_job(env_.state(), "Notes", "   ").error(), "give it a name");
}

TEST(ClaudeRenameHelpers, TitlesCompareByteForByteAndErrorsPassOn) {
  using Sessions = std::expected<std::vector<SidebarSession>, std::string>;
  const Sessions listed = std::vector<SidebarSession>{{"Trip", "", nullptr}, {"Packing list ", "", nullptr}};
  EXPECT_EQ(session_list_has_title(listed, "Trip"), true);
  EXPECT_EQ(session_list_has_title(listed, "trip"), false);
  EXPECT_EQ(session_list_has_title(listed, "Packing list"), false);
  // A failed listing stays an error and doesn't turn into false, so a caller can tell "not there"
  // from "couldn't look".
  EXPECT_EQ(session_list_has_title(Sessions(std::unexpect, "no sidebar"), "Trip").error(), "no sidebar");
  EXPECT_TRUE(rename_typing_error({}));
  EXPECT_EQ(rename_typing_error(std::unexpected(std::string("Access is denied."))).error(),
            "couldn't type the new name: Access is denied.");
}

}  // namespace new_rename_test
}  // namespace tovan
