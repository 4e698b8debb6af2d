/*
 * Describes a simulated desktop as one JSON document, which the chained calls below only add to.
 * build() parses it into a SimulatedDesktop, ScopedDesktop installs that for a test, and
 * WatchedDesktop wraps one to report calls before they happen. The scene functions lay out the
 * chat apps' windows and script their behaviour as reactions, which find elements by id, so the
 * ids in both have to agree. A program in its own process gets the same JSON through a file that
 * hand_overrides() writes.
 */
#include "support/desktop_scene.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/program.h"
#include "support/temp_dir.h"

namespace tovan::test {

using Json = nlohmann::json;

// An element is just its JSON object. The setters write into it and return the element itself, so
// calls can be chained.
SceneElement::SceneElement(int32_t type, std::string name, std::string localized_type) {
  json_ = {{"type", type}, {"name", std::move(name)}, {"localized_type", std::move(localized_type)}};
}

SceneElement SceneElement::button(std::string name) {
  SceneElement e(platform::k_type_button, std::move(name), "button");
  return e.patterns({"invoke"});
}
SceneElement SceneElement::edit(std::string name) {
  SceneElement e(platform::k_type_edit, std::move(name), "edit");
  return e.patterns({"value", "text"});
}
SceneElement SceneElement::document(std::string name) {
  SceneElement e(platform::k_type_document, std::move(name), "document");
  return e.patterns({"text"});
}
SceneElement SceneElement::text(std::string name) { return SceneElement(50020, std::move(name), "text"); }
SceneElement SceneElement::group(std::string name) { return SceneElement(50026, std::move(name), "group"); }
SceneElement SceneElement::dialog(std::string name) { return SceneElement(50032, std::move(name), "dialog"); }
SceneElement SceneElement::list_item(std::string name) {
  SceneElement e(platform::k_type_list_item, std::move(name), "list item");
  return e.patterns({"scroll_item"});
}
SceneElement SceneElement::menu_item(std::string name) {
  SceneElement e(platform::k_type_menu_item, std::move(name), "menu item");
  return e.patterns({"invoke"});
}
// rows is how many rows show at once, not how many the list holds; those are added with child().
SceneElement SceneElement::scroll_list(std::string name, int rows, int row_height) {
  SceneElement e(50008, std::move(name), "list");
  e.json_["rows_in_view"] = rows;
  e.json_["row_height"] = row_height;
  return e.patterns({"scroll"});
}

SceneElement& SceneElement::id(std::string id) {
  json_["id"] = std::move(id);
  return *this;
}
SceneElement& SceneElement::rect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  json_["rect"] = {left, top, right, bottom};
  return *this;
}
SceneElement& SceneElement::disabled() {
  json_["enabled"] = false;
  return *this;
}
SceneElement& SceneElement::automation_id(std::string id) {
  json_["automation_id"] = std::move(id);
  return *this;
}
// Adds to the patterns already there and never removes one. A list_item() that gets "invoke" ends
// up with scroll_item and invoke.
SceneElement& SceneElement::patterns(std::initializer_list<const char*> patterns) {
  auto& list = json_["patterns"];
  if (!list.is_array()) list = Json::array();
  for (const char* p : patterns) list.push_back(p);
  return *this;
}
SceneElement& SceneElement::value(std::string text) {
  json_["value"] = std::move(text);
  return *this;
}
SceneElement& SceneElement::read_only() {
  json_["read_only"] = true;
  return *this;
}
SceneElement& SceneElement::sends_on_enter() {
  json_["enter_sends"] = true;
  return *this;
}
SceneElement& SceneElement::child(SceneElement element) {
  // The child's JSON is moved in as it is now, so finish a child before adding it. The first push
  // turns the missing entry into an array.
  json_["children"].push_back(std::move(element.json_));
  return *this;
}

