/*
 * Runs type_message_job against a simulated Claude Desktop window and checks what was sent, which
 * keys went down, what the clipboard holds and what the typed-in list recorded. claude_window
 * builds the scene from a WindowShape, ScopedDesktop puts it in place, and the job then works on
 * it through the platform layer. A plain message goes through UI Automation when Send can be
 * pressed; files, or a disabled Send, bring in the keyboard and clipboard. Cancellations and the
 * typed-in list outlive a single job, so the fixture clears both before and after each test.
 */
#include "bridges/claude/claude_typing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "bridges/ui/ui_toolkit.h"
#include "chats/typed_in.h"
#include "core/log.h"
#include "support/desktop_scene.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

using nlohmann::json;
using platform::FailRule;
using test::DesktopScene;
using test::SceneElement;
using test::ScopedDesktop;
using testing::ElementsAre;

constexpr platform::WindowId k_typing_window = 100;
constexpr const char* k_title = "Plan the trip";

// Tests name just the fields they change, and designated initializers must follow declaration
// order, so a new field's position matters to the callers. The defaults give a window where a
// message goes through.
struct WindowShape {
  std::string draft{};
  bool send_enabled = true;
  bool enter_sends = true;
  std::string clipboard{};
  bool chat_opens = true;  // pressing the row shows the chat
  bool covered = false;    // another program's window lies over Claude's, holds the focus and keeps the front
};

constexpr platform::WindowId k_cover_window = 200;

// Claude Desktop with one chat in its sidebar (another one shown until the
// row is pressed), the typing box and its Send button.
DesktopScene claude_window(const WindowShape& shape) {
  // Enter empties the box into taken() only when sends_on_enter is set; without it the text stays
  // put, which is how a busy window is played.
  auto prompt = SceneElement::edit("Prompt").id("prompt").value(shape.draft).rect(400, 700, 1200, 780);
  if (shape.enter_sends) prompt.sends_on_enter();
  auto send = SceneElement::button("Send").id("send").rect(1210, 720, 1260, 760);
  if (!shape.send_enabled) send.disabled();
  DesktopScene scene;
  // Windows are listed topmost first, so the covering one has to be added before Claude's.
  if (shape.covered) {
    scene.window({.id = k_cover_window, .title = "Notes", .rect = {0, 0, 1400, 900}, .pid = 77},
                 {SceneElement::edit("Notes").id("notes").rect(0, 0, 1400, 900)});
    scene.process(77, R"(C:\Notes\notes.exe)");
  }
  // The "more" button's name also contains the chat title and it lies inside the row's rectangle,
  // so a loose match on the title could press the wrong one.
  scene.window({.id = k_typing_window, .title = "Claude", .rect = {0, 0, 1400, 900}, .pid = 42},
               {SceneElement::button(k_title).id("row").rect(0, 100, 300, 140),
                SceneElement::button(std::string("More options for ") + k_title).id("more").rect(260, 100, 300, 140),
                SceneElement::button("Other, rename session").id("open-chat"), std::move(prompt), std::move(send)});
  scene.process(42, R"(C:\Claude\claude.exe)");
  scene.foreground(k_typing_window);
  // Pressing the row renames "open-chat" from "Other, rename session" to "Plan the trip, rename
  // session". That name is the scene's one sign of which chat is shown; without the reaction it
  // keeps saying "Other".
  if (shape.chat_opens)
    scene.react("invoke", "row", json::array({{{"set_name", "open-chat"}, {"to", std::string(k_title) + ", rename session"}}}));
  if (shape.send_enabled) scene.react("invoke", "send", json::array({{{"take", "prompt"}}}));
  if (!shape.clipboard.empty()) scene.clipboard(shape.clipboard);
  // Has to come after the foreground call above, which it overrides. The failing set_foreground
  // then keeps the job from bringing Claude's window forward.
  if (shape.covered) {
    scene.foreground(k_cover_window);
    scene.focus("notes");
    scene.fail({.call = "set_foreground"});
  }
  return scene;
}

