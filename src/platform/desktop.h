#pragma once
// Other programs' windows, driven the way a user would: the top-level windows
// and their processes, UI Automation elements and their patterns, the keyboard
// and mouse, the clipboard and an app launcher. Drivers of other programs
// (src/bridges) reach the desktop only through this interface.
//
// Backends:
//   - the release backend of this system: there is no desktop of other
//     programs to drive here. It shows no window, no Store app and no program
//     file; input and clipboard calls fail with k_no_desktop_text.
//   - the simulated desktop (simulated_desktop.h, test builds only): a scene of
//     windows and element trees with scripted reactions, failure injection, an
//     input log and a virtual clock, so drivers run their real logic in tests.
// A Windows backend would sit beside these, one call of the system's API per
// method (COM set-up, the clipboard's anonymous-token close and the DROPFILES
// block are its business, not the callers').
//
// Failures are DesktopError values: the system's error code (an HRESULT) and
// its message; desktop_error_text makes the one text callers show.
//
// Drivers pause and measure deadlines only through pause() and now(): the
// simulated desktop runs them on its own clock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::platform {

struct DesktopError {
  uint32_t code = 0;     // HRESULT
  std::string message;   // the system's text for it; may be empty
  bool operator==(const DesktopError&) const = default;
};

template <class T>
using DesktopResult = std::expected<T, DesktopError>;

// "message (0x80070005)", or the bare "0x80070005" when there is no message.
std::string desktop_error_text(const DesktopError& error);

// Codes the drivers and backends use by name.
inline constexpr uint32_t k_e_fail = 0x80004005;
inline constexpr uint32_t k_e_no_interface = 0x80004002;  // the element lacks the pattern
inline constexpr uint32_t k_e_pointer = 0x80004003;
inline constexpr uint32_t k_e_access_denied = 0x80070005;
inline constexpr uint32_t k_e_timeout = 0x800705B4;
inline constexpr uint32_t k_e_element_gone = 0x80040201;  // UIA_E_ELEMENTNOTAVAILABLE
inline constexpr uint32_t k_e_not_supported = 0x80070032;

// What the release backend of this system answers to input and clipboard calls.
inline constexpr std::string_view k_no_desktop_text = "Driving other programs' windows isn't available on this system.";

// The standard UI Automation numbers.
inline constexpr int32_t k_type_button = 50000;
inline constexpr int32_t k_type_edit = 50004;
inline constexpr int32_t k_type_list_item = 50007;
inline constexpr int32_t k_type_menu_item = 50011;
inline constexpr int32_t k_type_document = 50030;

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

using WindowId = uint64_t;   // a top-level window handle; 0 is none
using ProcessId = uint32_t;

// One top-level window as the enumeration saw it.
struct WindowInfo {
  WindowId id = 0;
  std::string title;
  bool visible = false;
  bool minimised = false;
  std::optional<Rect> rect;  // nullopt when it could not be read
  ProcessId pid = 0;
};

enum class ScrollAmount { large_decrement, small_decrement, none, large_increment, small_increment };

// One UI Automation element, a counted reference: it lives as long as a
// caller keeps it, also after the listing that gave it. Properties are read
// at the moment of the call. An element that left its window's tree fails
// every call with k_e_element_gone. A pattern the element lacks fails with
// k_e_no_interface.
class DesktopElement {
 public:
  virtual ~DesktopElement() = default;

  virtual DesktopResult<int32_t> control_type() = 0;
  virtual DesktopResult<std::string> name() = 0;
  virtual DesktopResult<std::string> automation_id() = 0;
  virtual DesktopResult<std::string> localized_type() = 0;  // "button", "dialog", ...
  virtual DesktopResult<Rect> rect() = 0;                   // current bounding rectangle
  virtual DesktopResult<bool> enabled() = 0;

  // Invoke pattern: returns when the press is delivered, not when the
  // program has reacted.
  virtual DesktopResult<void> invoke() = 0;
  // Value pattern.
  virtual DesktopResult<std::string> value() = 0;
  virtual DesktopResult<bool> value_read_only() = 0;
  virtual DesktopResult<void> set_value(std::string_view text) = 0;
  // Text pattern: the document range's whole text.
  virtual DesktopResult<std::string> document_text() = 0;
  // ScrollItem pattern.
  virtual DesktopResult<void> scroll_into_view() = 0;
  // Scroll pattern; percentages -1 leave that direction alone.
  virtual DesktopResult<bool> vertically_scrollable() = 0;
  virtual DesktopResult<double> vertical_scroll_percent() = 0;
  virtual DesktopResult<void> set_scroll_percent(double horizontal, double vertical) = 0;
  virtual DesktopResult<void> scroll(ScrollAmount horizontal, ScrollAmount vertical) = 0;

  // ---- more of an element, for the ChatGPT window's reader and actions ----
  // A backend without them answers k_e_not_supported.
  virtual DesktopResult<bool> offscreen();                   // IsOffscreen
  virtual DesktopResult<bool> password();                    // IsPassword
  virtual DesktopResult<std::vector<int32_t>> runtime_id();  // GetRuntimeId
  virtual DesktopResult<void> set_focus();                   // SetFocus
  // Whether the element offers the pattern ("invoke", "value", "text",
  // "scroll", "scroll_item", "expand_collapse", "selection_item", "toggle",
  // "range_value"),
  // without using it.
  virtual DesktopResult<bool> offers(std::string_view pattern);
  virtual DesktopResult<void> expand();   // ExpandCollapse pattern
  virtual DesktopResult<void> collapse(); // ExpandCollapse pattern
  // RangeValue pattern: the current value.
  virtual DesktopResult<double> range_value();
  virtual DesktopResult<void> select();   // SelectionItem pattern
  virtual DesktopResult<void> toggle();   // Toggle pattern
};