// Sets a key that has no setter of its own, and replaces a value already there.
SceneElement& SceneElement::with(const std::string& key, Json value) {
  json_[key] = std::move(value);
  return *this;
}

DesktopScene& DesktopScene::window(const SceneWindow& w, std::vector<SceneElement> elements) {
  Json entry = {{"id", w.id},           {"title", w.title},         {"visible", w.visible},
                {"minimised", w.minimised}, {"pid", w.pid},          {"shown", w.shown},
                {"rect", {w.rect.left, w.rect.top, w.rect.right, w.rect.bottom}},
                {"elements", Json::array()}};
  // The elements are copied into the window's entry. Later additions have to go through add().
  for (auto& e : elements) entry["elements"].push_back(e.json());
  json_["windows"].push_back(std::move(entry));
  return *this;
}

DesktopScene& DesktopScene::add(platform::WindowId window, SceneElement element) {
  // The window has to be in the scene already: when no id matches, nothing is added and nothing
  // reports it.
  for (auto& w : json_["windows"])
    if (w["id"] == window) w["elements"].push_back(element.json());
  return *this;
}

DesktopScene& DesktopScene::process(platform::ProcessId pid, std::string image) {
  json_["processes"].push_back({{"pid", pid}, {"image", std::move(image)}});
  return *this;
}

DesktopScene& DesktopScene::closed_process(platform::ProcessId pid) {
  // The entry carries no image, only the mark that the process is closed.
  json_["processes"].push_back({{"pid", pid}, {"closed", true}});
  return *this;
}

DesktopScene& DesktopScene::focus(std::string element_id) {
  json_["focus"] = std::move(element_id);
  return *this;
}

DesktopScene& DesktopScene::foreground(platform::WindowId window) {
  json_["foreground"] = window;
  return *this;
}

DesktopScene& DesktopScene::clipboard(std::string text) {
  json_["clipboard"] = std::move(text);
  return *this;
}

DesktopScene& DesktopScene::refuse_foreground(std::vector<platform::WindowId> windows) {
  // An empty list is written as true and not as an empty array, so refuse_foreground() without
  // windows differs from naming some.
  json_["refuse_foreground"] = windows.empty() ? Json(true) : Json(windows);
  return *this;
}

// Puts another program's window into the scene and gives it the foreground and the focus. Call it
// after a scene function, since those set the foreground to their own window and would undo this
// if they came later.
DesktopScene& DesktopScene::covered_by_another_program(platform::Rect rect) {
  Json cover = {{"id", k_covering_window},
                {"title", "Notes"},
                {"pid", 9000},
                {"rect", {rect.left, rect.top, rect.right, rect.bottom}},
                {"elements", Json::array({SceneElement::edit("Text editor")
                                              .id("other-box")
                                              .rect(rect.left, rect.top, rect.right, rect.bottom)
                                              .json()})}};
  auto& windows = json_["windows"];
  // insert() works only on an array, so a scene without windows gets an empty one first.
  if (!windows.is_array()) windows = Json::array();
  // The covering window goes in front of the list, while window() adds at the end.
  windows.insert(windows.begin(), std::move(cover));
  process(9000, R"(C:\Windows\notepad.exe)");
  foreground(k_covering_window);
  focus("other-box");
  return refuse_foreground();
}

DesktopScene& DesktopScene::store_app(std::string id, std::optional<platform::WindowId> shows, int64_t after_ms) {
  Json app = {{"id", std::move(id)}, {"after_ms", after_ms}};
  // Without a window the key is left out, so the scene says that starting the app shows nothing.
  if (shows) app["shows"] = *shows;
  // A scene holds one store app, and a second call replaces it. Program files are collected in a
  // list instead.
  json_["store_app"] = std::move(app);
  return *this;
}

DesktopScene& DesktopScene::program_file(std::string path, std::optional<platform::WindowId> shows, int64_t after_ms,
                                         std::optional<std::string> fails) {
  Json file = {{"path", std::move(path)}, {"after_ms", after_ms}};
  if (shows) file["shows"] = *shows;
  if (fails) file["fails"] = *fails;
  json_["program_files"].push_back(std::move(file));
  return *this;
}

