/*
 * Runs the element, mouse, window, clipboard and paste calls against a scripted desktop instead of
 * a real one. A DesktopScene describes the windows and their elements, and ScopedDesktop puts that
 * scene in place for one test, so the functions under test reach it without being handed it.
 * Failure rules have to be added before the call they are meant to break. Afterwards the tests
 * read the desktop back through its input log, clipboard and clock, and because waits run on that
 * clock they can be compared exactly.
 */
#include "bridges/ui/ui_toolkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/desktop_scene.h"

namespace tovan {
namespace {

using platform::DesktopError;
using platform::FailRule;
using platform::Key;
using test::DesktopScene;
using test::SceneElement;
using test::ScopedDesktop;
using testing::ElementsAre;
using testing::IsSupersetOf;

constexpr platform::WindowId k_window = 7;

// The tests pick elements by position, so the order here matters: depth first it gives top 0, name
// 1, ok 2, blank 3, cancel 4. Adding or moving an element shifts the indexes used below. The point
// 20,20 lies inside name and 20,60 inside ok, which the click test relies on.
DesktopScene form_scene() {
  DesktopScene scene;
  scene.window({.id = k_window, .title = "Form", .rect = {0, 0, 400, 300}},
               {SceneElement::group("Top")
                    .id("top")
                    .child(SceneElement::edit("Name").id("name").rect(10, 10, 200, 40))
                    .child(SceneElement::button("OK").id("ok").rect(10, 50, 90, 80)),
                SceneElement::text("").id("blank"), SceneElement::button("Cancel").id("cancel")});
  return scene;
}

std::vector<std::string> names(const std::vector<UiElement>& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements) out.push_back(e.name);
  return out;
}

// The two empty names at the end have different causes: blank really has an empty text, while the
// name of cancel can't be read. Neither may drop the element from the list.
TEST(ListWindowElements, TreeOrderWithUnreadablePropertiesKept) {
  ScopedDesktop desktop(form_scene());
  desktop->fail({.call = "control_type", .target = "ok"});
  // A rule without a times value keeps failing, so the name is still unreadable when the test asks
  // the element again after the listing.
  desktop->fail({.call = "name", .target = "cancel"});
  auto listed = list_window_elements(k_window);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(names(*listed), ElementsAre("Top", "Name", "OK", "", ""));
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ((*listed)[1].control_type, platform::k_type_edit);
  EXPECT_EQ((*listed)[2].control_type, 0);  // unreadable, still listed
  EXPECT_EQ((*listed)[4].control_type, platform::k_type_button);
  // The records keep their elements: properties read later come from the element.
  EXPECT_EQ((*listed)[4].element->name().error().code, platform::k_e_fail);
  EXPECT_EQ(*(*listed)[3].element->localized_type(), "text");
}

TEST(ListWindowElements, AFailedStepIsAnErrorNeverAnEmptyList) {
  ScopedDesktop desktop(form_scene());
  // The scene has no window 99, so the lookup itself fails.
  auto gone = list_window_elements(99);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Invalid window handle. (0x80070578)");
  // The rule is used up by one call, so the last listing in this test succeeds on the same
  // desktop.
  desktop->fail({.call = "window_elements", .times = 1, .error = DesktopError{0x80040201, ""}});
  auto failed = list_window_elements(k_window);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "0x80040201");  // no message: the bare code
  EXPECT_TRUE(list_window_elements(k_window));
}

TEST(InvokeElement, PressesOrSaysWhyNot) {
  ScopedDesktop desktop(form_scene());
  auto listed = list_window_elements(k_window);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(invoke_element((*listed)[2].element));
  EXPECT_THAT(desktop->input_lines(), ElementsAre("invoke ok"));
  // An edit can't be pressed, and the caller gets that as an error text, not as a silent success.
  EXPECT_EQ(invoke_element((*listed)[1].element).error(), "No such interface supported (0x80004002)");
  // An element that left the tree fails every call.
  ASSERT_TRUE(desktop->act(R"([{"remove": "top"}])"));
  // Removing top takes its child ok along. The record taken earlier still holds the element, so
  // the call can be made and has to come back with an error.
  EXPECT_EQ(invoke_element((*listed)[2].element).error(), "The element is no longer available. (0x80040201)");
  EXPECT_FALSE((*listed)[2].element->name());
}