// A data folder of the test's own, no call-backs left over, an empty typed-in list.
class TypingJob : public testing::Test {
 protected:
  // Members are built before this body runs, so APPDATA already points at the temporary folder
  // here. The destructor body likewise runs before that setting is undone.
  TypingJob() {
    forget_typed_in();
    clear_cancellations_for_tests();
  }
  ~TypingJob() override {
    set_after_input_lock_for_tests(nullptr);
    clear_cancellations_for_tests();
    forget_typed_in();
  }
  // The data folder may be the test program's own: the file goes too.
  static void forget_typed_in() {
    // A missing file is fine: remove just returns false for it.
    if (auto path = chats::typed_in_path()) std::filesystem::remove(*path);
    chats::reset_typed_in_for_tests();
  }
  std::vector<std::string> typed() {
    std::vector<std::string> out;
    for (const auto& e : chats::typed_in_snapshot()) out.push_back(e.text);
    return out;
  }
  std::filesystem::path file(const std::string& name) {
    auto path = dir_ / name;
    std::ofstream(path) << "x";
    return path;
  }
  // Counts presses, not releases: a chord such as Control+v adds one for each key that goes down.
  static int keys(platform::SimulatedDesktop& d) {
    const auto lines = d.input_lines();
    return static_cast<int>(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("down "); }));
  }

  // Must be declared before appdata_, whose initializer reads its path.
  test::TempDir dir_;
  test::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
};

// The draft's trailing "\r\n" shrinks to a single "\n" between draft and message, and the typed-in
// list gets the message without the draft.
TEST_F(TypingJob, WithoutFilesUiAutomationAloneSendsAndKeepsTheDraftInFront) {
  ScopedDesktop desktop(claude_window({.draft = "half a thought\r\n"}));
  ASSERT_TRUE(type_message_job({k_title, "Hello there", {}, 110}));
  ASSERT_EQ(desktop->taken().size(), 1u);
  EXPECT_EQ(desktop->taken()[0].text, "half a thought\nHello there");
  EXPECT_EQ(keys(*desktop), 0);
  EXPECT_THAT(typed(), ElementsAre("Hello there"));
}

// Here the draft is not sent along, unlike on the UI Automation path. The user's clipboard text
// must be back afterwards and no key may stay held.
TEST_F(TypingJob, WhenSendCantBePressedTheKeyboardTakesTheDraftOutAndTypes) {
  ScopedDesktop desktop(claude_window({.draft = "half a thought", .send_enabled = false, .clipboard = "user's"}));
  ASSERT_TRUE(type_message_job({k_title, "Hello there", {}, 110}));
  ASSERT_EQ(desktop->taken().size(), 1u);
  EXPECT_EQ(desktop->taken()[0].text, "Hello there");
  EXPECT_EQ(desktop->clipboard_peek(), "user's");
  EXPECT_TRUE(desktop->held_keys().empty());
  EXPECT_THAT(typed(), ElementsAre("Hello there"));
}