DesktopScene& DesktopScene::react(std::string on, std::string target, Json actions, int64_t after_ms, bool once) {
  // Reactions are kept in the order they are added, and several may share one trigger and target,
  // as add_cursor_turn() needs.
  json_["reactions"].push_back(
      {{"on", std::move(on)}, {"target", std::move(target)}, {"do", std::move(actions)}, {"after_ms", after_ms}, {"once", once}});
  return *this;
}

DesktopScene& DesktopScene::log_file(const std::string& path) {
  json_["log_file"] = path;
  return *this;
}

DesktopScene& DesktopScene::fail(const platform::FailRule& rule) {
  Json entry = {{"call", rule.call}, {"target", rule.target}, {"times", rule.times}, {"stall_ms", rule.stall_ms}};
  // A rule without an error still writes the key, as null, so it can describe a call that only
  // stalls.
  entry["error"] = rule.error ? Json{{"code", rule.error->code}, {"message", rule.error->message}} : Json();
  json_["failures"].push_back(std::move(entry));
  return *this;
}

std::shared_ptr<platform::SimulatedDesktop> DesktopScene::build() const {
  // A scene that doesn't parse fails the test through EXPECT_TRUE, which doesn't stop it, and the
  // caller gets null.
  auto desktop = platform::SimulatedDesktop::from_json(dump());
  EXPECT_TRUE(desktop) << desktop.error();
  return desktop ? *desktop : nullptr;
}

// Installs the desktop for the whole process, so tests can't use two at once. If build() failed,
// null is installed.
ScopedDesktop::ScopedDesktop(const DesktopScene& scene) : desktop_(scene.build()) {
  platform::set_desktop_for_tests(desktop_);
}

// Sets null and not whatever was installed before, so one ScopedDesktop can't be nested in
// another.
ScopedDesktop::~ScopedDesktop() { platform::set_desktop_for_tests(nullptr); }

// The callback gets the method's name before the scene is asked, so it can change the scene and
// the same call already sees the change. It has to be callable, since an empty std::function
// throws when called, and the scene must not be null.
WatchedDesktop::WatchedDesktop(std::shared_ptr<platform::SimulatedDesktop> scene,
                               std::function<void(std::string_view call)> before)
    : scene_(std::move(scene)), before_(std::move(before)) {}

