// Actions on the ChatGPT/Codex window: the checks against a fresh read, and
// clicks, scrolls and the roads a message takes into the box.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridges/desktop/gpt_actions.h"
#include "bridges/desktop/gpt_screen.h"
#include "support/desktop_scene.h"

namespace tovan::test {
namespace {

using nlohmann::json;
using namespace tovan::gpt;

// A GptAction built as the phone builds it, from a fresh screen and the node
// with that id (the scene's element id).
json action_on(platform::SimulatedDesktop& d, const std::string& element, const std::string& what, json more = json::object()) {
  // The action carries the window, the context and the node's fields as they are now. gpt_act
  // compares them with a read of its own, so a test can make an action stale by changing a field
  // or the desktop afterwards.
  auto screen = gpt_screen();
  EXPECT_TRUE(screen) << screen.error();
  if (!screen) return json::object();
  // The scene names its elements by words, while the screen's nodes carry the runtime id as text,
  // such as "42.900" for {42, 900}.
  const std::string id = *runtime_id_text(d.element(element));
  json action = {{"window", (*screen)["window"]}, {"context", (*screen)["context"]}, {"action", what}};
  for (const auto& n : (*screen)["nodes"])
    if (n["id"] == id)
      for (const char* key : {"id", "role", "text", "left", "top", "width", "height"}) action[key] = n[key];
  // An element that gives no node still gets its id, so the action names a real control but lacks
  // the role, text and place.
  if (!action.contains("id")) action["id"] = id;
  // Applied last, so the extra fields can replace what was read as well as add to it.
  for (auto& [k, v] : more.items()) action[k] = v;
  return action;
}

std::unexpected<std::string> refused(std::string_view text) { return std::unexpected(std::string(text)); }

const json k_ok = {{"ok", true}};

bool any_line(const std::vector<std::string>& lines, std::string_view start) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(start); });
}

