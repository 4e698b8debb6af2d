/*
 * Drives a simulated desktop, and the default one that refuses every action tried here, through
 * the same Desktop interface. A test builds a DesktopScene of windows, elements and scripted
 * reactions, installs it with ScopedDesktop or loads it from JSON, then sends mouse, key,
 * clipboard and element calls. It judges the outcome from element values, the focus, the list of
 * taken messages and the input log. Delays run on a virtual clock that the tests move with
 * pause(), so the order of calls decides when a reaction shows. Scene helpers shared by several
 * tests come before the tests that use them.
 */
#include "platform/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ranges>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/simulated_desktop.h"
#include "support/desktop_scene.h"
#include "support/temp_dir.h"

namespace tovan::platform {
namespace {

using test::DesktopScene;
using test::SceneElement;
using test::ScopedDesktop;
using test::TempDir;
using testing::ElementsAre;

// The code is padded to eight hex digits, so 0x1 reads 0x00000001. It goes in parentheses only
// when there is a message to follow; with an empty message it stands alone.
TEST(DesktopErrorText, MessageAndCodeOrTheBareCode) {
  const struct {
    DesktopError error;
    const char* text;
  } cases[] = {
      {{0x80070005, "Access is denied."}, "Access is denied. (0x80070005)"},
      {{0x80040201, ""}, "0x80040201"},
      {{0x1, "odd"}, "odd (0x00000001)"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_error_text(c.error), c.text);
}

// With no test desktop set, queries that can honestly say "nothing" return empty or false, while
// actions fail with one shared error. store_app_id counts as a query: it succeeds with an empty
// id.
TEST(ReleaseDesktop, HasNothingToDrive) {
  set_desktop_for_tests(nullptr);
  auto d = desktop();
  EXPECT_TRUE(d->windows().empty());
  EXPECT_EQ(d->store_app_id("*Claude*", 10), "");
  EXPECT_FALSE(d->program_file_exists("/bin/sh"));
  const std::string refused = "Driving other programs' windows isn't available on this system. (0x80070032)";
  EXPECT_EQ(desktop_error_text(d->key_down(Key::named("Control")).error()), refused);
  EXPECT_EQ(desktop_error_text(d->open_clipboard().error()), refused);
  EXPECT_EQ(desktop_error_text(d->move_mouse(1, 1).error()), refused);
  EXPECT_EQ(desktop_error_text(d->start_program("/bin/true").error()), refused);
  EXPECT_FALSE(d->focused_element());
  EXPECT_FALSE(d->window_elements(1));
}

// Gives one "type name" string per element, in listing order, so a whole window compares in one
// matcher. An unreadable type shows as 0 and an unreadable name as "?". A failed listing becomes a
// single "error: ..." entry, which puts the reason into the test's failure output.
std::vector<std::string> listing(Desktop& d, WindowId window) {
  std::vector<std::string> out;
  auto elements = d.window_elements(window);
  if (!elements) return {"error: " + desktop_error_text(elements.error())};
  for (auto& e : *elements) out.push_back(fmt::format("{} {}", e->control_type().value_or(0), e->name().value_or("?")));
  return out;
}

// Rectangles are left, top, right, bottom, not width and height: Go spans x 10 to 60 and Off x 70
// to 120. The clicks in the tests depend on these numbers, and the order of the elements is the
// order they are listed in.
DesktopScene editor_scene() {
  DesktopScene scene;
  scene.window({.id = 1, .title = "Editor", .rect = {0, 0, 500, 400}},
               {SceneElement::edit("Box").id("box").rect(10, 10, 300, 50).sends_on_enter(),
                SceneElement::button("Go").id("go").rect(10, 60, 60, 90),
                SceneElement::button("Off").id("off").rect(70, 60, 120, 90).disabled()});
  return scene;
}

TEST(SimulatedDesktop, OrdinaryControlsActWithoutAScript) {
  ScopedDesktop d(editor_scene());
  d->move_mouse(20, 20);
  d->left_click();
  EXPECT_EQ(d->focused_id(), "box");
  // Ranging over a U"" literal also visits its terminating zero, which the check on c keeps from
  // being sent as a key.
  for (char32_t c : U"héllo") if (c) d->key_down(Key::of(c));
  EXPECT_EQ(d->value_of("box"), "héllo");
  d->key_down(Key::named("Backspace"));
  EXPECT_EQ(d->value_of("box"), "héll");
  // Control+A, then typing replaces everything.
  d->key_down(Key::named("Control"));
  d->key_down(Key::of(U'a'));
  // Control counts as held until this key_up. Without it the x below would arrive as a Control
  // combination and not as typed text.
  d->key_up(Key::named("Control"));
  d->key_down(Key::of(U'x'));
  EXPECT_EQ(d->value_of("box"), "x");
  // Control+V pastes the text; a file list attaches.
  ASSERT_TRUE(d->open_clipboard());
  ASSERT_TRUE(d->put_clipboard_text(" and more"));
  ASSERT_TRUE(d->close_clipboard());
  d->key_down(Key::named("Control"));
  d->key_down(Key::of(U'v'));
  d->key_up(Key::named("Control"));
  ASSERT_TRUE(d->open_clipboard());
  ASSERT_TRUE(d->put_clipboard_files({"/tmp/p.jpg"}));
  ASSERT_TRUE(d->close_clipboard());
  d->key_down(Key::named("Control"));
  d->key_down(Key::of(U'v'));
  d->key_up(Key::named("Control"));
  // The x typed earlier plus the first paste. The second paste carried only the file list, so the
  // text is not added twice.
  EXPECT_EQ(d->value_of("box"), "x and more");
  EXPECT_THAT(*d->attached_to("box"), ElementsAre("/tmp/p.jpg"));
  // Enter sends the box's text and empties it.
  d->key_down(Key::named("Enter"));
  ASSERT_EQ(d->taken().size(), 1u);
  EXPECT_EQ(d->taken()[0].text, "x and more");
  EXPECT_THAT(d->taken()[0].files, ElementsAre("/tmp/p.jpg"));
  EXPECT_EQ(d->value_of("box"), "");
  // A click presses an enabled button, never a disabled one.
  d->move_mouse(80, 70);
  d->left_click();
  d->move_mouse(20, 70);
  d->left_click();
  auto lines = d->input_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "invoke go"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "invoke off"), 0);
}

TEST(SimulatedDesktop, EscapeClosesTheLastDialog) {
  auto scene = editor_scene();
  scene.add(1, SceneElement::dialog("First").id("d1").child(SceneElement::button("OK")));
  scene.add(1, SceneElement::dialog("Second").id("d2"));
  ScopedDesktop d(scene);
  d->key_down(Key::named("Escape"));
  EXPECT_FALSE(d->has_element("d2"));
  EXPECT_TRUE(d->has_element("d1"));
}

// An editor (window 1) and a chat window (2) beside it, whose box is a
// combo box that sends on Enter; the editor is in front.
DesktopScene two_windows_scene() {
  auto scene = editor_scene();
  scene.window({.id = 2, .title = "Chat", .rect = {600, 0, 1100, 400}},
               {SceneElement(50003, "Prompt", "combo box").id("prompt").rect(610, 300, 1000, 380).sends_on_enter()});
  scene.foreground(1).focus("box");
  // Each key that reaches the chat's box, and each Enter anywhere, leaves a mark.
  scene.react("key", "x@prompt", nlohmann::json::array({{{"set_name", "go"}, {"to", "x reached the prompt"}}}));
  scene.react("key", "Enter", nlohmann::json::array({{{"set_name", "off"}, {"to", "an Enter"}}}));
  return scene;
}

TEST(SimulatedDesktop, KeysReachOnlyTheFocusOfTheForegroundWindow) {
  // The string_view is made from a pointer and ends before the terminating zero, so no check for
  // it is needed here. A newline stands for the Enter key.
  auto type = [](SimulatedDesktop& d, std::u32string_view keys) {
    for (char32_t c : keys) d.key_down(c == U'\n' ? Key::named("Enter") : Key::of(c));
  };
  {
    // The focus moved into the chat's box by a scene while the editor stays in front: keys reach nothing.
    ScopedDesktop d(two_windows_scene());
    ASSERT_TRUE(d->act(R"([{"focus": "prompt"}])"));
    type(*d, U"x\n");
    EXPECT_EQ(d->value_of("prompt"), "");
    EXPECT_EQ(d->value_of("box"), "");
    EXPECT_TRUE(d->taken().empty());
    EXPECT_EQ(d->name_of("go"), "Go");           // no "x@prompt"
    EXPECT_EQ(d->name_of("off"), "an Enter");    // a bare key label still answers
  }
  {
    // A click brings the chat to the front and focuses its combo box, which types and sends.
    ScopedDesktop d(two_windows_scene());
    type(*d, U"ab");
    // This point lies inside the prompt's rectangle, x 610 to 1000 and y 300 to 380.
    d->move_mouse(700, 320);
    d->left_click();
    EXPECT_EQ(d->foreground_window(), 2u);
    EXPECT_EQ(d->focused_id(), "prompt");
    type(*d, U"x\n");
    ASSERT_EQ(d->taken().size(), 1u);
    EXPECT_EQ(d->taken()[0].element, "prompt");
    EXPECT_EQ(d->taken()[0].text, "x");
    EXPECT_EQ(d->name_of("go"), "x reached the prompt");
    // Back in front, the editor has its own focus again.
    ASSERT_TRUE(d->set_foreground(1));
    EXPECT_EQ(d->focused_id(), "box");
    type(*d, U"c");
    // The "ab" typed before the click is still there and c is added to it: leaving a window loses
    // neither its text nor its focus.
    EXPECT_EQ(d->value_of("box"), "abc");
  }
  {
    // A window that won't come to the front: the call fails, the keys still go to the editor.
    auto scene = two_windows_scene();
    scene.refuse_foreground({2});
    ScopedDesktop d(scene);
    ASSERT_FALSE(d->set_foreground(2));
    EXPECT_EQ(d->foreground_window(), 1u);
    ASSERT_TRUE(d->set_foreground(1));
    type(*d, U"y");
    EXPECT_EQ(d->value_of("box"), "y");
    EXPECT_THAT(d->input_lines(), testing::Contains("foreground 2 refused"));
  }
  {
    // Another program's window covering everything, holding the front and the focus.
    auto scene = two_windows_scene();
    scene.covered_by_another_program();
    ScopedDesktop d(scene);
    EXPECT_FALSE(d->set_foreground(2));
    // The same point that hit the prompt in the earlier block; here the covering window takes the
    // click.
    d->move_mouse(700, 320);
    d->left_click();  // lands on the covering window
    type(*d, U"x");
    EXPECT_EQ(d->value_of("other-box"), "x");
    EXPECT_EQ(d->value_of("prompt"), "");
    EXPECT_EQ(d->foreground_window(), test::k_covering_window);
  }
}

TEST(SimulatedDesktop, AnotherProgramCopiesBetweenOurCopyAndThePaste) {
  auto scene = editor_scene();
  scene.foreground(1).focus("box");
  // Once our copy is closed, at the next step (Control going down), before the V.
  scene.react("copy", "ours", nlohmann::json::array({{{"set_clipboard", "theirs"}}}), 0, true);
  ScopedDesktop d(scene);
  ASSERT_TRUE(d->open_clipboard());
  ASSERT_TRUE(d->put_clipboard_files({"/tmp/p.jpg"}));
  ASSERT_TRUE(d->put_clipboard_text("ours"));
  ASSERT_TRUE(d->close_clipboard());
  // The reaction has no delay, yet it waits for the next step, so a look at the clipboard right
  // after closing still finds our text.
  EXPECT_EQ(d->clipboard_peek(), "ours");
  d->key_down(Key::named("Control"));
  d->key_down(Key::of(U'v'));
  d->key_up(Key::named("Control"));
  EXPECT_EQ(d->value_of("box"), "theirs");
  // The other program's copy replaces the whole clipboard, our file list included, so the paste
  // has nothing to attach.
  EXPECT_TRUE(d->attached_to("box")->empty());
  EXPECT_TRUE(d->clipboard_files_peek().empty());
  // Not while our side holds the clipboard open: the reaction fails in the log.
  ASSERT_TRUE(d->open_clipboard());
  auto refused = d->act(R"([{"set_clipboard": "later"}])");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), testing::HasSubstr("open"));
  ASSERT_TRUE(d->close_clipboard());
  EXPECT_EQ(d->clipboard_peek(), "theirs");
  EXPECT_THAT(d->input_lines(), testing::Contains("another program copied theirs"));
}

