/*
 * Models windows and a tray, and runs queued work on the thread that calls run(). Requests from
 * users, signals and other threads become closures in queue_, which the loop takes one at a time
 * and runs without the lock. Window state, tray, sinks, queue and exit code share mutex_, while
 * the handlers are not guarded by it and must be set before the loop starts.
 */
#include "platform/shell.h"

#include <signal.h>

#include <thread>

namespace tovan::platform {

Shell::Shell(std::vector<std::string> window_labels) {
  for (auto& label : window_labels) windows_[label] = WindowState{};
}

Shell::~Shell() {
  on_run_event = nullptr;
  on_window_event = nullptr;
  on_tray_menu = nullptr;
  on_tray_icon = nullptr;
  on_command = nullptr;
  on_window_shown = nullptr;
}

bool Shell::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

bool Shell::unminimize(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.minimized = false;
  return true;
}

bool Shell::show(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    it->second.visible = true;
  }
  // Called after the lock is released, because mutex_ is not recursive and the handler may call
  // back into the shell.
  if (on_window_shown) on_window_shown();
  return true;
}

bool Shell::set_focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.focused = true;
  return true;
}

bool Shell::hide(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.visible = false;
  it->second.focused = false;
  return true;
}

bool Shell::minimize(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.minimized = true;
  it->second.focused = false;
  return true;
}

std::optional<WindowState> Shell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void Shell::set_tray(TrayModel tray) {
  std::lock_guard lock(mutex_);
  tray_ = std::move(tray);
}

std::optional<TrayModel> Shell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void Shell::emit(const std::string& name, const std::string& payload_json) {
  // The sinks are copied and called without the lock, so a sink may emit, add or remove sinks. One
  // removed meanwhile can still get this event.
  std::vector<EventSink> sinks;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, sink] : sinks_) sinks.push_back(sink);
  }
  for (auto& sink : sinks) sink(name, payload_json);
}

int Shell::add_event_sink(EventSink sink) {
  std::lock_guard lock(mutex_);
  sinks_[next_sink_] = std::move(sink);
  return next_sink_++;
}

void Shell::remove_event_sink(int id) {
  std::lock_guard lock(mutex_);
  sinks_.erase(id);
}

void Shell::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void Shell::request_exit(std::optional<int> code) {
  // Queued, so the handler sees the request on the loop's thread, after earlier work. Unless
  // refused, code 3 makes run() return 3 and no code makes it return 0.
  post([this, code] {
    RunEvent event{RunEventKind::exit_requested, code};
    if (on_run_event) on_run_event(event);
    if (event.prevent_exit) return;
    std::lock_guard lock(mutex_);
    exit_code_ = code.value_or(0);
  });
}

int Shell::run() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
      // Looked at before the queue, so work still waiting once an exit is accepted is not run.
      if (exit_code_) break;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
  // The last event: setting prevent_exit on it has no effect.
  RunEvent event{RunEventKind::exit};
  if (on_run_event) on_run_event(event);
  std::lock_guard lock(mutex_);
  running_ = false;
  return *exit_code_;
}

bool Shell::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void Shell::user_closes_window(const std::string& label) {
  post([this, label] {
    WindowEvent event{WindowEventKind::close_requested};
    if (on_window_event) on_window_event(label, event);
    // The window goes away unless the handler refused the close; here it only hides.
    if (!event.prevent_close) hide(label);
  });
}

void Shell::user_clicks_tray_item(const std::string& item_id) {
  post([this, item_id] {
    if (on_tray_menu) on_tray_menu(item_id);
  });
}

void Shell::user_uses_tray_icon(TrayIconEventKind kind) {
  post([this, kind] {
    if (on_tray_icon) on_tray_icon(kind);
  });
}

namespace {
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void block_stop_signals() {
  // sigwait needs these signals blocked in every thread, and threads inherit the mask, so this has
  // to run before other threads start.
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void route_stop_signals_to(Shell& shell) {
  block_stop_signals();
  const sigset_t set = stop_signals();
  // The thread never ends and keeps a reference, so the shell must live as long as the process.
  // Each signal makes a new request, so a refused one can be repeated.
  std::thread([&shell, set] {
    pthread_setname_np(pthread_self(), "signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) shell.request_exit(std::nullopt);
    }
  }).detach();
}

}  // namespace tovan::platform
