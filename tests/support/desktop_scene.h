#pragma once
// Scenes for the simulated desktop (platform/simulated_desktop.h): generic
// pieces (windows, elements, processes, launches, reactions) and presets of
// the programs our drivers work, so a test says only what differs.
//
//   DesktopScene scene = claude_desktop_scene({.rows = {{"Plan the trip", ""}}, .open_chat = "Other"});
//   scene.react("invoke", "open-0", nlohmann::json::array(
//       {{{"set_name", "open-chat"}, {"to", "Plan the trip, rename session"}}}), 1'000);
//   ScopedDesktop desktop(scene);      // the process's desktop until it goes
//   ... drive it ..., then desktop->taken(), desktop->input_lines()
//
// A preset for another program (Cursor's Agents window, the ChatGPT window)
// goes beside claude_desktop_scene.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/simulated_desktop.h"

namespace tovan::test {

// One element and its children, as the scene's JSON describes it.
class SceneElement {
 public:
  SceneElement(int32_t type, std::string name, std::string localized_type);
  static SceneElement button(std::string name);      // Invoke
  static SceneElement edit(std::string name);        // Value and Text
  static SceneElement document(std::string name);
  static SceneElement text(std::string name);
  static SceneElement group(std::string name = {});
  static SceneElement dialog(std::string name);
  static SceneElement list_item(std::string name);   // ScrollItem
  static SceneElement menu_item(std::string name);   // Invoke
  // A list that shows only `rows` of its children at a time (Scroll).
  static SceneElement scroll_list(std::string name, int rows, int row_height = 32);

  SceneElement& id(std::string id);
  SceneElement& rect(int32_t left, int32_t top, int32_t right, int32_t bottom);
  SceneElement& disabled();
  SceneElement& automation_id(std::string id);
  SceneElement& patterns(std::initializer_list<const char*> patterns);
  SceneElement& value(std::string text);
  SceneElement& read_only();
  SceneElement& sends_on_enter();
  SceneElement& child(SceneElement element);
  // Any other key of the scene's element ("offscreen", "runtime_id", ...).
  SceneElement& with(const std::string& key, nlohmann::json value);

  const nlohmann::json& json() const { return json_; }

 private:
  nlohmann::json json_;
};

inline constexpr platform::WindowId k_covering_window = 900;

struct SceneWindow {
  platform::WindowId id = 1;
  std::string title{};
  platform::Rect rect{0, 0, 800, 600};
  platform::ProcessId pid = 1000;
  bool visible = true;
  bool minimised = false;
  bool shown = true;  // false: appears only when launched
};

class DesktopScene {
 public:
  DesktopScene& window(const SceneWindow& window, std::vector<SceneElement> elements = {});
  // Elements appended under a window already added.
  DesktopScene& add(platform::WindowId window, SceneElement element);
  DesktopScene& process(platform::ProcessId pid, std::string image);
  DesktopScene& closed_process(platform::ProcessId pid);
  DesktopScene& focus(std::string element_id);
  DesktopScene& foreground(platform::WindowId window);
  DesktopScene& clipboard(std::string text);
  // set_foreground fails for these windows; none named: for every window.
  DesktopScene& refuse_foreground(std::vector<platform::WindowId> windows = {});
  // Another program's window ("Notes", k_covering_window) on top of all the
  // others, in front with the focus in its box "other-box", and holding the
  // front: no other window can be brought there.
  DesktopScene& covered_by_another_program(platform::Rect rect = {0, 0, 1600, 1000});
  // shows: the window a start brings up after after_ms; nullopt: none ever.
  DesktopScene& store_app(std::string id, std::optional<platform::WindowId> shows, int64_t after_ms = 0);
  DesktopScene& program_file(std::string path, std::optional<platform::WindowId> shows, int64_t after_ms = 0,
                             std::optional<std::string> fails = std::nullopt);
  DesktopScene& react(std::string on, std::string target, nlohmann::json actions, int64_t after_ms = 0,
                      bool once = false);
  DesktopScene& log_file(const std::string& path);
  // A failure the desktop injects from its start (a scene file's "failures").
  DesktopScene& fail(const platform::FailRule& rule);

