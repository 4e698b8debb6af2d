// Cursor's Agents window driven on the simulated desktop.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridges/desktop/cursor_window.h"
#include "cursor_fixture.h"
#include "support/desktop_scene.h"

namespace tovan::cursor {
namespace {

using test::cursor_scene;
using test::CursorSceneOptions;
using test::DesktopScene;
using test::SceneElement;
using test::ScopedDesktop;

// An empty word stands for no match. The name is trimmed and must begin with a known word that
// ends there: "Run command" and "Run-all" give "Run", while "Running" and "Allowed" give nothing.
// The longer "Always Run" wins over its parts, and a lowercase "stop" is no approval.
TEST(CursorApprovalName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Always Allow", "Always Allow"}, {"Allow", "Allow"},   {"Allowed", ""},        {"Run command", "Run"},
      {"Run ⏎", "Run"},                 {"Running", ""},      {"  Skip  ", "Skip"},   {"Always Run ⌘⏎", "Always Run"},
      {"Continue", "Continue"},         {"Reject all", "Reject"}, {"Accept", "Accept"}, {"Run-all", "Run"},
      {"", ""},                         {"Deny", "Deny"},     {"Approve!", "Approve"}, {"stop", ""},
  };
  for (const auto& [name, word] : cases) EXPECT_EQ(cursor_approval_name(name).value_or(""), word) << name;
}

// The checks here are EXPECT because ASSERT can't be used in a function that returns a value.
// After a failure the caller gets an empty list and goes on.
CursorElements listed(ScopedDesktop& desktop) {
  auto window = find_cursor_window();
  EXPECT_TRUE(window);
  auto elements = list_cursor_elements(window.value_or(0));
  EXPECT_TRUE(elements);
  return elements.value_or(CursorElements{});
}

TEST(CursorWindow, WindowChoiceSkipsHiddenAndLongerTitles) {
  ScopedDesktop desktop(cursor_scene());
  EXPECT_EQ(find_cursor_window(), 300u);
  // The newest ScopedDesktop is the one in effect, even while earlier ones are still alive. The
  // title has to match as a whole, so a suffix rules the window out.
  ScopedDesktop none(DesktopScene{}.window({.id = 5, .title = "Cursor Agents - x"}));
  EXPECT_FALSE(find_cursor_window());
  // With two windows of the right title the first in the scene's order is taken.
  ScopedDesktop two(DesktopScene{}.window({.id = 7, .title = "Cursor Agents"}).window({.id = 8, .title = "Cursor Agents"}));
  EXPECT_EQ(find_cursor_window(), 7u);
}

TEST(CursorWindow, SendButtonNamesVisibilityAndState) {
  struct Case {
    const char* name;
    bool enabled;
    bool shown;
    bool found;
  };
  // Case and outer spaces don't matter, and a key sign may follow the word. Other words may not:
  // "send message" is a known name, "send it" is not.
  const Case cases[] = {
      {" Send ", true, true, true},   {"send message", true, true, true}, {"SUBMIT", true, true, true},
      {"send ⏎", true, true, true},   {"Send", false, true, false},       {"Send", true, false, false},
      {"Sending", true, true, false}, {"send it", true, true, false},
  };
  for (const auto& c : cases) {
    auto button = SceneElement::button(c.name).id("b");
    // The hidden variant has equal left and right edges, and a button of no width counts as not
    // shown.
    if (c.shown) button.rect(10, 10, 50, 30); else button.rect(10, 10, 10, 30);
    if (!c.enabled) button.disabled();
    ScopedDesktop desktop(DesktopScene{}.window({.id = 1, .title = "Cursor Agents"}, {button}));
    auto elements = listed(desktop);
    EXPECT_EQ(find_cursor_send_button(elements).has_value(), c.found) << c.name;
  }
}

TEST(CursorWindow, ApprovalButtonsInElementOrderWithLeftEdges) {
  // The buttons stand 120 apart from 400 on. "Running" takes the third place at 640 and is left
  // out, so "Always Allow" is reported at 400 + 3 * 120 = 760.
  ScopedDesktop desktop(cursor_scene({.approvals = {"Run ⏎", "Skip", "Running", "Always Allow"}}));
  // Neither addition may be listed: the first has a fitting name but no width, the second is wide
  // enough but is a text and not a button.
  desktop->act(R"([{"add": {"id": "hidden", "type": 50000, "name": "Allow", "rect": [5, 5, 5, 9]}, "window": 300},
                   {"add": {"id": "text", "type": 50020, "name": "Deny", "rect": [5, 5, 50, 50]}, "window": 300}])");
  auto buttons = cursor_approval_buttons(listed(desktop));
  std::vector<std::pair<std::string, int32_t>> want = {{"Run", 400}, {"Skip", 520}, {"Always Allow", 760}};
  EXPECT_EQ(buttons, want);
}