std::vector<platform::WindowInfo> WatchedDesktop::windows() {
  before_("windows");
  return scene_->windows();
}
platform::DesktopResult<std::string> WatchedDesktop::process_image(platform::ProcessId pid) {
  before_("process_image");
  return scene_->process_image(pid);
}
platform::DesktopResult<void> WatchedDesktop::restore_window(platform::WindowId window) {
  before_("restore_window");
  return scene_->restore_window(window);
}
platform::DesktopResult<void> WatchedDesktop::set_foreground(platform::WindowId window) {
  before_("set_foreground");
  return scene_->set_foreground(window);
}
std::optional<platform::WindowId> WatchedDesktop::foreground_window() {
  before_("foreground_window");
  return scene_->foreground_window();
}
platform::DesktopResult<std::vector<platform::ElementRef>> WatchedDesktop::window_elements(platform::WindowId window) {
  before_("window_elements");
  return scene_->window_elements(window);
}
platform::DesktopResult<platform::ElementRef> WatchedDesktop::focused_element() {
  before_("focused_element");
  return scene_->focused_element();
}
platform::DesktopResult<void> WatchedDesktop::key_down(const platform::Key& key) {
  before_("key_down");
  return scene_->key_down(key);
}
platform::DesktopResult<void> WatchedDesktop::key_up(const platform::Key& key) {
  before_("key_up");
  return scene_->key_up(key);
}
platform::DesktopResult<void> WatchedDesktop::move_mouse(int32_t x, int32_t y) {
  before_("move_mouse");
  return scene_->move_mouse(x, y);
}
platform::DesktopResult<void> WatchedDesktop::left_click() {
  before_("left_click");
  return scene_->left_click();
}
platform::DesktopResult<void> WatchedDesktop::wheel(int32_t notches) {
  before_("wheel");
  return scene_->wheel(notches);
}
platform::DesktopResult<void> WatchedDesktop::open_clipboard() {
  before_("open_clipboard");
  return scene_->open_clipboard();
}
platform::DesktopResult<void> WatchedDesktop::close_clipboard() {
  before_("close_clipboard");
  return scene_->close_clipboard();
}
platform::DesktopResult<void> WatchedDesktop::put_clipboard_text(std::string_view text) {
  before_("put_clipboard_text");
  return scene_->put_clipboard_text(text);
}
platform::DesktopResult<void> WatchedDesktop::register_history_exclusion() {
  before_("register_history_exclusion");
  return scene_->register_history_exclusion();
}
platform::DesktopResult<void> WatchedDesktop::put_history_exclusion() {
  before_("put_history_exclusion");
  return scene_->put_history_exclusion();
}
platform::DesktopResult<void> WatchedDesktop::put_clipboard_files(const std::vector<std::filesystem::path>& files) {
  before_("put_clipboard_files");
  return scene_->put_clipboard_files(files);
}
platform::DesktopResult<std::optional<std::string>> WatchedDesktop::clipboard_text() {
  before_("clipboard_text");
  return scene_->clipboard_text();
}
platform::DesktopResult<std::string> WatchedDesktop::store_app_id(std::string_view pattern, int64_t limit_ms) {
  before_("store_app_id");
  return scene_->store_app_id(pattern, limit_ms);
}
platform::DesktopResult<void> WatchedDesktop::start_store_app(std::string_view app_id) {
  before_("start_store_app");
  return scene_->start_store_app(app_id);
}
bool WatchedDesktop::program_file_exists(const std::filesystem::path& path) {
  before_("program_file_exists");
  return scene_->program_file_exists(path);
}
platform::DesktopResult<void> WatchedDesktop::start_program(const std::filesystem::path& path) {
  before_("start_program");
  return scene_->start_program(path);
}
// Waiting and reading the time are reported too, so a callback that counts calls has to filter by
// name.
void WatchedDesktop::pause(int64_t ms) {
  before_("pause");
  scene_->pause(ms);
}
int64_t WatchedDesktop::now() {
  before_("now");
  return scene_->now();
}