TEST(ClickAt, WaitsThenClicksEvenWhenTheMoveFailed) {
  ScopedDesktop desktop(form_scene());
  click_at(20, 20);
  auto log = desktop->input_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].what, "move 20,20");
  EXPECT_EQ(log[1].what, "left down");
  EXPECT_EQ(log[2].what, "left up");
  // The pause sits between the move and the press; the clock is read from the log entries
  // themselves.
  EXPECT_EQ(log[1].at - log[0].at, 80);
  EXPECT_EQ(desktop->focused_id(), "name");  // the click landed on the edit

  desktop->fail({.call = "move_mouse"});
  click_at(20, 60);
  // The input lines pile up over the whole test: the first three belong to the first click. The
  // failed move leaves no line, yet the press and release still follow.
  EXPECT_THAT(desktop->input_lines(), ElementsAre("move 20,20", "left down", "left up", "left down", "left up"));
}

TEST(BringToFront, RestoresOnlyAMinimisedWindow) {
  DesktopScene scene;
  scene.window({.id = 1, .title = "Small", .minimised = true});
  scene.window({.id = 2, .title = "Open"});
  ScopedDesktop desktop(scene);
  bring_to_front(1);
  bring_to_front(2);
  // Window 1 has to be restored before it comes to the front. Window 2 is not minimised, so it
  // gets no restore line.
  EXPECT_THAT(desktop->input_lines(), ElementsAre("restore 1", "foreground 1", "foreground 2"));
  EXPECT_EQ(desktop->foreground_window(), 2u);
}

struct ClipboardCase {
  const char* what;
  // How long another holder keeps the clipboard, in milliseconds; 0 means it is free from the
  // start.
  int64_t held_ms;
  std::vector<FailRule> failures;
  // Empty when the copy is expected to succeed.
  std::optional<ClipboardError> error;
  // Whether the history marker is on the clipboard afterwards. This is separate from success: with
  // an unregistered marker format the copy succeeds and this stays false.
  bool excluded;
};

// Tries come 5 ms apart, at 0, 5, 10, 15, 20 and 25. A clipboard held for 20 ms is free for the
// fifth try, while one held for 30 ms is still taken at the sixth, and the copy gives up.
TEST(CopyTextToClipboard, Cases) {
  const ClipboardCase cases[] = {
      {"free clipboard", 0, {}, std::nullopt, true},
      {"held 20 ms: the fifth try gets it", 20, {}, std::nullopt, true},
      {"held 30 ms: occupied after six tries", 30, {}, ClipboardError::occupied, false},
      {"text not placed", 0, {{.call = "put_clipboard_text"}}, ClipboardError::text_not_placed, false},
      {"marker format not registered: still fine", 0, {{.call = "register_history_exclusion"}}, std::nullopt, false},
      {"marker not set", 0, {{.call = "put_history_exclusion"}}, ClipboardError::not_excluded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedDesktop desktop(form_scene());
    if (c.held_ms) desktop->hold_clipboard(c.held_ms);
    for (const auto& f : c.failures) desktop->fail(f);
    const auto start = desktop->now();
    auto result = copy_text_to_clipboard("hello");
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
      EXPECT_EQ(desktop->clipboard_peek(), "hello");
    }
    EXPECT_EQ(desktop->clipboard_excluded(), c.excluded);
    // Checked for failures too: a clipboard left open would stay blocked for other programs.
    EXPECT_FALSE(desktop->clipboard_is_open());
    // Six tries have five gaps, so giving up adds no wait after the last one. For the cases
    // without an error this comparison is false.
    if (c.error == ClipboardError::occupied) {
      EXPECT_EQ(desktop->now() - start, 25);  // five waits of 5 ms
    }
  }
}

// Empty text is not a reason to return early: the marker shows that the step after placing the
// text ran as well.
TEST(CopyTextToClipboard, EmptyTextIsPlacedAndMarked) {
  ScopedDesktop desktop(form_scene());
  ASSERT_TRUE(copy_text_to_clipboard(""));
  EXPECT_EQ(desktop->clipboard_peek(), "");
  EXPECT_TRUE(desktop->clipboard_excluded());
}

