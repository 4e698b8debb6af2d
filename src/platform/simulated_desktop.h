#pragma once
// A scriptable desktop for tests (test builds only): windows with element
// trees, processes, a clipboard and an app launcher, all described by a scene
// (JSON), with scripted reactions, failure injection, an input log and a
// virtual clock. Drivers run their real logic on it through desktop.h.
//
// Scene (every key optional):
// {
//   "windows": [                      Z order, topmost first
//     {"id": 1, "title": "Claude", "visible": true, "minimised": false,
//      "rect": [left, top, right, bottom], "pid": 10,
//      "shown": true,                 false: appears only when launched or shown
//      "class": "Chrome_WidgetWin_1", "children": [{"id": 7, "class": "..."}],
//      "asleep": false,               true: no elements until a child is woken
//      "needs_switch": false,         true: no elements unless its process's
//                                     command line holds the accessibility switch
//      "elements": [element, ...]}],
//   "processes": [{"pid": 10, "image": "C:\\...\\claude.exe",
//                  "name": "claude.exe", "command_line": "..."}
//                 | {"pid": 11, "closed": true}],   cannot be opened
//   "locked": true,                   no window comes to the front
//   "refuse_foreground": true | [window id, ...],   set_foreground fails for
//                                     these windows (every one: true), as when
//                                     another program holds the foreground
//   "foreground": 1, "focus": "element id", "clipboard": "text",
//   "store_app": {"id": "Family!App", "shows": 1, "after_ms": 3000,
//                 "starts": [process, ...]},   its command line gets the
//                                     start's arguments; a stopped process's
//                                     windows hide
//                                     "shows" left out: no window ever comes
//   "program_files": [{"path": "...", "shows": 1, "after_ms": 2000,
//                      "fails": "message"}],
//   "reactions": [{"on": "invoke"|"click"|"key"|"value"|"scroll"|"collapse"
//                        |"copy" (our side put this text on the clipboard;
//                                 no target: any text),
//                  "target": "element id" or key label ("Enter", "v",
//                            "Control+v", "Control"); "Enter@prompt": only
//                            when the key reaches that element,
//                  "after_ms": 0, "once": false, "do": [action, ...]}],
//   "failures": [{"call": "window_elements", "target": "", "times": 1,
//                 "stall_ms": 3000, "error": {"code": 2147500037,
//                 "message": "..."} | null}],   FailRule; null: stall only
//   "log_file": "/path"               input log and messages taken, appended
//                                     as JSON lines
// }
// element: {"id": "prompt", "type": 50004, "name": "Prompt",
//   "automation_id": "", "localized_type": "edit", "rect": [l, t, r, b],
//   "enabled": true, "patterns": ["invoke", "value", "text", "scroll_item",
//   "scroll"], "value": "", "read_only": false,
//   "enter_sends": true,            Enter in it takes its text as a message
//   "offscreen": false, "password": false, "focusable": true,
//   "runtime_id": [42, 7],          default {42, a key of its own}
//   patterns also "expand_collapse", "selection_item", "toggle": their
//   presses answer the "invoke" reactions (a collapse answers "collapse");
//   "range_value": 41.5 with the pattern "range_value"
//   "rows_in_view": 5, "row_height": 32, "scroll_offset": 0,
//                                   a scroll list that lists only the
//                                   children in view; the rect of an
//                                   element inside one of its rows counts
//                                   from the row's top left corner
//   "children": [element, ...]}
// action: {"set_name": id, "to": text} | {"set_value": id, "to": text}
//   | {"set_enabled": id, "to": bool} | {"add": element, "under": id}
//   | {"add": element, "window": window id} | {"remove": id}
//   | {"focus": id} | {"take": id} | {"show_window": id} | {"hide_window": id}
//   | {"set_title": window id, "to": text}
//   | {"set_rect": id, "to": [l, t, r, b]}
//   | {"move_window": window id, "to": [left, top]}   its elements move with it
//   | {"set_clipboard": text}      another program copies the text (fails
//                                   while our side holds the clipboard open)
//   | {"sqlite": "/path/file.db", "run": [{"sql": "...", "with": [param, ...]}]}
//       writes the database on a connection of its own, in one transaction;
//       a param is a JSON string, integer or null, {"clipboard": true} (the
//       clipboard's text) or {"last_taken": true} (the last message taken)
// A reaction that fails to run leaves "reaction failed: …" in the input log.
//
// Ordinary controls act without a script: a click brings its window to the
// front, focuses an edit or a combo box and presses an enabled button (an
// Invoke); with an edit or a combo box focused, characters type, Control+A
// selects all, Control+V pastes the clipboard's text (or attaches its file
// list), Backspace deletes and Enter takes the text of a box that sends;
// Escape closes the last dialog (an element of localized type "dialog") of
// the foreground window.
// Keys reach only the focused element of the foreground window (when the
// scene names no foreground window, the focus wherever it is). A window that
// comes to the front gets back the focus it had when it left.
#ifdef TOVAN_TEST_HOOKS

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace tovan::platform {

// One injected failure: the named call ("window_elements", "name",
// "open_clipboard", "store_app_id", ... the method's name) on the target
// (an element id, a window id or a key label; empty: every target) fails
// with the error, times times (-1: always). stall_ms holds the call that long
// in real time first (a store_app_id query gives up at its limit).
// windows() has two calls of its own, by window id: "windows" ends the
// enumeration at that window, "window_rect" makes its rectangle unreadable.
struct FailRule {
  std::string call{};
  std::string target{};
  int times = -1;
  std::optional<DesktopError> error = DesktopError{k_e_fail, "Unspecified error"};
  int64_t stall_ms = 0;
};

struct InputLogEntry {
  int64_t at = 0;     // virtual ms
  std::string what;   // "down Control", "move 10,20", "click", "clipboard text …", ...
};

struct TakenMessage {
  int64_t at = 0;
  std::string element;  // the box's id
  std::string text;
  std::vector<std::string> files;
};

class SimulatedDesktop final : public Desktop, public std::enable_shared_from_this<SimulatedDesktop> {
 public:
  // The error names what is wrong; load's names the file.
  static std::expected<std::shared_ptr<SimulatedDesktop>, std::string> from_json(std::string_view scene);
  static std::expected<std::shared_ptr<SimulatedDesktop>, std::string> load(const std::filesystem::path& scene_file);
  ~SimulatedDesktop() override;

  // ---- for tests ----
  void fail(FailRule rule);
  // Another program holds the clipboard for this long (virtual ms).
  void hold_clipboard(int64_t ms);
  // Runs scene actions (the "do" of a reaction) now.
  std::expected<void, std::string> act(std::string_view actions_json);
  std::vector<InputLogEntry> input_log();
  // The log's texts alone.
  std::vector<std::string> input_lines();
  std::vector<TakenMessage> taken();
  ElementRef element(std::string_view id);
  bool has_element(std::string_view id);
  std::optional<std::string> value_of(std::string_view id);
  std::optional<std::string> name_of(std::string_view id);
  std::optional<std::vector<std::string>> attached_to(std::string_view id);
  std::string focused_id();
  std::optional<std::string> clipboard_peek();
  std::vector<std::string> clipboard_files_peek();
  bool clipboard_excluded();
  bool clipboard_is_open();
  std::vector<std::string> held_keys();

  // ---- Desktop ----
  bool drives_windows() const override { return true; }
  std::vector<WindowInfo> windows() override;
  DesktopResult<std::string> process_image(ProcessId pid) override;
  DesktopResult<void> restore_window(WindowId window) override;
  DesktopResult<void> set_foreground(WindowId window) override;
  std::optional<WindowId> foreground_window() override;
  DesktopResult<std::vector<ElementRef>> window_elements(WindowId window) override;
  DesktopResult<ElementRef> focused_element() override;
  DesktopResult<void> key_down(const Key& key) override;
  DesktopResult<void> key_up(const Key& key) override;
  DesktopResult<void> move_mouse(int32_t x, int32_t y) override;
  DesktopResult<void> left_click() override;
  DesktopResult<void> wheel(int32_t notches) override;
  DesktopResult<void> open_clipboard() override;
  DesktopResult<void> close_clipboard() override;
  DesktopResult<void> put_clipboard_text(std::string_view text) override;
  DesktopResult<void> register_history_exclusion() override;
  DesktopResult<void> put_history_exclusion() override;
  DesktopResult<void> put_clipboard_files(const std::vector<std::filesystem::path>& files) override;
  DesktopResult<std::optional<std::string>> clipboard_text() override;
  DesktopResult<std::string> store_app_id(std::string_view pattern, int64_t limit_ms) override;
  DesktopResult<void> start_store_app(std::string_view app_id) override;
  bool program_file_exists(const std::filesystem::path& path) override;
  DesktopResult<void> start_program(const std::filesystem::path& path) override;
  void pause(int64_t ms) override;
  int64_t now() override;
  DesktopResult<std::string> window_class(WindowId window) override;
  DesktopResult<std::vector<WindowId>> child_windows(WindowId window) override;
  DesktopResult<void> wake_accessibility(WindowId child) override;
  DesktopResult<bool> same_element(const ElementRef& a, const ElementRef& b) override;
  std::vector<ProcessEntry> processes() override;
  DesktopResult<void> stop_process(ProcessId pid) override;
  DesktopResult<void> start_store_app(std::string_view app_id, std::string_view arguments) override;

  struct State;
  // Element calls land here (SimElement holds the desktop and a node key).
  DesktopResult<void> element_call(uint64_t node, std::string_view call, const std::function<DesktopResult<void>(State&)>& body);

 private:
  SimulatedDesktop();
  std::unique_ptr<State> state_;
  std::mutex mutex_;
};

// Loads the scene and makes it the process's desktop; the error names the
// file. Start-up calls it with the override file's "desktop_scene".
std::expected<void, std::string> use_desktop_scene(const std::filesystem::path& scene_file);

}  // namespace tovan::platform

#endif