using ElementRef = std::shared_ptr<DesktopElement>;

// A key by name ("Control", "Alt", "Shift", "Escape", "Enter", "Backspace",
// "Tab", "Delete", "Down", "Up", ...) or by the character it types.
struct Key {
  std::string name;  // empty for a character key
  char32_t character = 0;

  static Key named(std::string_view n) { return Key{std::string(n), 0}; }
  static Key of(char32_t c) { return Key{{}, c}; }
  bool operator==(const Key&) const = default;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Whether other programs' windows can be driven at all: false for the
  // release backend here, true for a scripted desktop. Offers that only work
  // by driving a window (Claude Desktop, Cursor's Agents window) are left out
  // of the lists when it says no.
  virtual bool drives_windows() const = 0;

  // ---- windows and processes ----
  // The top-level windows in Z order, the topmost first. A failed
  // enumeration gives what was collected before it failed.
  virtual std::vector<WindowInfo> windows() = 0;
  // The full image path of a process ("C:\...\claude.exe"); an error when the
  // process cannot be opened.
  virtual DesktopResult<std::string> process_image(ProcessId pid) = 0;
  virtual DesktopResult<void> restore_window(WindowId window) = 0;
  virtual DesktopResult<void> set_foreground(WindowId window) = 0;
  virtual std::optional<WindowId> foreground_window() = 0;

  // ---- UI Automation ----
  // Every descendant of the window's element, in tree order.
  virtual DesktopResult<std::vector<ElementRef>> window_elements(WindowId window) = 0;
  // The element with the keyboard focus anywhere on the desktop; nullptr
  // when there is none.
  virtual DesktopResult<ElementRef> focused_element() = 0;

  // ---- keyboard and mouse ----
  virtual DesktopResult<void> key_down(const Key& key) = 0;
  virtual DesktopResult<void> key_up(const Key& key) = 0;
  virtual DesktopResult<void> move_mouse(int32_t x, int32_t y) = 0;
  // Left button down and up in one input call, where the cursor is.
  virtual DesktopResult<void> left_click() = 0;
  // One wheel input of notches × 120 where the cursor is; positive turns it away
  // from the user.
  virtual DesktopResult<void> wheel(int32_t notches) = 0;

  // ---- clipboard (open, change, close, as the system wants it) ----
  // Fails while another program holds it.
  virtual DesktopResult<void> open_clipboard() = 0;
  virtual DesktopResult<void> close_clipboard() = 0;
  // Empties the clipboard and puts the text as Unicode text.
  virtual DesktopResult<void> put_clipboard_text(std::string_view text) = 0;
  // The format that keeps a text out of clipboard history and the cloud clipboard.
  virtual DesktopResult<void> register_history_exclusion() = 0;
  virtual DesktopResult<void> put_history_exclusion() = 0;
  // Empties the clipboard and puts a file-drop list.
  virtual DesktopResult<void> put_clipboard_files(const std::vector<std::filesystem::path>& files) = 0;
  // The Unicode text on the clipboard; nullopt when it holds none.
  virtual DesktopResult<std::optional<std::string>> clipboard_text() = 0;

  // ---- app launcher ----
  // The id of an installed Store app whose package matches the pattern
  // ("*Claude*"), family name "!" first application id; empty when none. A
  // query that runs past the limit fails with k_e_timeout.
  virtual DesktopResult<std::string> store_app_id(std::string_view pattern, int64_t limit_ms) = 0;
  virtual DesktopResult<void> start_store_app(std::string_view app_id) = 0;
  virtual bool program_file_exists(const std::filesystem::path& path) = 0;
  // Starts a program file with no arguments and does not wait for it.
  virtual DesktopResult<void> start_program(const std::filesystem::path& path) = 0;

  // ---- time ----
  virtual void pause(int64_t ms) = 0;
  // A monotonic time in milliseconds, for deadlines.
  virtual int64_t now() = 0;

  // ---- more of windows, processes and the launcher, for the ChatGPT window ----
  // A backend without them answers k_e_not_supported (processes(): none).
  // The class name of a top-level or child window ("Chrome_WidgetWin_1").
  virtual DesktopResult<std::string> window_class(WindowId window);
  // The window's child windows (EnumChildWindows), in the system's order.
  virtual DesktopResult<std::vector<WindowId>> child_windows(WindowId window);
  // Asks for a child window's accessible object and lets it go at once
  // (AccessibleObjectFromWindow with OBJID_CLIENT): Chromium builds its
  // accessibility tree only once something asked for it.
  virtual DesktopResult<void> wake_accessibility(WindowId child);
  // Whether two elements are the same element (CompareElements).
  virtual DesktopResult<bool> same_element(const ElementRef& a, const ElementRef& b);
  struct ProcessEntry {
    ProcessId pid = 0;
    std::string name;          // "ChatGPT.exe"
    std::string image;         // full path; empty when it can't be read
    std::string command_line;  // empty when it can't be read
  };
  // The running processes.
  virtual std::vector<ProcessEntry> processes();
  // Ends a process at once (forced).
  virtual DesktopResult<void> stop_process(ProcessId pid);
  // Starts a Store app by its id with an argument text (ActivateApplication).
  virtual DesktopResult<void> start_store_app(std::string_view app_id, std::string_view arguments);
};

// The desktop drivers use: the simulated desktop set for tests, or the
// release backend.
std::shared_ptr<Desktop> desktop();

#ifdef TOVAN_TEST_HOOKS
// Replaces the desktop for this process (nullptr: the release backend again).
void set_desktop_for_tests(std::shared_ptr<Desktop> replacement);
#endif

}  // namespace tovan::platform