// Lays out a sidebar with the chats on the left and the conversation with its prompt on the right,
// then scripts Send and the row menus. Positions follow o.rect, so a moved window moves its parts
// along.
DesktopScene claude_desktop_scene(const ClaudeSceneOptions& o) {
  const int32_t width = o.rect.right - o.rect.left;
  const int32_t left = o.rect.left, top = o.rect.top;
  // The list is as tall as the rows in view: five rows of 40 make it 200 high, starting 100 below
  // the window's top.
  auto sidebar = SceneElement::scroll_list("Chats", o.rows_in_view, 40).id("sidebar").rect(left, top + 100, left + 300,
                                                                                           top + 100 + 40 * o.rows_in_view);
  for (size_t i = 0; i < o.rows.size(); ++i) {
    const auto& row = o.rows[i];
    // The row number ties the parts together: row 2 has open-2, more-2 and maybe status-2, and the
    // reaction further down looks for more-2.
    auto item = SceneElement::list_item(row.title).id(fmt::format("row-{}", i)).patterns({"invoke"});
    item.child(SceneElement::button(row.title).id(fmt::format("open-{}", i)).rect(0, 0, 250, 40));
    item.child(SceneElement::button("More options for " + row.title).id(fmt::format("more-{}", i)).rect(255, 5, 295, 35));
    // A row without a status gets no text element at all, not an empty one.
    if (!row.status.empty()) item.child(SceneElement::text(row.status).id(fmt::format("status-{}", i)));
    sidebar.child(std::move(item));
  }
  auto main = SceneElement::group("Conversation").id("main").rect(left + 300, top, o.rect.right, o.rect.bottom);
  // With no open chat the button is missing, which is how the scene shows that no chat is
  // selected.
  if (!o.open_chat.empty()) main.child(SceneElement::button(o.open_chat + ", rename session").id("open-chat"));
  auto prompt = SceneElement::edit("Prompt").id("prompt").value(o.prompt).rect(
      left + 340, o.rect.bottom - 140, o.rect.right - 120, o.rect.bottom - 60);
  if (o.enter_sends) prompt.sends_on_enter();
  if (o.prompt_read_only) prompt.read_only();
  main.child(std::move(prompt));
  auto send = SceneElement::button("Send").id("send").rect(o.rect.right - 110, o.rect.bottom - 120, o.rect.right - 60,
                                                          o.rect.bottom - 80);
  if (!o.send_enabled) send.disabled();
  main.child(std::move(send));

  std::vector<SceneElement> elements;
  elements.push_back(SceneElement::button("New").id("new").rect(left + 10, top + 40, left + 120, top + 80));
  elements.push_back(std::move(sidebar));
  elements.push_back(std::move(main));
  // The dialog covers the middle third of the width: a window from 0 to 900 gets it from 300 to
  // 600.
  if (o.dialog) elements.push_back(SceneElement::dialog("Are you sure?").id("dialog").rect(left + width / 3, top + 200,
                                                                                         left + 2 * width / 3, top + 400));

  DesktopScene scene;
  // The elements are moved into the scene here, so they have to be complete by this point.
  scene.window({.id = o.window, .title = o.title, .rect = o.rect, .pid = o.pid, .shown = o.shown}, std::move(elements));
  scene.process(o.pid, o.image);
  scene.foreground(o.window);
  // The box's text goes out with Send; a "More options" button opens its menu.
  scene.react("invoke", "send", Json::array({{{"take", "prompt"}}}));
  // Each row's reaction carries its own menu, which isn't in the window until the row's button is
  // invoked. For row 1 that adds menu-1 with menu-1-Rename, menu-1-Archive and menu-1-Delete.
  for (size_t i = 0; i < o.rows.size(); ++i) {
    auto menu = SceneElement(50009, "", "menu").id(fmt::format("menu-{}", i));
    for (const char* item : {"Rename", "Archive", "Delete"})
      menu.child(SceneElement::menu_item(item).id(fmt::format("menu-{}-{}", i, item)));
    scene.react("invoke", fmt::format("more-{}", i), Json::array({{{"add", menu.json()}, {"window", o.window}}}));
  }
  return scene;
}

void add_claude_question(DesktopScene& scene, platform::WindowId window) {
  // These positions are fixed and don't follow the window's rectangle. The window has to be in the
  // scene before this is called, since add() skips an unknown id.
  scene.add(window, SceneElement::text("Claude wants to read a file").id("q").rect(400, 600, 900, 630));
  scene.add(window, SceneElement::button("Allow once").id("allow").rect(400, 660, 500, 690));
  scene.add(window, SceneElement::button("Deny").id("deny").rect(520, 660, 600, 690));
}