  const nlohmann::json& json() const { return json_; }
  // For scene keys the builders above don't cover.
  nlohmann::json& mutable_json() { return json_; }
  std::string dump() const { return json_.dump(); }
  // The desktop the scene describes (fails the test when it does not load).
  std::shared_ptr<platform::SimulatedDesktop> build() const;

 private:
  nlohmann::json json_ = nlohmann::json::object();
};

// Makes the scene's desktop the process's desktop until it goes.
class ScopedDesktop {
 public:
  explicit ScopedDesktop(const DesktopScene& scene);
  ~ScopedDesktop();
  ScopedDesktop(const ScopedDesktop&) = delete;
  ScopedDesktop& operator=(const ScopedDesktop&) = delete;

  platform::SimulatedDesktop* operator->() const { return desktop_.get(); }
  platform::SimulatedDesktop& operator*() const { return *desktop_; }
  const std::shared_ptr<platform::SimulatedDesktop>& get() const { return desktop_; }

 private:
  std::shared_ptr<platform::SimulatedDesktop> desktop_;
};

// Forwards every call to a scene's desktop, first telling `before` the
// call's name ("put_clipboard_files", "key_down", ...): a test acts at an
// exact point of a driver's run (a call-back from the phone arriving).
class WatchedDesktop final : public platform::Desktop {
 public:
  WatchedDesktop(std::shared_ptr<platform::SimulatedDesktop> scene, std::function<void(std::string_view call)> before);

  bool drives_windows() const override { return true; }
  std::vector<platform::WindowInfo> windows() override;
  platform::DesktopResult<std::string> process_image(platform::ProcessId pid) override;
  platform::DesktopResult<void> restore_window(platform::WindowId window) override;
  platform::DesktopResult<void> set_foreground(platform::WindowId window) override;
  std::optional<platform::WindowId> foreground_window() override;
  platform::DesktopResult<std::vector<platform::ElementRef>> window_elements(platform::WindowId window) override;
  platform::DesktopResult<platform::ElementRef> focused_element() override;
  platform::DesktopResult<void> key_down(const platform::Key& key) override;
  platform::DesktopResult<void> key_up(const platform::Key& key) override;
  platform::DesktopResult<void> move_mouse(int32_t x, int32_t y) override;
  platform::DesktopResult<void> left_click() override;
  platform::DesktopResult<void> wheel(int32_t notches) override;
  platform::DesktopResult<void> open_clipboard() override;
  platform::DesktopResult<void> close_clipboard() override;
  platform::DesktopResult<void> put_clipboard_text(std::string_view text) override;
  platform::DesktopResult<void> register_history_exclusion() override;
  platform::DesktopResult<void> put_history_exclusion() override;
  platform::DesktopResult<void> put_clipboard_files(const std::vector<std::filesystem::path>& files) override;
  platform::DesktopResult<std::optional<std::string>> clipboard_text() override;
  platform::DesktopResult<std::string> store_app_id(std::string_view pattern, int64_t limit_ms) override;
  platform::DesktopResult<void> start_store_app(std::string_view app_id) override;
  bool program_file_exists(const std::filesystem::path& path) override;
  platform::DesktopResult<void> start_program(const std::filesystem::path& path) override;
  void pause(int64_t ms) override;
  int64_t now() override;

