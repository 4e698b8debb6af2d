#pragma once
// The window shell: one window ("main"), a tray icon with its menu, events to
// the page, and the run loop that ends with an exit code. On this platform the
// window and tray are a model; a front (the browser window, tests) drives it.
// Handlers and posted work run one at a time on the thread that calls run().
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovan::platform {

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayModel {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
  bool menu_on_left_click = true;
};

enum class RunEventKind { exit_requested, exit };
struct RunEvent {
  RunEventKind kind;
  std::optional<int> code;  // the exit request's code, when it carries one
  bool prevent_exit = false;
};

enum class WindowEventKind { close_requested, focused, blurred };
struct WindowEvent {
  WindowEventKind kind;
  bool prevent_close = false;
};

enum class TrayIconEventKind { left_down, left_up, right_click, double_click };

// One call of a program command from the page. respond is called once, with
// ok and the reply's JSON (a JSON string with the message when refused).
struct CommandCall {
  std::string name;
  std::string args_json;
  std::function<void(bool ok, std::string json)> respond;
};

class Shell {
 public:
  using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;

  // Handlers, set before run().
  std::function<void(RunEvent&)> on_run_event;
  std::function<void(const std::string& label, WindowEvent&)> on_window_event;
  std::function<void(const std::string& item_id)> on_tray_menu;
  std::function<void(TrayIconEventKind)> on_tray_icon;
  // The command hook: answers every page call of a program command; false when
  // the name is none of the program's commands.
  std::function<bool(CommandCall)> on_command;
  // Called on the shell thread each time the window is shown; the front opens it.
  std::function<void()> on_window_shown;

  explicit Shell(std::vector<std::string> window_labels = {"main"});
  // Drops the handlers first, so what they hold (a window front) goes while
  // the shell is still whole.
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Window operations; false when there is no window with that label.
  bool has_window(const std::string& label) const;
  bool unminimize(const std::string& label);
  bool show(const std::string& label);
  bool set_focus(const std::string& label);
  bool hide(const std::string& label);
  bool minimize(const std::string& label);
  std::optional<WindowState> window(const std::string& label) const;

  void set_tray(TrayModel tray);
  std::optional<TrayModel> tray() const;

  // Sends a named event with a JSON payload to every page (every sink).
  void emit(const std::string& name, const std::string& payload_json);
  int add_event_sink(EventSink sink);
  void remove_event_sink(int id);

  // Runs work on the shell thread, after what is queued already.
  void post(std::function<void()> work);
  // Asks the run loop to end; on_run_event sees the request and may refuse it.
  void request_exit(std::optional<int> code);
  // Runs the loop on the calling thread until an exit request is not refused.
  int run();
  bool running() const;

  // What a user does to the window and the tray (queued on the shell thread).
  void user_closes_window(const std::string& label);
  void user_clicks_tray_item(const std::string& item_id);
  void user_uses_tray_icon(TrayIconEventKind kind);

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, WindowState> windows_;
  std::optional<TrayModel> tray_;
  std::map<int, EventSink> sinks_;
  int next_sink_ = 1;
  std::optional<int> exit_code_;
  bool running_ = false;
};

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts
// later; a stop asked for meanwhile waits until it is routed.
void block_stop_signals();
// SIGTERM and SIGINT become an exit request without a code.
void route_stop_signals_to(Shell& shell);

}  // namespace tovan::platform
