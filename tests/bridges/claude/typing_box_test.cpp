/*
 * Checks the functions that read, fill, locate and paste into Claude Desktop's typing box, press
 * its buttons and tell which chat is open, all against a simulated desktop. A case builds a scene
 * of elements, ScopedDesktop puts it in place, and the functions are then called with the window
 * id, or with none for the focus. Results are judged by the return value, the recorded input
 * lines, the text left in an element and the simulated clock. Failures set with fail stay in force
 * unless they are given a number of times, so their order within a check matters.
 */
#include "bridges/claude/typing_box.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/desktop_scene.h"

namespace tovan {
namespace {

using platform::DesktopError;
using test::DesktopScene;
using test::SceneElement;
using test::ScopedDesktop;
using testing::ElementsAre;

constexpr platform::WindowId k_box_window = 100;

// A Claude Desktop window with only the elements a case gives.
DesktopScene bare_claude(std::vector<SceneElement> elements) {
  DesktopScene scene;
  scene.window({.id = k_box_window, .title = "Claude", .rect = {0, 0, 1000, 800}, .pid = 42}, std::move(elements));
  // The process number is the window's pid, which is what ties the window to claude.exe.
  scene.process(42, R"(C:\Claude\claude.exe)");
  return scene;
}

// The scene is a function, so a case builds its desktop only when its turn comes. The check gets
// the live desktop and can make calls fail or change elements between two expectations; the text
// in what names the case when one of them fails.
struct SceneCase {
  const char* what;
  std::function<DesktopScene()> scene;
  std::function<void(platform::SimulatedDesktop&)> check;
};

TEST(TypingBox, EdgeCases) {
  const SceneCase cases[] = {
      {"two typing boxes: only the first is read, set and located",
       [] {
         return bare_claude({SceneElement::edit("Prompt").id("one").value("first").rect(0, 0, 100, 20),
                             SceneElement::edit("Prompt").id("two").value("second").rect(0, 100, 300, 200)});
       },
       [](platform::SimulatedDesktop& d) {
         EXPECT_EQ(read_typing_box(k_box_window), "first");
         // Rectangles are left, top, right, bottom, so the first box gives (0 + 100) / 2 = 50 and
         // (0 + 20) / 2 = 10. The second would have given 150 and 150.
         EXPECT_EQ(typing_box_point(k_box_window), (ScreenPoint{50, 10}));
         ASSERT_TRUE(set_typing_box_text(k_box_window, "new"));
         EXPECT_EQ(d.value_of("one"), "new");
         EXPECT_EQ(d.value_of("two"), "second");
       }},
      {"a lower-case prompt is not the typing box",
       [] { return bare_claude({SceneElement::edit("prompt").value("x").rect(0, 0, 10, 10)}); },
       [](platform::SimulatedDesktop&) {
         EXPECT_EQ(read_typing_box(k_box_window), std::nullopt);
         EXPECT_EQ(typing_box_point(k_box_window), std::nullopt);
         // Reading and locating answer a missing box with nullopt, while setting gives a sentence
         // that can be shown as it is.
         EXPECT_EQ(set_typing_box_text(k_box_window, "y").error(), "couldn't find Claude's typing box");
       }},
      {"nor a button named Prompt",
       [] { return bare_claude({SceneElement::button("Prompt").patterns({"value"}).value("x")}); },
       [](platform::SimulatedDesktop&) { EXPECT_EQ(read_typing_box(k_box_window), std::nullopt); }},
      {"a button is found by its name in any case; a disabled one is passed over",
       [] {
         return bare_claude({SceneElement::button("send").id("off").disabled(), SceneElement::button("SEND").id("on"),
                             SceneElement::button("Send now").id("longer")});
       },
       [](platform::SimulatedDesktop& d) {
         // The button "off" has the right name and comes first, but is disabled, so the press has
         // to land on "on". The recorded line shows which one was really invoked.
         ASSERT_TRUE(press_claude_button(k_box_window, "Send"));
         EXPECT_THAT(d.input_lines(), ElementsAre("invoke on"));
         EXPECT_EQ(press_claude_button(k_box_window, "Stop").error(), "Claude Desktop has no “Stop” button right now");
       }},
      {"a button whose state can't be read is passed over",
       [] { return bare_claude({SceneElement::button("Send").id("a"), SceneElement::button("Send").id("b")}); },
       [](platform::SimulatedDesktop& d) {
         // Only the state of "a" is unreadable. That counts as not pressable and the search goes
         // on, instead of the whole press failing.
         d.fail({.call = "enabled", .target = "a"});
         ASSERT_TRUE(press_claude_button(k_box_window, "send"));
         EXPECT_THAT(d.input_lines(), ElementsAre("invoke b"));
       }},
      {"a wanted title with blanks at its end matches the rename element",
       [] { return bare_claude({SceneElement::button("Trip plans, rename session")}); },
       [](platform::SimulatedDesktop&) {
         // Blanks at the end of the wanted title are dropped before comparing. The title must then
         // match as a whole: "Trip" merely begins the open chat's name, so the answer is no.
         EXPECT_EQ(is_chat_open(k_box_window, "Trip plans  "), ChatOpen::yes);
         EXPECT_EQ(is_chat_open(k_box_window, "Trip"), ChatOpen::no);
       }},
      {"the rename element wins over a document",
       [] {
         return bare_claude({SceneElement::document("Other - Claude"), SceneElement::text("Mine, rename session")});
       },
       [](platform::SimulatedDesktop&) { EXPECT_EQ(is_chat_open(k_box_window, "Mine"), ChatOpen::yes); }},
      {"documents named with Claude Code or Claude at the end",
       [] {
         return bare_claude({SceneElement::document("Notes"), SceneElement::text("Fake - Claude Code"),
                             SceneElement::document("Build it - Claude Code - Claude")});
       },
       [](platform::SimulatedDesktop&) {
         // Just one ending is cut: "Build it - Claude Code - Claude" loses " - Claude" and keeps
         // the rest. The text element ends in "Claude Code" too but is not a document, so "Fake"
         // does not count as open.
         EXPECT_EQ(is_chat_open(k_box_window, "Build it - Claude Code"), ChatOpen::yes);
         EXPECT_EQ(is_chat_open(k_box_window, "Fake"), ChatOpen::no);
       }},
      {"a document named with Claude Code",
       [] { return bare_claude({SceneElement::document("Build it - Claude Code")}); },
       [](platform::SimulatedDesktop&) { EXPECT_EQ(is_chat_open(k_box_window, "Build it"), ChatOpen::yes); }},
      {"no element names the chat",
       [] { return bare_claude({SceneElement::document("Notes")}); },
       [](platform::SimulatedDesktop& d) {
         // The document has the wanted name but no Claude ending, so it says nothing about the
         // chat. The answer is unknown and not no, and a failed listing of the elements gives the
         // same.
         EXPECT_EQ(is_chat_open(k_box_window, "Notes"), ChatOpen::unknown);
         d.fail({.call = "window_elements"});
         EXPECT_EQ(is_chat_open(k_box_window, "Notes"), ChatOpen::unknown);
       }},
      {"a box of two lines apart holds the words joined by a blank",
       [] { return bare_claude({SceneElement::edit("Prompt").value("hello\n\n  world\t")}); },
       [](platform::SimulatedDesktop&) {
         // White space in the box is folded before comparing: the line ends and blanks become one
         // blank and the tab at the end goes. The wanted text is taken as given, so a caller must
         // pass it folded already; with two blanks it can't match.
         EXPECT_TRUE(typing_box_holds(k_box_window, "hello world"));
         EXPECT_FALSE(typing_box_holds(k_box_window, "hello  world"));
         EXPECT_FALSE(typing_box_holds(k_box_window, ""));
       }},
      {"the Text pattern when the Value pattern fails; an empty box is an empty text",
       [] { return bare_claude({SceneElement::edit("Prompt").id("box").value("")}); },
       [](platform::SimulatedDesktop& d) {
         // An empty box must stay distinct from one that can't be read: the first is "", the
         // second nullopt, as the last expectations of this case show.
         EXPECT_EQ(read_typing_box(k_box_window), "");
         ASSERT_TRUE(d.act(R"([{"set_value": "box", "to": "draft"}])"));
         d.fail({.call = "value", .target = "box"});
         EXPECT_EQ(read_typing_box(k_box_window), "draft");
         // The failure of "value" is still in force, so now both ways of reading are gone. With
         // nothing read, typing_box_holds says false even for the text that is really there.
         d.fail({.call = "document_text", .target = "box"});
         EXPECT_EQ(read_typing_box(k_box_window), std::nullopt);
         EXPECT_FALSE(typing_box_holds(k_box_window, "draft"));
       }},
      {"a read-only box won't take words; an unreadable state counts as writable",
       [] {
         return bare_claude({SceneElement::edit("Prompt").id("box").read_only()});
       },
       [](platform::SimulatedDesktop& d) {
         EXPECT_EQ(set_typing_box_text(k_box_window, "x").error(), "Claude's typing box won't take words right now");
         // With the state unreadable the write is tried anyway, and the refusal that comes back
         // carries the system's own words and code.
         d.fail({.call = "value_read_only", .target = "box"});
         // SetValue itself then says what is wrong.
         EXPECT_EQ(set_typing_box_text(k_box_window, "x").error(), "The element is not enabled. (0x80040200)");
         restore_typing_box(k_box_window, "x");  // failures ignored
       }},
      {"a failed SetValue gives its text",
       [] { return bare_claude({SceneElement::edit("Prompt").id("box")}); },
       [](platform::SimulatedDesktop& d) {
         // The error text is the message followed by the code as eight hex digits. The failure
         // lasts for one call, so the write by restore_typing_box below gets through.
         d.fail({.call = "set_value", .target = "box", .times = 1, .error = DesktopError{0x80070005, "Access is denied."}});
         EXPECT_EQ(set_typing_box_text(k_box_window, "x").error(), "Access is denied. (0x80070005)");
         restore_typing_box(k_box_window, "draft");
         EXPECT_EQ(d.value_of("box"), "draft");
       }},
      {"the point is the rectangle's centre, halves cut toward zero; no width, no point",
       [] { return bare_claude({SceneElement::edit("Prompt").id("box").rect(-5, -3, 0, 0)}); },
       [](platform::SimulatedDesktop& d) {
         // (-5 + 0) / 2 is -2.5 and becomes -2; (-3 + 0) / 2 is -1.5 and becomes -1. Rounding down
         // would give -3 and -2.
         EXPECT_EQ(typing_box_point(k_box_window), (ScreenPoint{-2, -1}));
         d.fail({.call = "rect", .target = "box", .times = 1});
         EXPECT_EQ(typing_box_point(k_box_window), std::nullopt);
         // The new box has its left and right edge both at 10. It is 50 high, but a box without
         // width has no point to click, so the answer is nullopt as for the failed read above.
         ASSERT_TRUE(d.act(R"([{"remove": "box"}, {"add": {"type": 50004, "name": "Prompt", "rect": [10, 0, 10, 50]},
                                "window": 100}])"));
         EXPECT_EQ(typing_box_point(k_box_window), std::nullopt);
       }},
      {"a dialog by its localized type in any case",
       [] {
         return bare_claude({SceneElement(50032, "Sure?", "Dialog").id("dlg"), SceneElement::button("OK").id("ok")});
       },
       [](platform::SimulatedDesktop& d) {
         EXPECT_TRUE(claude_has_dialog(k_box_window));
         // Each failure here lasts for one call. An unreadable type or a failed listing counts as
         // no dialog, and the last look finds the dialog again because nothing of the failure is
         // remembered.
         d.fail({.call = "localized_type", .target = "dlg", .times = 1});
         EXPECT_FALSE(claude_has_dialog(k_box_window));
         d.fail({.call = "window_elements", .times = 1});
         EXPECT_FALSE(claude_has_dialog(k_box_window));
         EXPECT_TRUE(claude_has_dialog(k_box_window));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a desktop of its own, so failures set and text written by one check don't
    // reach the next.
    ScopedDesktop desktop(c.scene());
    c.check(*desktop);
  }
}

TEST(TypingBoxHasFocus, Cases) {
  auto scene = test::claude_desktop_scene();
  // A window of another process with a box also named "Prompt". The focus check takes no window
  // id, and this scene shows that it goes by the focused element's name and type alone.
  scene.window({.id = 7, .title = "Notes", .pid = 77}, {SceneElement::edit("Prompt").id("notes-prompt"),
                                                        SceneElement::edit("Body").id("body")});
  {
    SCOPED_TRACE("the focus in Claude's typing box, or one named alike");
    scene.focus("prompt");
    ScopedDesktop desktop(scene);
    EXPECT_TRUE(typing_box_has_focus());
    ASSERT_TRUE(desktop->act(R"([{"focus": "notes-prompt"}])"));
    EXPECT_TRUE(typing_box_has_focus());
    SCOPED_TRACE("in another program's box");
    ASSERT_TRUE(desktop->act(R"([{"focus": "body"}])"));
    EXPECT_FALSE(typing_box_has_focus());
    ASSERT_TRUE(desktop->act(R"([{"focus": "send"}])"));
    EXPECT_FALSE(typing_box_has_focus());
    SCOPED_TRACE("a name or type that can't be read");
    ASSERT_TRUE(desktop->act(R"([{"focus": "prompt"}])"));
    // The focus is known here but what it rests on can't be told, which counts as not the typing
    // box.
    desktop->fail({.call = "name", .target = "prompt", .times = 1});
    EXPECT_FALSE(typing_box_has_focus());
    desktop->fail({.call = "control_type", .target = "prompt", .times = 1});
    EXPECT_FALSE(typing_box_has_focus());
    SCOPED_TRACE("UI Automation can't be had");
    // Without the focused element there is nothing to judge by, and the answer turns to true,
    // unlike for an unreadable name. The same holds below when nothing has the focus.
    desktop->fail({.call = "focused_element", .times = 1});
    EXPECT_TRUE(typing_box_has_focus());
  }
  {
    SCOPED_TRACE("no focus anywhere");
    ScopedDesktop desktop(test::claude_desktop_scene());
    EXPECT_TRUE(typing_box_has_focus());
  }
}

TEST(WaitForChatOpen, LooksSixTimesFourHundredMillisecondsApart) {
  {
    auto scene = test::claude_desktop_scene({.rows = {{"One", ""}}, .open_chat = "Other"});
    // The open chat's name changes 1000 ms after the press, between two looks, so the wait must
    // survive several looks at the old name.
    scene.react("invoke", "open-0", nlohmann::json::array({{{"set_name", "open-chat"}, {"to", "One, rename session"}}}),
                1'000);
    ScopedDesktop desktop(scene);
    ASSERT_TRUE(desktop->element("open-0")->invoke());
    EXPECT_TRUE(wait_for_chat_open(k_box_window, "One"));
    // Looks fall at 0, 400, 800 and 1200 ms. The change at 1000 is first seen at 1200, and no
    // pause follows a look that succeeds.
    EXPECT_EQ(desktop->now(), 1'200);  // the fourth look
  }
  {
    ScopedDesktop desktop(test::claude_desktop_scene({.open_chat = "Other"}));
    EXPECT_FALSE(wait_for_chat_open(k_box_window, "One"));
    EXPECT_EQ(desktop->now(), 2'400);  // a pause after the sixth look too
  }
}

TEST(HasOtherText, AndNonBlank) {
  // An unreadable box or an empty text never counts as other text. White space is folded first, so
  // "hi  there" with a line end equals "hi there". An empty box does count as other when some text
  // was expected.
  const struct {
    std::optional<std::string> box;
    const char* text;
    bool other;
  } cases[] = {
      {std::nullopt, "hi", false}, {"anything", "", false},  {"hi  there\n", "hi there", false},
      {"", "hi", true},            {"draft", "hi there", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_other_text(c.box, c.text), c.other) << c.box.value_or("(none)");
  EXPECT_EQ(non_blank(std::nullopt), std::nullopt);
  // A no-break space counts as blank. A text with anything else in it comes back untouched, its
  // outer blanks included.
  EXPECT_EQ(non_blank(" \u00a0\n"), std::nullopt);
  EXPECT_EQ(non_blank(" x "), " x ");
  // The wide space in front is dropped, the line separator and the blank after it become one
  // blank, and the blanks at the end go.
  EXPECT_EQ(fold_white("\u3000a\u2028 b  "), "a b");
}

TEST(PasteKeys, PastesThenWaitsAndLetsGoOfControlOnFailure) {
  {
    auto scene = test::claude_desktop_scene();
    scene.focus("prompt").clipboard("from the phone");
    ScopedDesktop desktop(scene);
    InputSimulator input;
    ASSERT_TRUE(paste_keys(input));
    EXPECT_THAT(desktop->input_lines(), ElementsAre("down Control", "down v", "up v", "up Control"));
    EXPECT_EQ(desktop->value_of("prompt"), "from the phone");
    EXPECT_EQ(desktop->now(), 500);
  }
  {
    ScopedDesktop desktop(test::claude_desktop_scene());
    // The paste breaks off while Control is down. Control left held would turn whatever is typed
    // next into shortcuts, so the check for held keys below matters as much as the error.
    desktop->fail({.call = "key_up", .target = "v", .error = DesktopError{0x80070005, "Access is denied."}});
    InputSimulator input;
    auto pasted = paste_keys(input);
    ASSERT_FALSE(pasted);
    EXPECT_EQ(typing_error(pasted).error(), "couldn't type into Claude Desktop: Access is denied. (0x80070005)");
    EXPECT_TRUE(desktop->held_keys().empty());
    EXPECT_EQ(desktop->now(), 0);  // no pause after a failure
  }
  // A paste that went well passes through typing_error as a success; the prefix is added to
  // failures alone.
  EXPECT_TRUE(typing_error({}));
}

}  // namespace
}  // namespace tovan