TEST(ClipboardError, NamesTheClipboardBeforeTheKind) {
  // A default result is a success and passes through unchanged.
  EXPECT_TRUE(clipboard_error({}));
  EXPECT_EQ(clipboard_error(std::unexpected(ClipboardError::occupied)).error(),
            "clipboard: The native clipboard is not accessible due to being held by another party.");
  EXPECT_EQ(clipboard_error(std::unexpected(ClipboardError::not_excluded)).error(),
            "clipboard: Unknown error while interacting with the clipboard: Failed to exclude data from clipboard "
            "monitoring");
}

// Unlike the text copy, a busy clipboard is reported at once, and trying again is left to the
// caller.
TEST(CopyFilesToClipboard, OneTryThenTheCallersRetry) {
  ScopedDesktop desktop(form_scene());
  desktop->fail({.call = "open_clipboard", .times = 1, .error = DesktopError{0x80070005, "Access is denied."}});
  auto first = copy_files_to_clipboard("/tmp/a photo.jpg");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Access is denied. (0x80070005)");
  EXPECT_EQ(desktop->now(), 0);  // no wait, no second try
  ASSERT_TRUE(copy_files_to_clipboard("/tmp/a photo.jpg"));
  EXPECT_THAT(desktop->clipboard_files_peek(), ElementsAre("/tmp/a photo.jpg"));
  EXPECT_FALSE(desktop->clipboard_excluded());
  EXPECT_FALSE(desktop->clipboard_is_open());

  // Here the clipboard opens and the failure comes later, so the error path has to close it. The
  // rule names no error, which gives the unspecified one.
  desktop->fail({.call = "put_clipboard_files", .times = 1});
  EXPECT_EQ(copy_files_to_clipboard("/tmp/b").error(), "Unspecified error (0x80004005)");
  EXPECT_FALSE(desktop->clipboard_is_open());
}

TEST(PasteOverAndEnter, ReplacesTheFieldAndConfirms) {
  auto scene = form_scene();
  scene.focus("name");
  ScopedDesktop desktop(scene);
  // The old value makes the select-all step count: without it the paste would not replace the
  // whole field.
  ASSERT_TRUE(desktop->act(R"([{"set_value": "name", "to": "old name"}])"));
  ASSERT_TRUE(copy_text_to_clipboard("new name"));
  InputSimulator input;
  ASSERT_TRUE(paste_over_and_enter(input));
  EXPECT_EQ(desktop->value_of("name"), "new name");
  auto log = desktop->input_log();
  std::vector<std::string> keys;
  // Starting both at -1 means that if neither key shows up, the difference is 0 and the check for
  // 300 fails.
  int64_t control_up = -1, enter_down = -1;
  for (const auto& e : log) {
    // The log also holds clipboard entries, which are no key strokes and would upset the exact key
    // order.
    if (e.what.starts_with("clipboard")) continue;
    keys.push_back(e.what);
    if (e.what == "up Control") control_up = e.at;
    if (e.what == "down Enter") enter_down = e.at;
  }
  EXPECT_THAT(keys, ElementsAre("down Control", "down a", "up a", "down v", "up v", "up Control", "down Enter",
                                "up Enter"));
  // Control must be up before Enter goes down, or the field would receive Control+Enter. The pause
  // is measured from that release.
  EXPECT_EQ(enter_down - control_up, 300);
}

// Breaks first the select-all key and then the paste key. Both happen while Control is down, and a
// Control left down would change what the user types next.
TEST(PasteOverAndEnter, LetsGoOfControlWhenAStepFails) {
  for (const char* failing : {"a", "v"}) {
    SCOPED_TRACE(failing);
    ScopedDesktop desktop(form_scene());
    desktop->fail({.call = "key_down", .target = failing, .error = DesktopError{0x80070005, "Access is denied."}});
    InputSimulator input;
    auto result = paste_over_and_enter(input);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Access is denied. (0x80070005)");
    EXPECT_TRUE(desktop->held_keys().empty());
    // Only a superset can be asked for, because in the second round the presses of a are logged as
    // well.
    EXPECT_THAT(desktop->input_lines(), IsSupersetOf({"down Control", "up Control"}));
    EXPECT_THAT(desktop->input_lines(), testing::Not(testing::Contains("down Enter")));
  }
}

}  // namespace
}  // namespace tovan