 private:
  std::shared_ptr<platform::SimulatedDesktop> scene_;
  std::function<void(std::string_view)> before_;
};

// ---- Claude Desktop ----

struct SidebarRowInScene {
  std::string title{};
  std::string status{};  // a status word shown beside the title ("Running"), or empty
};

struct ClaudeSceneOptions {
  platform::WindowId window = 100;
  platform::ProcessId pid = 4242;
  std::string image = R"(C:\Users\me\AppData\Local\AnthropicClaude\app-1.2.3\claude.exe)";
  std::string title = "Claude";
  platform::Rect rect{0, 0, 1400, 900};
  bool shown = true;
  std::vector<SidebarRowInScene> rows{};
  int rows_in_view = 8;
  std::string open_chat{};  // named by an element "<title>, rename session"; empty: none
  std::string prompt{};     // the typing box's text
  bool prompt_read_only = false;
  bool send_enabled = true;
  bool enter_sends = true;  // false: Enter in the box does nothing (Claude is busy)
  bool dialog = false;    // a dialog covers the window
};

// Claude Desktop's window: a sidebar ("sidebar", a scroll list of rows
// "row-<n>", each with a button "more-<n>" named "More options for <title>"),
// a "New" button ("new"), the typing box "prompt" (an edit named "Prompt",
// Enter sends) and its "Send" button ("send", which takes the box's text),
// the element naming the open chat ("open-chat") and a dialog ("dialog")
// when asked. The window's process runs the image given.
DesktopScene claude_desktop_scene(const ClaudeSceneOptions& options = {});

// Claude asking in the chat shown: the text "Claude wants to read a file"
// ("q") above the buttons "Allow once" ("allow") and "Deny" ("deny").
void add_claude_question(DesktopScene& scene, platform::WindowId window = 100);

// The "Usage: 40% of session" button ("usage"), with ExpandCollapse when
// `expands`. When `panel_answers`, opening it shows a panel ("panel") with the
// current session at 41.5 and "Resets in 3 hr" (the first time only, when
// `once`); collapsing it takes the panel away.
struct ClaudeUsageInScene {
  bool expands = true;
  bool panel_answers = true;
  bool once = false;
};
void add_claude_usage(DesktopScene& scene, const ClaudeUsageInScene& usage, platform::WindowId window = 100);

// ---- ChatGPT/Codex desktop app ----

struct GptSceneOptions {
  platform::WindowId window = 300;
  platform::ProcessId pid = 5150;
  std::string image = R"(C:\Program Files\WindowsApps\OpenAI.Codex_1.4.2.0_x64__2p2nqsd0c76g0\app\ChatGPT.exe)";
  std::string title = "Codex";
  platform::Rect rect{0, 0, 1200, 800};
  bool running = true;       // false: no process, the window comes with the Store start
  bool with_switch = true;   // the main process runs with --force-renderer-accessibility
  bool store_package = true;
  std::optional<int64_t> opens_after_ms = 2'000;  // the Store start shows the window; nullopt: never
  std::string mode = "Codex";            // the mode switch's current mode; empty: no switch
  std::vector<std::string> chats{"Plan the trip", "Fix the build"};
  bool viewer = false;                   // a picture open full-size ("Close viewer")
  std::string box_value{};               // the message box's text
  bool box_value_pattern = true;         // the box offers Value (else Text only)
  bool box_read_only = false;
  bool locked = false;                   // Windows is locked: nothing comes to the front
};

// The Codex Store app's window: a Chromium window ("Chrome_WidgetWin_1") whose
// tree sleeps until its render widget child is asked for; no controls unless
// the app's main process runs with the accessibility switch (a "--type="
// helper process beside it). Elements: "switch" (mode switch), "viewer",
// "chat-<n>" buttons, "heading" (a text in the context area), "messages" (a
// nameless scrolling pane of texts), "box" (the message box named "Ask Codex
// anything", Enter sends), "send" (takes the box's text), "stop" (disabled),
// "min" and "close" (window buttons). The Store app "OpenAI.Codex_2p2nqsd0c76g0!App"
// starts the process and shows the window after opens_after_ms.
DesktopScene gpt_desktop_scene(const GptSceneOptions& options = {});

// ---- Cursor answering ----

// One message Cursor receives and answers, written into its state.vscdb on a
// connection of the scene's own, as Cursor would.
struct CursorTurnInScene {
  std::string db{};                    // the state.vscdb
  std::string chat{};                  // the composer id the message goes into
  std::optional<std::string> new_chat_name{};  // a composerHeaders row for the chat, by this name, first
  bool text_from_clipboard = false;    // the message: the clipboard's (a paste and Enter), else the box's taken text
  std::vector<std::string> answers{};  // assistant bubbles; empty: never answers
  int64_t answer_after_ms = 6'000;     // virtual time between the message and its answer
};
// On the first (on, target) event: the user's bubble and status "generating";
// answer_after_ms later the answers, the last with "completed".
void add_cursor_turn(DesktopScene& scene, std::string on, std::string target, const CursorTurnInScene& turn);

class ProgramSandbox;
// Hands a program about to start in box its test overrides and, when there is
// one, the scene (its actions logged to scene_log): both written under the
// sandbox and named in TOVAN_TEST_OVERRIDES.
void hand_overrides(ProgramSandbox& box, nlohmann::json overrides, std::optional<DesktopScene> scene,
                    const std::filesystem::path& scene_log);

}  // namespace tovan::test