TEST(SimulatedDesktop, ReactionsFallDueOnTheVirtualClock) {
  auto scene = editor_scene();
  scene.react("invoke", "go", nlohmann::json::array({{{"set_name", "go"}, {"to", "Going"}},
                                                     {{"set_enabled", "off"}, {"to", true}}}),
              2'000, /*once=*/true);
  scene.react("value", "box", nlohmann::json::array({{{"add", SceneElement::text("typed").id("typed").json()},
                                                      {"window", 1}}}));
  ScopedDesktop d(scene);
  // The handles are fetched once, in scene order: 0 is the box, 1 is Go, 2 is Off. They stay live,
  // so handle 2 reports the enabled state as it is after the reaction has run.
  auto listed = d->window_elements(1);
  ASSERT_TRUE(listed);
  ASSERT_TRUE((*listed)[1]->invoke());
  // One millisecond short of the 2,000 delay. The next pause(1) reaches it exactly, which pins the
  // due time from both sides.
  d->pause(1'999);
  EXPECT_EQ(d->name_of("go"), "Go");
  d->pause(1);
  EXPECT_EQ(d->name_of("go"), "Going");
  EXPECT_EQ(*(*listed)[2]->enabled(), true);
  EXPECT_EQ(d->now(), 2'000);
  // Once: a second press changes nothing.
  ASSERT_TRUE(d->act(R"([{"set_name": "go", "to": "Go"}])"));
  ASSERT_TRUE((*listed)[1]->invoke());
  d->pause(5'000);
  EXPECT_EQ(d->name_of("go"), "Go");
  // A value set through the Value pattern is a change like typing.
  ASSERT_TRUE((*listed)[0]->set_value("hi"));
  EXPECT_TRUE(d->has_element("typed"));
}

TEST(SimulatedDesktop, AScrollListListsOnlyTheRowsInView) {
  // Two rows of 40 fill the rectangle's height, 100 to 180. Row b therefore sits at 140 to 180,
  // and c and d start out of view.
  auto list = SceneElement::scroll_list("Chats", 2, 40).id("list").rect(0, 100, 200, 180);
  for (const char* t : {"a", "b", "c", "d"}) list.child(SceneElement::list_item(t).id(t));
  DesktopScene scene;
  scene.window({.id = 1, .title = "W", .rect = {0, 0, 400, 400}}, {std::move(list)});
  ScopedDesktop d(scene);
  EXPECT_THAT(listing(*d, 1), ElementsAre("50008 Chats", "50007 a", "50007 b"));
  EXPECT_EQ(*d->element("b")->rect(), (Rect{0, 140, 200, 180}));
  EXPECT_EQ(*d->element("d")->rect(), Rect{});  // out of view: an empty rectangle
  ASSERT_TRUE(d->element("d")->scroll_into_view());
  EXPECT_THAT(listing(*d, 1), ElementsAre("50008 Chats", "50007 c", "50007 d"));
  EXPECT_EQ(*d->element("list")->vertical_scroll_percent(), 100.0);
  // The -1 leaves the horizontal position alone. Four rows with two in view can scroll by two, so
  // 50 percent is one row down and shows b and c.
  ASSERT_TRUE(d->element("list")->set_scroll_percent(-1, 50));
  EXPECT_THAT(listing(*d, 1), ElementsAre("50008 Chats", "50007 b", "50007 c"));
  d->move_mouse(10, 120);
  d->wheel(40);  // away from the user: to the top
  EXPECT_THAT(listing(*d, 1), ElementsAre("50008 Chats", "50007 a", "50007 b"));
  EXPECT_TRUE(*d->element("list")->vertically_scrollable());
}

TEST(SimulatedDesktop, InjectedFailuresCountDownAndStall) {
  ScopedDesktop d(editor_scene());
  // The count is used up by calls to name on this target only: two fail and the third answers.
  d->fail({.call = "name", .target = "go", .times = 2});
  auto go = d->element("go");
  EXPECT_FALSE(go->name());
  EXPECT_FALSE(go->name());
  EXPECT_EQ(*go->name(), "Go");
  EXPECT_EQ(*d->element("box")->name(), "Box");  // other targets untouched

  // A stalled Store-app query gives up at its limit.
  d->fail({.call = "store_app_id", .error = std::nullopt, .stall_ms = 5'000});
  const auto start = std::chrono::steady_clock::now();
  auto id = d->store_app_id("*Claude*", 20);
  // Measured on the real clock, not the virtual one. The bound is below the 5 second stall, so a
  // query that sat out the whole stall would fail here, while a slow machine still has plenty of
  // room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, k_e_timeout);
}

TEST(SimulatedDesktop, LaunchesShowTheirWindowLater) {
  DesktopScene scene;
  // The window is in the scene from the start but hidden, and windows() leaves it out until the
  // launch's 3,000 ms have passed.
  scene.window({.id = 5, .title = "App", .shown = false});
  scene.store_app("Fam!App", 5, 3'000);
  scene.program_file("/opt/app", std::nullopt);
  ScopedDesktop d(scene);
  EXPECT_TRUE(d->windows().empty());
  EXPECT_EQ(*d->store_app_id("*App*", 1'000), "Fam!App");
  ASSERT_TRUE(d->start_store_app("Fam!App"));
  d->pause(2'999);
  EXPECT_TRUE(d->windows().empty());
  d->pause(1);
  ASSERT_EQ(d->windows().size(), 1u);
  EXPECT_TRUE(d->program_file_exists("/opt/app"));
  EXPECT_FALSE(d->program_file_exists("/opt/other"));
  EXPECT_EQ(d->start_program("/opt/other").error().code, 0x80070002u);
}

TEST(SimulatedDesktop, ABuiltSceneSurvivesItsJsonFileAndLogsToTheFileItNames) {
  TempDir dir;
  auto scene = test::claude_desktop_scene({.rows = {{"One"}, {"Two", "Running"}}, .open_chat = "One"});
  // Set before dump(), because the log's path travels inside the JSON and the loaded desktop
  // learns it from there.
  scene.log_file((dir / "desktop.log").string());
  ASSERT_TRUE(replace_file(dir / "scene.json", scene.dump()));
  auto loaded = SimulatedDesktop::load(dir / "scene.json");
  ASSERT_TRUE(loaded) << loaded.error();
  auto built = scene.build();
  EXPECT_EQ(listing(**loaded, 100), listing(*built, 100));
  // Two failed or empty listings would also compare equal above; asking for more than eight
  // entries rules that out.
  EXPECT_GT(listing(**loaded, 100).size(), 8u);

  auto& d = **loaded;
  ASSERT_TRUE(d.element("prompt")->set_value("hello"));
  ASSERT_TRUE(d.element("send")->invoke());
  // Read while the desktop is still alive, so each event has to be in the file by the time its
  // call returns.
  auto log = read_file(dir / "desktop.log");
  ASSERT_TRUE(log);
  std::vector<nlohmann::json> lines;
  // A newline at the end of the log leaves an empty last piece, which is skipped because it would
  // not parse as JSON.
  for (const auto& line : std::views::split(*log, '\n'))
    if (!line.empty()) lines.push_back(nlohmann::json::parse(std::string_view(line.begin(), line.end())));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["input"], "set value prompt");
  EXPECT_EQ(lines[1]["input"], "invoke send");
  EXPECT_EQ(lines[2]["taken"]["text"], "hello");
}

// Three ways to fail: no file, text that is not complete JSON, and valid JSON whose window lacks
// its id. Each error must carry the file's name, whether it comes from load or from
// use_desktop_scene.
TEST(SimulatedDesktop, AMissingOrBrokenSceneNamesItsFile) {
  TempDir dir;
  auto missing = SimulatedDesktop::load(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), testing::HasSubstr((dir / "none.json").string()));
  ASSERT_TRUE(replace_file(dir / "bad.json", "{\"windows\": ["));
  auto broken = use_desktop_scene(dir / "bad.json");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), testing::HasSubstr((dir / "bad.json").string()));
  ASSERT_TRUE(replace_file(dir / "wrong.json", R"({"windows": [{"title": "no id"}]})"));
  EXPECT_THAT(SimulatedDesktop::load(dir / "wrong.json").error(), testing::HasSubstr("wrong.json"));
}

}  // namespace
}  // namespace tovan::platform