TEST(CursorWindow, OpenChatAlreadyOpenIsNotPressed) {
  ScopedDesktop desktop(cursor_scene({.chats = {{"c1", "Plan"}}, .open_chat = "c1"}));
  auto opened = open_cursor_chat(300, "c1", "Plan");
  ASSERT_TRUE(opened) << opened.error();
  auto lines = desktop->input_lines();
  EXPECT_EQ(std::ranges::count(lines, std::string("invoke chat-0")), 0);
}

TEST(CursorWindow, OpenChatByInvokeWithoutTheMouse) {
  // The entry is scrolled out of view: Invoke still reaches it.
  ScopedDesktop desktop(cursor_scene({.chats = {{"c0", "Other"}, {"c1", "Plan"}}, .open_chat = "c0", .offscreen_chat = 1}));
  // No mouse movement is allowed here, since an entry that is out of view has no place on the
  // screen to click.
  auto opened = open_cursor_chat(300, "c1", "Plan");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(cursor_chat_is_open(*opened, "c1"));
  for (const auto& line : desktop->input_lines()) EXPECT_FALSE(line.starts_with("move")) << line;
}

TEST(CursorWindow, OpenChatFallsBackToAClickWhenInvokeFails) {
  ScopedDesktop desktop(cursor_scene({.chats = {{"c1", "Plan"}}}));
  // Only the Invoke of this entry fails, so the chat can still be opened by moving the mouse to it
  // and clicking.
  desktop->fail({.call = "invoke", .target = "chat-0"});
  auto opened = open_cursor_chat(300, "c1", "Plan");
  ASSERT_TRUE(opened) << opened.error();
  auto lines = desktop->input_lines();
  EXPECT_NE(std::ranges::find(lines, std::string("move 150,118")), lines.end());
  EXPECT_NE(std::ranges::find(lines, std::string("left down")), lines.end());
}

TEST(CursorWindow, OffscreenEntryWhoseInvokeFailsIsNotShowing) {
  // Both roads are closed: Invoke fails, and the click needs the entry to be in view. The error
  // then speaks of the sidebar instead of the chat.
  ScopedDesktop desktop(cursor_scene({.chats = {{"c1", "Plan"}}, .offscreen_chat = 0}));
  desktop->fail({.call = "invoke", .target = "chat-0"});
  EXPECT_EQ(open_cursor_chat(300, "c1", "Plan").error(), "Cursor's sidebar isn't showing");
}

TEST(CursorWindow, OpenChatGivesUpAfterTwoTries) {
  ScopedDesktop desktop(cursor_scene({.chats = {{"c1", "Plan"}}}));
  // The entry is found by its name, but the id decides whether the right chat is open. Pressing
  // "Plan" opens c1 and never c9, so after the second press it gives up and nothing is sent.
  auto opened = open_cursor_chat(300, "c9", "Plan");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Couldn't open “Plan” in Cursor, so it wasn't sent. Try again.");
  auto lines = desktop->input_lines();
  EXPECT_EQ(std::ranges::count(lines, std::string("invoke chat-0")), 2);
  // A name that no entry has gets its own message, as there was nothing to press.
  EXPECT_EQ(open_cursor_chat(300, "c9", "Nope").error(), "Couldn't find “Nope” in Cursor's sidebar, so it wasn't sent.");
}

TEST(CursorWindow, BoxTextThroughTheValuePattern) {
  ScopedDesktop desktop(cursor_scene());
  auto elements = listed(desktop);
  auto box = std::ranges::find_if(elements, [](const CursorElement& e) { return e.name == "Prompt"; });
  ASSERT_NE(box, elements.end());
  ASSERT_TRUE(set_cursor_box_text(*box, "hello"));
  EXPECT_EQ(desktop->value_of("prompt"), "hello");

  ScopedDesktop read_only(cursor_scene({.box_read_only = true}));
  // Assigning a new list invalidates the old iterator, so the box has to be looked up again for
  // each desktop.
  elements = listed(read_only);
  box = std::ranges::find_if(elements, [](const CursorElement& e) { return e.name == "Prompt"; });
  EXPECT_EQ(set_cursor_box_text(*box, "x").error(), "Cursor's typing box won't take words right now");

  ScopedDesktop failing(cursor_scene());
  failing->fail({.call = "set_value", .target = "prompt", .error = platform::DesktopError{platform::k_e_fail, "Nope"}});
  elements = listed(failing);
  box = std::ranges::find_if(elements, [](const CursorElement& e) { return e.name == "Prompt"; });
  // A system error is shown as its text followed by the code in hexadecimal, here that of
  // k_e_fail.
  EXPECT_EQ(set_cursor_box_text(*box, "x").error(), "Nope (0x80004005)");
}

}  // namespace
}  // namespace tovan::cursor
