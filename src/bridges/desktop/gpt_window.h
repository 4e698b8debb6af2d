#pragma once
// The ChatGPT/Codex desktop app's window, driven through platform::desktop():
// find it, make its accessibility tree readable, bring it to the front, and
// keep the app in a state the phone can read (started with Chromium's
// accessibility switch, no picture open full-size, in Codex mode).
//
// Every job on the window's controls (the reader, the actions, the mode
// switch, closing the viewer) holds the window's lock; starting and
// reopening the app do not, so they may overlap a read. One start or reopen
// runs at a time: a caller arriving meanwhile takes its outcome.
//
// Every function blocks: run it on the blocking pool. Waits come from the
// timings table (gpt_*).
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace tovan::gpt {

inline constexpr std::string_view k_no_gpt_window = "Open ChatGPT Desktop on your PC, and keep Windows unlocked.";
inline constexpr std::string_view k_gpt_busy = "GPT Remote is busy";
inline constexpr std::string_view k_not_forward = "Unlock Windows and bring ChatGPT Desktop forward.";
inline constexpr std::string_view k_codex_did_not_open = "Codex didn't open on your PC";
inline constexpr std::string_view k_codex_not_installed =
    "The Codex app from the Microsoft Store isn't installed on this PC.";
inline constexpr std::string_view k_codex_package = "OpenAI.Codex";
inline constexpr std::string_view k_accessibility_switch = "--force-renderer-accessibility";

// One job's way into UI Automation: the desktop its calls go to.
struct UiAutomation {
  std::shared_ptr<platform::Desktop> desktop;
};
std::expected<UiAutomation, std::string> start_ui_automation();

// The lock of every job on the window's controls. Take it with
// take_gpt_remote_lock: a scoped hold that an exception releases.
std::timed_mutex& gpt_remote_lock();
using GptRemoteHold = std::unique_lock<std::timed_mutex>;
// Waits at most gpt_lock_wait for the lock, then fails with k_gpt_busy.
std::expected<GptRemoteHold, std::string> take_gpt_remote_lock();

// The start of every job on the window's controls: the lock held (waiting at
// most gpt_lock_wait), UI Automation and the window found.
struct GptWindowJob {
  GptRemoteHold hold;
  UiAutomation automation;
  platform::WindowId window = 0;
};
std::expected<GptWindowJob, std::string> open_gpt_window_job();

// A top-level window as find_gpt_window weighs it.
struct GptWindowCandidate {
  platform::WindowId window = 0;
  std::string class_name{};
  std::string title{};
  bool visible = false;
  std::optional<platform::Rect> rect{};
  std::string path{};  // the window's program file; empty when unknown
};
// The window's score, or nullopt when it is no ChatGPT/Codex window: a
// Chromium class, chatgpt.exe or codex.exe, visible, titled, with a
// rectangle. The Store app's bonus beats any size.
std::optional<int64_t> gpt_window_score(const GptWindowCandidate& candidate);
// The best of the candidates in enumeration order; a tie goes to the later one.
std::optional<platform::WindowId> best_gpt_window(const std::vector<GptWindowCandidate>& candidates);

// The full path of the window's program file, or the empty text.
std::string window_process_path(const platform::WindowInfo& window);
std::expected<platform::WindowId, std::string> find_gpt_window();
// Whether any visible window belongs to the Codex Store app.
bool codex_window_open();
// The window's elements in tree order, after waking its render widgets.
std::expected<std::vector<platform::ElementRef>, std::string> list_gpt_elements(const UiAutomation& automation,
                                                                                  platform::WindowId window);
std::expected<void, std::string> bring_gpt_forward(platform::WindowId window);
// Invoke, else Expand, else Select, else Toggle: true when one of them worked.
bool press_element(const platform::ElementRef& element);

// What the reopen job does with the running processes: "none" (no main
// process of the Store app), "flag" (one already runs with the switch) or
// "closed" (stop the pids and start the app again with it).
struct CodexReopenPlan {
  std::string outcome{};
  std::vector<platform::ProcessId> stop{};
};
CodexReopenPlan codex_reopen_plan(const std::vector<platform::Desktop::ProcessEntry>& processes);

// true: started the app and its window came up; false: a Codex window was open.
std::expected<bool, std::string> start_codex_app();
// true: stopped the app and started it again with the accessibility switch.
std::expected<bool, std::string> reopen_codex_accessible();
// true: pressed the mode switch and a new Codex entry.
std::expected<bool, std::string> switch_to_codex_mode();
// true: closed the picture viewer.
std::expected<bool, std::string> close_gpt_viewer();

}  // namespace tovan::gpt
