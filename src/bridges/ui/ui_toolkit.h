#pragma once
// The small set of moves that drivers of other programs' windows share: read
// a window's elements, press a button, click, raise a window, put text or a
// file on the clipboard and type the keys that paste it. Everything goes
// through platform::desktop() (platform/desktop.h), so tests run the same code
// on the simulated desktop.
//
// Every function blocks (listings, pauses, clipboard retries): call them on
// the blocking pool. They keep no state and take no lock; callers that type
// into a window serialise their jobs themselves, since the clipboard and the
// keyboard belong to the whole desktop. Nothing here logs typed text, keys or
// clipboard content. Pauses come from the timings table:
//   ui_click_settle      between moving the cursor and clicking
//   ui_clipboard_retry   between tries to open a busy clipboard
//   ui_paste_settle      between pasting and Enter in paste_over_and_enter
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace tovan {

// One element of a window's tree as a listing saw it. The element lives as
// long as the record; read its rectangle, state and patterns when you use it,
// since windows change between the listing and the click.
struct UiElement {
  platform::ElementRef element;
  int32_t control_type = 0;  // 0 when it could not be read
  std::string name;          // empty when it could not be read
};

// Waits `ms` milliseconds on the desktop's clock (no wait for 0 or less).
void settle_ms(int64_t ms);
// Waits the named entry of the timings table.
void settle_for(std::string_view timing);

// Every element under the window, in tree order. A failure is its error
// text, never an empty list.
std::expected<std::vector<UiElement>, std::string> list_window_elements(platform::WindowId window);

// Presses through the Invoke pattern; does not wait for the program to react.
std::expected<void, std::string> invoke_element(const platform::ElementRef& element);

// Puts the cursor at the screen point, waits, then clicks the left button
// there. The button goes down and up even when the move failed.
void click_at(int32_t x, int32_t y);

// Restores a minimised window, then makes it the foreground window. Callers
// check the outcome through UI Automation.
void bring_to_front(platform::WindowId window);

enum class ClipboardError { occupied, text_not_placed, not_excluded };
std::string clipboard_error_text(ClipboardError error);

// Puts the text on the clipboard, marked to stay out of clipboard history.
// A busy clipboard is tried 6 times.
std::expected<void, ClipboardError> copy_text_to_clipboard(std::string_view text);
// The result with the failure made into "clipboard: {}".
std::expected<void, std::string> clipboard_error(const std::expected<void, ClipboardError>& result);

// Puts one file on the clipboard as a file-drop list, so pasting attaches it.
// One try: callers retry.
std::expected<void, std::string> copy_files_to_clipboard(const std::filesystem::path& path);

// The keyboard for one job: presses, releases or taps keys by name or
// character. Failures are texts of its own.
class InputSimulator {
 public:
  InputSimulator();
  std::expected<void, std::string> press(const platform::Key& key);
  std::expected<void, std::string> release(const platform::Key& key);
  std::expected<void, std::string> tap(const platform::Key& key);
  // The desktop the keys go to, for the job's pauses.
  platform::Desktop& desktop() const { return *desktop_; }

 private:
  std::shared_ptr<platform::Desktop> desktop_;
};

// Control+A, Control+V, Enter into the focused field. Stops at the first
// failing step with its error; Control is let go when a step after pressing
// it fails, or the user's next keys would turn into shortcuts.
std::expected<void, std::string> paste_over_and_enter(InputSimulator& input);

}  // namespace tovan

namespace tovan {

// The user's clipboard text, kept when the object is made and put back when
// it goes (or at put_back), so every way out of a paste hands it back. A
// clipboard that can't be read, or holds no text, keeps nothing.
class KeptClipboardText {
 public:
  KeptClipboardText();
  ~KeptClipboardText();
  KeptClipboardText(const KeptClipboardText&) = delete;
  KeptClipboardText& operator=(const KeptClipboardText&) = delete;
  // Puts the text back now (a failure is passed over); later calls do nothing.
  void put_back();

 private:
  std::optional<std::string> kept_;
};

}  // namespace tovan
