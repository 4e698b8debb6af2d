/*
 * Finds the GPT desktop window, reads and raises it, and starts, reopens or switches the app.
 * open_gpt_window_job is the way in for work on the window: it takes the lock, checks that this
 * desktop can be driven and picks the best-scoring window, and the job it returns keeps the lock
 * for as long as it lives. Switching mode and closing the viewer run inside such a job. Starting
 * and reopening take no window lock; they go through SingleFlight, so callers arriving together
 * share one run and its outcome.
 */
#include "bridges/desktop/gpt_window.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <set>

#include "bridges/ui/ui_toolkit.h"
#include "core/services.h"
#include "core/text_utils.h"

namespace tovan::gpt {

using platform::desktop_error_text;
using platform::ElementRef;
using platform::WindowId;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string right_trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// One run at a time of a job whose callers all want the same thing: a caller
// arriving while it runs waits for that run and takes its outcome.
class SingleFlight {
 public:
  using Outcome = std::expected<bool, std::string>;
  Outcome run(const std::function<Outcome()>& job) {
    std::unique_lock lock(mutex_);
    if (running_) {
      const uint64_t waiting_for = generation_;
      // Waits for the generation to change rather than for running_ to fall, because a new run
      // could begin before this thread wakes and it would then go on waiting.
      done_.wait(lock, [&] { return generation_ != waiting_for; });
      // An exception from the job reaches the waiting callers as well as the one that ran it.
      if (failure_) std::rethrow_exception(failure_);
      return last_;
    }
    running_ = true;
    // The job runs unlocked, so other callers can get in and wait for it.
    lock.unlock();
    Outcome outcome = std::unexpected(std::string());
    std::exception_ptr failure;
    try {
      outcome = job();
    } catch (...) {
      // Caught here so that the state below is reset even when the job throws; otherwise running_
      // would stay true and later callers would wait forever.
      failure = std::current_exception();
    }
    lock.lock();
    running_ = false;
    ++generation_;
    last_ = outcome;
    failure_ = failure;
    done_.notify_all();
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    return outcome;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  uint64_t generation_ = 0;
  Outcome last_ = false;
  std::exception_ptr failure_;
};

SingleFlight& start_flight() {
  static SingleFlight flight;
  return flight;
}

// Kept apart from start_flight because the reopen job calls start_codex_app. With one shared
// flight that inner call would wait for the run it is part of.
SingleFlight& reopen_flight() {
  static SingleFlight flight;
  return flight;
}

// The path pattern OpenAI\.Codex_.*\\app\\(ChatGPT|Codex)\.exe$, without
// letter case: a program file of the Store package's app folder.
bool in_store_package(const std::string& image) {
  const std::string path = lower(image);
  const auto package = path.find("openai.codex_");
  if (package == std::string::npos) return false;
  // 13 is the length of "openai.codex_". The size test makes the ending start after the package
  // name, so the two can't overlap.
  for (std::string_view end : {"\\app\\chatgpt.exe", "\\app\\codex.exe"})
    if (path.size() >= package + 13 + end.size() && path.ends_with(end)) return true;
  return false;
}

std::string name_of(const ElementRef& e) { return e ? e->name().value_or("") : std::string(); }

}  // namespace

std::expected<UiAutomation, std::string> start_ui_automation() {
  auto d = platform::desktop();
  if (!d->drives_windows()) return std::unexpected(std::string(platform::k_no_desktop_text));
  return UiAutomation{std::move(d)};
}

std::expected<GptWindowJob, std::string> open_gpt_window_job() {
  // The lock comes first, as waiting for it can take a while and a window found earlier might be
  // gone by then. An early return below releases it.
  auto hold = take_gpt_remote_lock();
  if (!hold) return std::unexpected(hold.error());
  auto automation = start_ui_automation();
  if (!automation) return std::unexpected(automation.error());
  auto window = find_gpt_window();
  if (!window) return std::unexpected(window.error());
  return GptWindowJob{std::move(*hold), std::move(*automation), *window};
}

std::timed_mutex& gpt_remote_lock() {
  static std::timed_mutex lock;
  return lock;
}

std::expected<GptRemoteHold, std::string> take_gpt_remote_lock() {
  GptRemoteHold hold(gpt_remote_lock(), std::defer_lock);
  // The wait is bounded, so a caller gets the busy text instead of hanging behind a long job. The
  // mutex isn't recursive: a thread that holds a job must not open another.
  if (!hold.try_lock_for(std::chrono::milliseconds(timing_ms("gpt_lock_wait"))))
    return std::unexpected(std::string(k_gpt_busy));
  return hold;
}

// Gives nullopt to a window that can't be the app's, otherwise its area, with a large bonus for
// the Store package.
std::optional<int64_t> gpt_window_score(const GptWindowCandidate& c) {
  // The class is read into 64 UTF-16 units.
  const std::string cls = c.class_name.substr(0, 63);
  if (cls.size() < 16 || !cls.starts_with("Chrome_WidgetWin")) return std::nullopt;
  const std::string path = lower(c.path);
  const std::string file = file_name_of(path);
  if (file != "chatgpt.exe" && file != "codex.exe") return std::nullopt;
  if (!c.visible || c.title.empty() || !c.rect) return std::nullopt;
  const int64_t width = int64_t{c.rect->right} - c.rect->left;
  const int64_t height = int64_t{c.rect->bottom} - c.rect->top;
  int64_t score = width * height;
  // The bonus outweighs a realistic screen area: a 200 by 100 package window scores
  // 1,000,000,020,000, while a 1920 by 1080 window from elsewhere scores 2,073,600.
  if (path.find("openai.codex") != std::string::npos) score += 1'000'000'000'000;
  return score;
}

std::optional<WindowId> best_gpt_window(const std::vector<GptWindowCandidate>& candidates) {
  std::optional<WindowId> best;
  int64_t best_score = 0;
  for (const auto& c : candidates) {
    const auto score = gpt_window_score(c);
    if (!score) continue;
    // With equal scores the later window in the list wins.
    if (!best || *score >= best_score) {
      best = c.window;
      best_score = *score;
    }
  }
  return best;
}

// An unreadable path becomes empty, which gpt_window_score rejects because no program name
// matches.
std::string window_process_path(const platform::WindowInfo& window) {
  return platform::desktop()->process_image(window.pid).value_or("");
}

std::expected<WindowId, std::string> find_gpt_window() {
  auto d = platform::desktop();
  std::vector<GptWindowCandidate> candidates;
  for (const auto& w : d->windows()) {
    GptWindowCandidate c;
    c.window = w.id;
    c.class_name = d->window_class(w.id).value_or("");
    c.title = w.title;
    c.visible = w.visible;
    c.rect = w.rect;
    c.path = window_process_path(w);
    candidates.push_back(std::move(c));
  }
  auto best = best_gpt_window(candidates);
  if (!best) return std::unexpected(std::string(k_no_gpt_window));
  return *best;
}

// A looser test than find_gpt_window: one visible window whose program path contains the package
// name is enough, whatever its class, title or size.
bool codex_window_open() {
  for (const auto& w : platform::desktop()->windows())
    if (w.visible && lower(window_process_path(w)).find("openai.codex") != std::string::npos) return true;
  return false;
}

std::expected<std::vector<ElementRef>, std::string> list_gpt_elements(const UiAutomation& automation, WindowId window) {
  auto& d = *automation.desktop;
  // Chromium builds its tree only for a render widget something asked about.
  if (auto children = d.child_windows(window)) {
    // Has to happen before window_elements, or the listing may lack the page's controls. Failing
    // to list the children or wake one doesn't stop the read.
    for (auto child : *children) {
      auto cls = d.window_class(child);
      if (cls && cls->substr(0, 255) == "Chrome_RenderWidgetHostHWND") (void)d.wake_accessibility(child);
    }
  }
  auto elements = d.window_elements(window);
  if (!elements) return std::unexpected(desktop_error_text(elements.error()));
  // Null elements are dropped, so callers can dereference what they get, and positions count
  // within this shortened list.
  std::vector<ElementRef> out;
  out.reserve(elements->size());
  for (auto& e : *elements)
    if (e) out.push_back(std::move(e));
  return out;
}

std::expected<void, std::string> bring_gpt_forward(WindowId window) {
  // Windows may refuse to let a background program raise a window; the tap of Alt gives it the
  // recent input that allows this.
  InputSimulator input;
  (void)input.tap(platform::Key::named("Alt"));
  auto& d = input.desktop();
  for (const auto& w : d.windows()) {
    if (w.id != window) continue;
    if (w.minimised) (void)d.restore_window(window);
    break;
  }
  (void)d.set_foreground(window);
  d.pause(timing_ms("gpt_forward_settle"));
  // The results of the steps above are ignored, and only the window actually in front decides.
  // Callers rely on this before sending keys or mouse clicks.
  if (d.foreground_window() == window) return {};
  return std::unexpected(std::string(k_not_forward));
}

bool press_element(const ElementRef& element) {
  if (!element) return false;
  // Tries the patterns in turn and stops at the first that succeeds, so one that is missing or
  // fails leads on to the next. The result is false only when all four fail.
  return element->invoke().has_value() || element->expand().has_value() || element->select().has_value() ||
         element->toggle().has_value();
}

// Only decides and stops nothing, so it can be run on a made-up process list.
CodexReopenPlan codex_reopen_plan(const std::vector<platform::Desktop::ProcessEntry>& processes) {
  // The app's main processes: its own program files inside the Store package,
  // not Chromium's helpers (which carry "--type=").
  CodexReopenPlan plan;
  bool flag = false;
  for (const auto& p : processes) {
    const std::string name = lower(p.name);
    if (name != "chatgpt.exe" && name != "codex.exe") continue;
    if (!in_store_package(p.image)) continue;
    const std::string command = lower(p.command_line);
    if (command.find("--type=") != std::string::npos) continue;
    if (command.find("force-renderer-accessibility") != std::string::npos) flag = true;
    plan.stop.push_back(p.pid);
  }
  // No main process gives "none". If one already has the accessibility switch, the answer is
  // "flag" and the stop list is emptied, so a running app that needs no restart is left alone.
  // Otherwise "closed" comes with the processes to stop.
  if (plan.stop.empty()) {
    plan.outcome = "none";
  } else if (flag) {
    plan.outcome = "flag";
    plan.stop.clear();
  } else {
    plan.outcome = "closed";
  }
  return plan;
}

// True means this run opened the app, false that a window was already open.
std::expected<bool, std::string> start_codex_app() {
  return start_flight().run([]() -> std::expected<bool, std::string> {
    if (codex_window_open()) return false;
    auto d = platform::desktop();
    // Without the Store package nothing will ever show: say so at once
    // rather than wait out the whole start.
    auto app = d->store_app_id(k_codex_package, timing_ms("gpt_store_query_limit"));
    if (!app) return std::unexpected(desktop_error_text(app.error()));
    if (app->empty()) return std::unexpected(std::string(k_codex_not_installed));
    if (auto started = d->start_store_app(*app, k_accessibility_switch); !started)
      return std::unexpected(desktop_error_text(started.error()));
    // Up to 60 looks, each after a pause, so the longest wait is 60 times gpt_start_poll. The
    // settle pause after a hit gives the new window time to draw.
    constexpr int k_looks = 60;
    for (int look = 0; look < k_looks; ++look) {
      d->pause(timing_ms("gpt_start_poll"));
      if (codex_window_open()) {
        d->pause(timing_ms("gpt_start_settle"));
        return true;
      }
    }
    return std::unexpected(std::string(k_codex_did_not_open));
  });
}

std::expected<bool, std::string> reopen_codex_accessible() {
  return reopen_flight().run([]() -> std::expected<bool, std::string> {
    auto d = platform::desktop();
    const auto plan = codex_reopen_plan(d->processes());
    // False here means nothing was restarted: the app isn't running or already has the switch.
    if (plan.outcome != "closed") return false;
    for (auto pid : plan.stop) (void)d->stop_process(pid);
    constexpr int k_looks = 20;
    // Waits for the old windows to go, since start_codex_app would take a remaining one as already
    // open and start nothing. It ends early once they are gone and gives up after 20 looks.
    for (int look = 0; look < k_looks && codex_window_open(); ++look) d->pause(timing_ms("gpt_close_poll"));
    return start_codex_app();
  });
}

std::expected<bool, std::string> switch_to_codex_mode() {
  auto job = open_gpt_window_job();
  if (!job) return std::unexpected(job.error());
  auto elements = list_gpt_elements(job->automation, job->window);
  if (!elements) return std::unexpected(elements.error());
  constexpr std::string_view k_switch = "Switch mode, current mode:";
  ElementRef control;
  for (const auto& e : *elements) {
    if (name_of(e).starts_with(k_switch)) {
      control = e;
      break;
    }
  }
  if (!control) return false;
  // A control named "Switch mode, current mode: Codex" shows the mode is already right, so nothing
  // is pressed.
  if (right_trimmed(name_of(control)).ends_with("Codex")) return false;
  // The names present before the menu opens. An older control whose name also starts with "Codex"
  // can then be told from the menu item that appears.
  std::set<std::string> before;
  for (const auto& e : *elements) before.insert(name_of(e));
  if (!press_element(control)) return false;
  auto& d = *job->automation.desktop;
  constexpr int k_lists = 10;
  // The menu takes time to appear, so the window is listed again after each pause, at most ten
  // times. The first new name starting with "Codex" is pressed, and the result says whether that
  // press worked.
  for (int list = 0; list < k_lists; ++list) {
    d.pause(timing_ms("gpt_mode_poll"));
    auto shown = list_gpt_elements(job->automation, job->window);
    if (!shown) return std::unexpected(shown.error());
    for (const auto& e : *shown) {
      const std::string name = name_of(e);
      if (name.size() < 5 || !name.starts_with("Codex") || before.contains(name)) continue;
      const bool pressed = press_element(e);
      d.pause(timing_ms("gpt_mode_settle"));
      return pressed;
    }
  }
  return false;
}

// True only when the viewer's close control was found and pressed; without an open viewer the
// result is false, not an error.
std::expected<bool, std::string> close_gpt_viewer() {
  auto job = open_gpt_window_job();
  if (!job) return std::unexpected(job.error());
  auto elements = list_gpt_elements(job->automation, job->window);
  if (!elements) return std::unexpected(elements.error());
  for (const auto& e : *elements) {
    if (name_of(e) != "Close viewer") continue;
    // Only the first such control, and only through Invoke.
    if (!e->invoke()) return false;
    // The job still holds the lock during this pause, so the next job finds the window after the
    // viewer has had time to close.
    job->automation.desktop->pause(timing_ms("gpt_viewer_settle"));
    return true;
  }
  return false;
}

}  // namespace tovan::gpt