TEST(GptActChecks, RefusesWhatTheFreshReadDoesNotBackUp) {
  // A box that holds only spaces counts as empty; otherwise the allowed input of 100,000 bytes
  // would be refused as overwriting a draft.
  auto scene = gpt_desktop_scene({.box_value = "   "});
  // The runtime id is fixed so that a case can name this element as "42.900". Being off screen it
  // gives no node, which is a different refusal from an id that nothing has.
  scene.add(300, SceneElement::button("Later").id("offscreen").with("offscreen", true).with("runtime_id", {42, 900}));
  ScopedDesktop d(scene);
  const json chat = action_on(*d, "chat-0", "click");
  const json box = action_on(*d, "box", "type", {{"input", "hello"}});
  struct Case {
    const char* what;
    json action;
    std::expected<json, std::string> outcome;
  };
  // A discarded value can't occur in a real action, so it serves as the mark for taking the key
  // out. The action is passed by value, which leaves the shared chat and box actions unchanged.
  auto with = [](json a, const char* key, json value) {
    if (value.is_discarded()) a.erase(key);
    else a[key] = std::move(value);
    return a;
  };
  const json gone = json(json::value_t::discarded);
  // The order matters at the end: the 100,000 byte case fills the box, and the last case is
  // refused because of that text. The size limit is inclusive, so one byte more is too much.
  const std::vector<Case> cases = {
      {"another window", with(chat, "window", "301"), refused(k_window_changed)},
      {"a window as a number", with(chat, "window", 300), refused(k_window_changed)},
      {"no id", with(chat, "id", gone), refused(k_missing_control)},
      {"an id that is not a text", with(chat, "id", 5), refused(k_missing_control)},
      {"an id no element has", with(chat, "id", "42.99999"), refused(k_screen_changed)},
      {"an element that gives no node", with(chat, "id", "42.900"), refused(k_not_visible)},
      {"a renamed node", with(chat, "text", "Plan the trip!"), refused(k_screen_changed)},
      {"no role", with(chat, "role", gone), refused(k_screen_changed)},
      {"another role", with(chat, "role", "text"), refused(k_screen_changed)},
      {"a disabled button", action_on(*d, "stop", "click"), refused(k_disabled)},
      {"click on an edit", with(box, "action", "click"), refused(k_unsupported)},
      {"up on a button", with(chat, "action", "up"), refused(k_unsupported)},
      {"send on a button", with(chat, "action", "send"), refused(k_unsupported)},
      {"no action", with(chat, "action", gone), refused(k_unsupported)},
      {"an unknown action", with(chat, "action", "press"), refused(k_unsupported)},
      {"no input", with(box, "input", gone), refused(k_missing_message)},
      {"an input that is not a text", with(box, "input", 12), refused(k_missing_message)},
      {"a blank input", with(box, "input", " \n\t "), refused(k_message_size)},
      {"input of 100,001 bytes", with(box, "input", std::string(100'001, 'a')), refused(k_message_size)},
      {"input of 100,000 bytes", with(box, "input", std::string(100'000, 'a')), k_ok},
      {"a box holding what was typed", box, refused(k_draft_present)},
  };
  for (const auto& c : cases) EXPECT_EQ(gpt_act(c.action), c.outcome) << c.what;
  // The box holds just what the one allowed case typed, so no refused case wrote into it. Typing
  // alone sends nothing.
  EXPECT_EQ(d->value_of("box"), std::string(100'000, 'a'));
  EXPECT_TRUE(d->taken().empty());

  // The app closed and opened again: a new window, even with the same controls.
  auto reopened = gpt_desktop_scene({.window = 301});
  ScopedDesktop again(reopened);
  // This action was fine on window 300; the window's id alone makes it out of date.
  EXPECT_EQ(gpt_act(chat), refused(k_window_changed));
}

TEST(GptActClick, UsesTheFirstPatternOfferedElseTheMouse) {
  auto scene = gpt_desktop_scene();
  // It offers both patterns, which shows their order: selecting is used and toggling is left
  // alone. The next element offers only toggle.
  scene.add(300, SceneElement(platform::k_type_list_item, "Picked", "list item").id("select").patterns({"selection_item", "toggle"}).rect(10, 500, 200, 530));
  scene.add(300, SceneElement(50002, "Auto", "check box").id("toggle").patterns({"toggle"}).rect(10, 540, 200, 570));
  // The odd edges show how the centre is rounded: (10 + 201) / 2 gives 105 and (580 + 611) / 2
  // gives 595, both cut to whole numbers.
  scene.add(300, SceneElement(platform::k_type_button, "Plain", "button").id("plain").rect(10, 580, 201, 611));
  ScopedDesktop d(scene);
  EXPECT_EQ(gpt_act(action_on(*d, "chat-1", "click")), k_ok);
  EXPECT_EQ(gpt_act(action_on(*d, "select", "click")), k_ok);
  EXPECT_EQ(gpt_act(action_on(*d, "toggle", "click")), k_ok);
  EXPECT_EQ(gpt_act(action_on(*d, "plain", "click")), k_ok);
  const auto lines = d->input_lines();
  EXPECT_TRUE(any_line(lines, "invoke chat-1"));
  EXPECT_TRUE(any_line(lines, "select select"));
  EXPECT_FALSE(any_line(lines, "toggle select"));
  EXPECT_TRUE(any_line(lines, "toggle toggle"));
  // Without patterns: raised (Alt first), then clicked at the centre.
  const auto alt = std::ranges::find(lines, "down Alt");
  const auto move = std::ranges::find(lines, "move 105,595");
  ASSERT_NE(move, lines.end());
  // Also fails when Alt was never pressed, since the search then gives the end, which does not
  // come before the move.
  EXPECT_LT(alt, move);
  EXPECT_NE(std::ranges::find(lines, "foreground 300"), lines.end());

  // A failing pattern ends the job with the system's text; nothing else is tried.
  d->fail({.call = "select", .target = "select", .times = 1});
  // The element offers toggle as well, and the mouse would work too, but after a failed select
  // neither is tried, so one request can't act twice.
  EXPECT_EQ(gpt_act(action_on(*d, "select", "click")), refused("Unspecified error (0x80004005)"));

  auto locked = gpt_desktop_scene({.locked = true});
  // A plain button has only the mouse road, which needs the window in front. With another window
  // staying there the click could land in that one, so it is refused.
  locked.add(300, SceneElement(platform::k_type_button, "Plain", "button").id("plain").rect(10, 580, 200, 610));
  locked.mutable_json()["foreground"] = 999;  // another program's window, which stays in front
  ScopedDesktop l(locked);
  EXPECT_EQ(gpt_act(action_on(*l, "plain", "click")), refused(k_not_forward));
}

TEST(GptActScroll, PagesThePaneUpAndDown) {
  ScopedDesktop d(gpt_desktop_scene());
  // One action moves the pane by three steps, positive for down and negative for up.
  EXPECT_EQ(gpt_act(action_on(*d, "messages", "down")), k_ok);
  EXPECT_EQ(gpt_act(action_on(*d, "messages", "up")), k_ok);
  const auto lines = d->input_lines();
  EXPECT_TRUE(any_line(lines, "scroll messages 3"));
  EXPECT_TRUE(any_line(lines, "scroll messages -3"));
}

TEST(GptActType, TypesStraightIntoABoxThatTakesAValue) {
  ScopedDesktop d(gpt_desktop_scene());
  // The outer spaces stay: blank input is judged by its trimmed text, but what goes into the box
  // is the input as given. Neither keys nor the clipboard are used on this road.
  EXPECT_EQ(gpt_act(action_on(*d, "box", "type", {{"input", "  Plan a week in Lisbon, with the kids  "}})), k_ok);
  EXPECT_EQ(d->value_of("box"), "  Plan a week in Lisbon, with the kids  ");
  for (const auto& line : d->input_lines()) {
    EXPECT_FALSE(line.starts_with("down ")) << line;
    EXPECT_FALSE(line.starts_with("clipboard")) << line;
  }
}

TEST(GptActType, SendsByKeyboardWhenTheValueRoadCantSend) {
  // The box offers no Invoke of its own: the message goes in again by the
  // clipboard and out with Enter, the user's clipboard text kept.
  auto scene = gpt_desktop_scene();
  scene.clipboard("the user's own text");
  ScopedDesktop d(scene);
  EXPECT_EQ(gpt_act(action_on(*d, "box", "send", {{"input", "Run the tests"}})), k_ok);
  // The message is put into the box twice, first as its value and then by a paste, yet it must be
  // sent only once and not doubled.
  ASSERT_EQ(d->taken().size(), 1u);
  EXPECT_EQ(d->taken()[0].text, "Run the tests");
  EXPECT_EQ(d->clipboard_peek(), "the user's own text");
  const auto lines = d->input_lines();
  EXPECT_TRUE(any_line(lines, "set value box"));
  EXPECT_TRUE(any_line(lines, "focus box"));
  EXPECT_TRUE(any_line(lines, "down Enter"));
}

TEST(GptActType, PastesPicturesOneByOneThenTheTextThenEnter) {
  // Without the value pattern the text can go in only by the clipboard, as the pictures do.
  auto scene = gpt_desktop_scene({.box_value_pattern = false});
  scene.clipboard("kept");
  ScopedDesktop d(scene);
  d->fail({.call = "put_clipboard_files", .times = 10});  // the first picture never gets on the clipboard
  // The 7 is no path and is passed over. The first path uses up all ten failures set above and is
  // given up, while the two after it still go in, in their order.
  const json files = json::array({"/pics/never.png", 7, "/pics/a.png", "/pics/b.jpg"});
  EXPECT_EQ(gpt_act(action_on(*d, "box", "send", {{"input", "Two pictures of the bug, see the red box"}, {"files", files}})), k_ok);
  ASSERT_EQ(d->taken().size(), 1u);
  EXPECT_EQ(d->taken()[0].text, "Two pictures of the bug, see the red box");
  EXPECT_EQ(d->taken()[0].files, (std::vector<std::string>{"/pics/a.png", "/pics/b.jpg"}));
  EXPECT_EQ(d->clipboard_peek(), "kept");
  // The start of -1 stands for a step never seen, so a missing step fails the sums below instead
  // of passing by chance.
  int64_t first = -1, second = -1, text = -1, enter = -1;
  for (const auto& e : d->input_log()) {
    if (e.what == "clipboard files /pics/a.png") first = e.at;
    if (e.what == "clipboard files /pics/b.jpg") second = e.at;
    if (e.what.starts_with("clipboard text Two")) text = e.at;
    if (e.what == "down Enter") enter = e.at;
  }
  // Times are in the desktop's milliseconds: 100 + 100 + 3,000 = 3,200 for the first picture that
  // works, then 5,200 for the second, 7,200 for the text and 7,550 for Enter. A change to any
  // pause in the sending code has to be carried over here.
  EXPECT_EQ(first, 100 + 100 + 10 * 300);  // raised, focused, ten failed tries of the first
  EXPECT_EQ(second, first + 2'000);
  EXPECT_EQ(text, second + 2'000);
  EXPECT_EQ(enter, text + 350);
}

TEST(GptActType, StopsWhereTheBoxOrTheClipboardFails) {
  {
    auto scene = gpt_desktop_scene();
    scene.mutable_json()["windows"][0]["elements"][7]["focusable"] = false;
    // The line above reaches the box by its position. This check stops the test if the scene's
    // elements are ever reordered, which would otherwise make another element unfocusable.
    ASSERT_EQ(scene.json()["windows"][0]["elements"][7]["id"], "box");
    ScopedDesktop d(scene);
    EXPECT_EQ(gpt_act(action_on(*d, "box", "send", {{"input", "hi"}})), refused(k_focus_failed));
    // Focus comes before the clipboard, so when it fails the user's text there has not been
    // touched.
    EXPECT_FALSE(any_line(d->input_lines(), "clipboard"));
  }
  {
    ScopedDesktop d(gpt_desktop_scene({.box_value_pattern = false}));
    // Here the box can take the focus but the call itself fails, so the system's own text and code
    // are passed on instead of the fixed message.
    d->fail({.call = "set_focus", .target = "box", .times = 1, .error = platform::DesktopError{0x80070005, "Access is denied."}});
    EXPECT_EQ(gpt_act(action_on(*d, "box", "send", {{"input", "hi"}})), refused("Access is denied. (0x80070005)"));
  }
  {
    // The box never shows what was pasted: no Enter.
    ScopedDesktop d(gpt_desktop_scene({.box_value_pattern = false}));
    // Built before the fault is set, so that the screen read behind it still works on a sound
    // desktop.
    const json action = action_on(*d, "box", "send", {{"input", "hi there"}});
    d->fail({.call = "document_text", .target = "box", .times = -1, .error = platform::DesktopError{platform::k_e_fail, ""}});
    // Enter is pressed only after the pasted text has been read back from the box. If that fails,
    // nothing is sent, as it might not be what the user wrote.
    EXPECT_EQ(gpt_act(action), refused(k_draft_unverified));
    EXPECT_FALSE(any_line(d->input_lines(), "down Enter"));
    EXPECT_TRUE(d->taken().empty());
  }
  {
    // The message can't go on the clipboard: the user's text is back all the same.
    auto scene = gpt_desktop_scene({.box_value_pattern = false});
    scene.clipboard("mine");
    ScopedDesktop d(scene);
    // It fails just once, so a later put of the user's own text can succeed.
    d->fail({.call = "put_clipboard_text", .times = 1});
    EXPECT_EQ(gpt_act(action_on(*d, "box", "send", {{"input", "hi"}})),
              refused("clipboard: Unknown error while interacting with the clipboard: Could not place the specified "
                      "text to the clipboard"));
    EXPECT_EQ(d->clipboard_peek(), "mine");
    // No Control key means no paste was tried, which would have put the clipboard's old text into
    // the box.
    EXPECT_FALSE(any_line(d->input_lines(), "down Control"));
  }
}

}  // namespace
}  // namespace tovan::test