void add_claude_usage(DesktopScene& scene, const ClaudeUsageInScene& usage, platform::WindowId window) {
  constexpr int32_t k_progress_bar = 50012;
  auto button = SceneElement::button("Usage: 40% of session").id("usage").rect(20, 820, 200, 850);
  // This has to come before add(), which copies the button's JSON into the window.
  if (usage.expands) button.patterns({"expand_collapse"});
  scene.add(window, button);
  // Without an answering panel the button is still there, but invoking it has no reaction.
  if (usage.panel_answers) {
    auto panel = SceneElement::group("Usage").id("panel").rect(20, 500, 400, 800);
    panel.child(SceneElement::text("Current session").rect(30, 510, 300, 530));
    panel.child(SceneElement(k_progress_bar, "Current session", "progress bar")
                    .patterns({"range_value"})
                    .with("range_value", 41.5)
                    .rect(30, 540, 300, 550));
    panel.child(SceneElement::text("Resets in 3 hr").rect(30, 560, 300, 580));
    scene.react("invoke", "usage", Json::array({{{"add", panel.json()}, {"window", window}}}), 0, usage.once);
  }
  // Collapsing takes the panel away by its id. Only a button with the expand_collapse pattern gets
  // this reaction.
  if (usage.expands) scene.react("collapse", "usage", Json::array({{{"remove", "panel"}}}));
}

// ---- ChatGPT/Codex desktop app ----

DesktopScene gpt_desktop_scene(const GptSceneOptions& o) {
  // The window is described even when the app isn't running; o.running then decides whether it is
  // shown and whether its processes exist.
  const int32_t left = o.rect.left, top = o.rect.top;
  std::vector<SceneElement> elements;
  elements.push_back(SceneElement::button("Minimize").id("min").rect(o.rect.right - 140, top, o.rect.right - 90, top + 30));
  elements.push_back(SceneElement::button("Close").id("close").rect(o.rect.right - 50, top, o.rect.right, top + 30));
  if (!o.mode.empty())
    elements.push_back(SceneElement::button("Switch mode, current mode: " + o.mode)
                           .id("switch")
                           .rect(left + 10, top + 40, left + 250, top + 70));
  for (size_t i = 0; i < o.chats.size(); ++i) {
    // Chats are 40 apart and 36 high, so with the window's top at 0 the third one lies from 180 to
    // 216.
    const int32_t y = top + 100 + 40 * static_cast<int32_t>(i);
    elements.push_back(SceneElement::button(o.chats[i]).id(fmt::format("chat-{}", i)).rect(left + 10, y, left + 280, y + 36));
  }
  // The first chat counts as the open one, so its name appears twice: on its button and as the
  // heading.
  elements.push_back(SceneElement::text(o.chats.empty() ? "New chat" : o.chats[0])
                         .id("heading")
                         .rect(left + 400, top + 50, left + 800, top + 80));
  auto messages = SceneElement(50033, "", "pane").id("messages").rect(left + 320, top + 120, o.rect.right - 20, o.rect.bottom - 160);
  // Three of the six messages fit in view, so there is something to scroll.
  messages.with("rows_in_view", 3);
  messages.patterns({"scroll"});
  for (int i = 0; i < 6; ++i) messages.child(SceneElement::text(fmt::format("Message {}", i)).id(fmt::format("message-{}", i)));
  elements.push_back(std::move(messages));
  if (o.viewer)
    elements.push_back(SceneElement::button("Close viewer").id("viewer").rect(left + 600, top + 60, left + 640, top + 100));
  // Made with the constructor and not with edit(), because edit() already adds the value pattern
  // and patterns can't be taken away again.
  auto box = SceneElement(platform::k_type_edit, "Ask Codex anything", "edit")
                 .id("box")
                 .value(o.box_value)
                 .rect(left + 340, o.rect.bottom - 140, o.rect.right - 120, o.rect.bottom - 60)
                 .sends_on_enter();
  // Without the value pattern the box offers only text, though its value is still in the JSON.
  if (o.box_value_pattern) box.patterns({"value", "text"});
  else box.patterns({"text"});
  if (o.box_read_only) box.read_only();
  elements.push_back(std::move(box));
  elements.push_back(SceneElement::button("Send").id("send").rect(o.rect.right - 110, o.rect.bottom - 120,
                                                                o.rect.right - 60, o.rect.bottom - 80));
  // Send and Stop exist together, with Stop disabled, so finding a Stop button doesn't mean that
  // an answer is running.
  elements.push_back(SceneElement::button("Stop").id("stop").disabled().rect(o.rect.right - 170, o.rect.bottom - 120,
                                                                            o.rect.right - 120, o.rect.bottom - 80));

  const std::string app_id = "OpenAI.Codex_2p2nqsd0c76g0!App";
  // The path is quoted as in a Windows command line, where a space would otherwise end it.
  const std::string main_command = "\"" + o.image + "\"";
  DesktopScene scene;
  scene.window({.id = o.window, .title = o.title, .rect = o.rect, .pid = o.pid, .shown = o.running}, std::move(elements));
  // Taken right after window(), so back() is this window. The reference points into the scene's
  // array and would dangle if another window were added while it is in use.
  auto& win = scene.mutable_json()["windows"].back();
  win["class"] = "Chrome_WidgetWin_1";
  // The child windows' ids come from the parent's: window 7 gets 71 and 72. Another window in the
  // scene must not use those numbers.
  win["children"] = Json::array({{{"id", o.window * 10 + 1}, {"class", "Chrome_RenderWidgetHostHWND"}},
                                 {{"id", o.window * 10 + 2}, {"class", "Intermediate D3D Window"}}});
  win["asleep"] = true;
  win["needs_switch"] = true;
  const Json main_process = {{"pid", o.pid}, {"image", o.image}, {"command_line", main_command}};
  if (o.running) {
    Json started = main_process;
    // Only the main process's command line depends on with_switch.
    if (o.with_switch) started["command_line"] = main_command + " --force-renderer-accessibility";
    scene.mutable_json()["processes"].push_back(started);
    // The renderer has the accessibility switch in both cases and the same image as the main
    // process. Code that looks for the switch in any process with this image would find it even
    // when the app was started without it.
    scene.mutable_json()["processes"].push_back(
        {{"pid", o.pid + 1}, {"image", o.image}, {"command_line", main_command + " --type=renderer --force-renderer-accessibility"}});
  }
  if (o.store_package) {
    // Without a delay the app can be started but shows no window; with one, the window appears
    // after that many milliseconds.
    scene.store_app(app_id, o.opens_after_ms ? std::optional(o.window) : std::nullopt, o.opens_after_ms.value_or(0));
    // Set after store_app(), which replaces the whole entry. The process it starts has the plain
    // command line, without the switch.
    scene.mutable_json()["store_app"]["starts"] = Json::array({main_process});
  }
  if (o.locked) scene.mutable_json()["locked"] = true;
  scene.foreground(o.window);
  scene.react("invoke", "send", Json::array({{{"take", "box"}}}));
  return scene;
}