TEST_F(TypingJob, FilesArePastedWithRetriesAndOneThatWontGoOnTheClipboardIsSkipped) {
  ScopedDesktop desktop(claude_window({}));
  const auto stubborn = file("a.png"), fine = file("b.pdf");
  // Ten failures use up the tries for a.png, so the first copy that works is b.pdf's. The waits
  // must then add up to at least 10 * 300 + 2'000 = 5'000 ms on the simulated clock.
  desktop->fail({.call = "put_clipboard_files", .times = 10});
  const int64_t start = desktop->now();
  ASSERT_TRUE(type_message_job({k_title, "Look", {stubborn, fine}, 110}));
  ASSERT_EQ(desktop->taken().size(), 1u);
  EXPECT_EQ(desktop->taken()[0].text, "Look");
  EXPECT_THAT(desktop->taken()[0].files, ElementsAre(fine.string()));
  EXPECT_GE(desktop->now() - start, 10 * 300 + 2'000);
}

TEST_F(TypingJob, ACallBackWhileWaitingForTheLockStopsTheMessage) {
  ScopedDesktop desktop(claude_window({}));
  // The hook runs once the job has the input lock, so the cancellation arrives after the job has
  // begun. It must be removed before the second message, which also contains "Hello" and would be
  // cancelled again.
  set_after_input_lock_for_tests([] { add_cancellation("Hello"); });
  EXPECT_EQ(type_message_job({k_title, "  Hello there, a longer message", {}, 110}).error(), "Cancelled from the phone");
  EXPECT_TRUE(desktop->taken().empty());
  EXPECT_TRUE(typed().empty());
  // Taken: the next message goes through.
  set_after_input_lock_for_tests(nullptr);
  EXPECT_TRUE(type_message_job({k_title, "Hello again", {}, 110}));
}

// The call-back comes while the files are being pasted: the message itself is
// never put on the clipboard or sent.
TEST_F(TypingJob, ACallBackJustBeforeThePasteStopsTheMessage) {
  ScopedDesktop desktop(claude_window({.clipboard = "user's"}));
  // The watcher wraps the same simulated desktop and hears the name of each call, which lets the
  // cancellation land exactly at the file copy while results can still be read from desktop.
  platform::set_desktop_for_tests(std::make_shared<test::WatchedDesktop>(desktop.get(), [](std::string_view call) {
    if (call == "put_clipboard_files") add_cancellation("Please");
  }));
  EXPECT_EQ(type_message_job({k_title, "Please look at this", {file("d.png")}, 110}).error(),
            "Cancelled from the phone");
  const auto lines = desktop->input_lines();
  EXPECT_TRUE(std::ranges::none_of(lines, [](const std::string& l) { return l.starts_with("clipboard text"); }));
  EXPECT_EQ(std::ranges::count(lines, "down Enter"), 0);
  EXPECT_TRUE(desktop->taken().empty());
  EXPECT_TRUE(typed().empty());
  EXPECT_TRUE(desktop->held_keys().empty());
}

TEST_F(TypingJob, TakeCancelMatchesAPartOfTheMessageOnce) {
  add_cancellation("");
  // The spaces around "first" are dropped before matching: "  the first word" has no double space
  // before "first", yet it matches. A match uses the entry up, so the same text passes the second
  // time.
  add_cancellation("  first ");
  EXPECT_FALSE(take_cancel("nothing matches"));
  EXPECT_TRUE(take_cancel("  the first word"));
  EXPECT_FALSE(take_cancel("the first word"));
}

// The attached file brings in the keyboard even when Send is enabled. With the box still empty
// after the paste, the job turns to pressing Send through UI Automation; if that fails too, its
// reason goes in brackets inside the error.
TEST_F(TypingJob, WhenTheKeyboardMissesTheBoxTheInvokeOnlySendIsTried) {
  for (bool send_enabled : {true, false}) {
    SCOPED_TRACE(send_enabled);
    auto scene = claude_window({.send_enabled = send_enabled});
    // The paste lands somewhere else: the box stays empty.
    scene.react("key", "Control+v", json::array({{{"set_value", "prompt"}, {"to", ""}}}), 100);
    ScopedDesktop desktop(scene);
    auto done = type_message_job({k_title, "Hello there", {file("c.png")}, 110});
    if (send_enabled) {
      ASSERT_TRUE(done) << done.error();
      ASSERT_FALSE(desktop->taken().empty());
      EXPECT_EQ(desktop->taken().back().text, "Hello there");
    } else {
      EXPECT_EQ(done.error(),
                "Claude Desktop didn't take it, so it wasn't sent (Claude Desktop has no “Send” button right now). "
                "Try again.");
    }
  }
}

// A file would normally call for the keyboard, but keys go to whichever window is in front. The
// job must therefore press none, and either send through UI Automation or report that nothing was
// typed.
TEST_F(TypingJob, NoKeyGoesToAnotherProgramThatKeepsTheFront) {
  for (bool send_enabled : {true, false}) {
    SCOPED_TRACE(send_enabled);
    ScopedDesktop desktop(claude_window({.send_enabled = send_enabled, .covered = true}));
    auto done = type_message_job({k_title, "Hello there", {file("c.png")}, 110});
    EXPECT_EQ(desktop->value_of("notes"), "");
    const auto lines = desktop->input_lines();
    for (const char* key : {"down Escape", "down Control", "down Enter"}) EXPECT_EQ(std::ranges::count(lines, key), 0) << key;
    if (send_enabled) {
      // Sent without the keyboard, the picture named by where it is saved.
      ASSERT_TRUE(done) << done.error();
      ASSERT_EQ(desktop->taken().size(), 1u);
      EXPECT_EQ(desktop->taken()[0].text, "Hello there");
    } else {
      EXPECT_EQ(done.error(), "Claude Desktop isn't in front, so nothing was typed. Try again.");
      EXPECT_TRUE(desktop->taken().empty());
    }
  }
}

// Both ways of reading the box fail, so the job can't tell whether Enter emptied it. It reports
// success and records the message.
TEST_F(TypingJob, AnUnreadableBoxCountsEnterAsSent) {
  ScopedDesktop desktop(claude_window({.send_enabled = false}));
  desktop->fail({.call = "value", .target = "prompt"});
  desktop->fail({.call = "document_text", .target = "prompt"});
  ASSERT_TRUE(type_message_job({k_title, "Hello there", {}, 110}));
  EXPECT_THAT(typed(), ElementsAre("Hello there"));
}

// The text stays in the box after each Enter, so the job presses again, up to three times. It then
// empties the box, so the unsent message isn't left behind as a draft, and records nothing.
TEST_F(TypingJob, ABusyWindowGetsThreeEntersThenTheBoxIsCleared) {
  ScopedDesktop desktop(claude_window({.send_enabled = false, .enter_sends = false}));
  EXPECT_EQ(type_message_job({k_title, "Hello there", {}, 110}).error(),
            "Claude Desktop didn't take it, so it wasn't sent. Try again.");
  const auto lines = desktop->input_lines();
  EXPECT_EQ(std::ranges::count(lines, "down Enter"), 3);
  EXPECT_EQ(desktop->value_of("prompt"), "");
  EXPECT_TRUE(typed().empty());
}

TEST_F(TypingJob, TheUsersClipboardTextComesBackAfterAFailedCopy) {
  ScopedDesktop desktop(claude_window({.send_enabled = false, .clipboard = "user's"}));
  // One failure is enough to end the job: text copies are not retried the way file copies are.
  desktop->fail({.call = "put_clipboard_text", .times = 1});
  EXPECT_EQ(type_message_job({k_title, "Hello there", {}, 110}).error(),
            "clipboard: Unknown error while interacting with the clipboard: Could not place the specified text to the "
            "clipboard");
  EXPECT_EQ(desktop->clipboard_peek(), "user's");
  EXPECT_TRUE(desktop->held_keys().empty());
}

// The row can be pressed but the shown chat's name doesn't change, so the job must stop before the
// message reaches the wrong chat.
TEST_F(TypingJob, AChatThatWontOpenIsNotTyped) {
  ScopedDesktop desktop(claude_window({.chat_opens = false}));
  EXPECT_EQ(type_message_job({k_title, "Hello there", {}, 110}).error(),
            "Couldn't open “Plan the trip” in Claude Desktop, so it wasn't sent. Try again.");
  EXPECT_TRUE(desktop->taken().empty());
  EXPECT_TRUE(typed().empty());
}

}  // namespace
}  // namespace tovan