// ---- Cursor answering ----

namespace {

// Far in the future, so a chat the scene starts is the newest.
constexpr int64_t k_scene_chat_time = 4'102'444'800'000;

// A bubble and its place at the end of the chat's headers, with the chat's status.
Json cursor_bubble_statements(const std::string& chat, const std::string& bubble, int type, Json text,
                              const std::string& status) {
  // The chat's own row and its bubbles share one table and are told apart by the key's prefix.
  const std::string data_key = "composerData:" + chat;
  // The order matters. The first statement makes sure the chat's row exists, since the UPDATE
  // would change nothing without it, and leaves an existing row alone. The second stores the
  // bubble. The third creates the header list if it is missing, sets the status and appends the
  // bubble with [#]; a value that isn't valid JSON is first replaced by an empty object.
  return Json::array(
      {{{"sql", "INSERT OR IGNORE INTO cursorDiskKV (key, value) VALUES (?1, '{}')"}, {"with", {data_key}}},
       {{"sql", "INSERT OR REPLACE INTO cursorDiskKV (key, value) VALUES (?1, json_object('type', ?2, 'text', ?3))"},
        {"with", {fmt::format("bubbleId:{}:{}", chat, bubble), type, std::move(text)}}},
       {{"sql",
         "UPDATE cursorDiskKV SET value = json_set(json_insert(CASE WHEN json_valid(CAST(value AS TEXT)) THEN "
         "CAST(value AS TEXT) ELSE '{}' END, '$.fullConversationHeadersOnly', json_array()), '$.status', ?2, "
         "'$.fullConversationHeadersOnly[#]', json_object('bubbleId', ?3, 'type', ?4)) WHERE key = ?1"},
        {"with", {data_key, status, bubble, type}}}});
}

}  // namespace

// Scripts one question and its answers as database writes that run when the trigger fires: one
// reaction stores the user's bubble, a second one the answers after a delay.
void add_cursor_turn(DesktopScene& scene, std::string on, std::string target, const CursorTurnInScene& turn) {
  const auto& reactions = scene.json()["reactions"];
  // The number of reactions so far keeps bubble ids apart between turns. On an empty scene the
  // first turn uses scene-0 and, if it has answers, adds two reactions, so the next uses scene-2.
  // Equal ids would overwrite the earlier bubbles.
  const std::string prefix = fmt::format("scene-{}", reactions.is_array() ? reactions.size() : 0);
  Json sent = Json::array();
  // A new chat also needs its header row. The one time value fills both the created and the
  // updated column.
  if (turn.new_chat_name)
    sent.push_back({{"sql",
                     "INSERT OR REPLACE INTO composerHeaders (composerId, createdAt, lastUpdatedAt, value) VALUES "
                     "(?1, ?2, ?2, json_object('name', ?3))"},
                    {"with", {turn.chat, k_scene_chat_time, *turn.new_chat_name}}});
  // An object and not a string, because the text isn't known while the scene is being built. It
  // names where the text comes from: the clipboard, or what a take action last took.
  const Json text = turn.text_from_clipboard ? Json{{"clipboard", true}} : Json{{"last_taken", true}};
  for (auto& s : cursor_bubble_statements(turn.chat, prefix + "-user", 1, text, "generating")) sent.push_back(s);
  // on and target are copied here because the second reaction needs them again.
  scene.react(on, target, Json::array({{{"sqlite", turn.db}, {"run", sent}}}), 0, true);
  // A turn without answers leaves the chat at "generating".
  if (turn.answers.empty()) return;
  Json answered = Json::array();
  for (size_t i = 0; i < turn.answers.size(); ++i) {
    // Only the last answer completes the chat. With two answers the statuses are "generating" and
    // then "completed", written in the same reaction.
    const bool last = i + 1 == turn.answers.size();
    for (auto& s : cursor_bubble_statements(turn.chat, fmt::format("{}-{}", prefix, i), 2, turn.answers[i],
                                            last ? "completed" : "generating"))
      answered.push_back(s);
  }
  // Both reactions run once, so sending again doesn't repeat this turn, and another turn can be
  // added for the same button.
  scene.react(std::move(on), std::move(target), Json::array({{{"sqlite", turn.db}, {"run", answered}}}),
              turn.answer_after_ms, true);
}

// Call this before the program starts, since a running process doesn't see later changes to its
// environment. The file is written whole, so a second call drops the first one's overrides.
void hand_overrides(ProgramSandbox& box, nlohmann::json overrides, std::optional<DesktopScene> scene,
                    const std::filesystem::path& scene_log) {
  if (scene) {
    // The scene is this function's own copy, so the log path doesn't reach the caller's.
    scene->log_file(scene_log.string());
    write_file(box.root() / "scene.json", scene->dump());
    // The overrides carry the path of the scene's file, not the scene itself.
    overrides["desktop_scene"] = (box.root() / "scene.json").string();
  }
  write_file(box.root() / "overrides.json", overrides.dump());
  box.set_env("TOVAN_TEST_OVERRIDES", (box.root() / "overrides.json").string());
}

}  // namespace tovan::test
