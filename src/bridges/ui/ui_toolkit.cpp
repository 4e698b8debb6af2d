/*
 * Wraps calls on the platform desktop into small blocking steps, handing most platform errors back
 * as text through failed(). Both clipboard writers open the clipboard, change it, then close it on
 * each path that got past the open. A paste job fills the clipboard first and then sends the
 * shortcut keys through an InputSimulator. KeptClipboardText has to be made before that fill,
 * because it reads the user's text in its constructor.
 */
#include "bridges/ui/ui_toolkit.h"

#include <fmt/format.h>

#include "core/services.h"

namespace tovan {

using platform::desktop_error_text;
using platform::Key;

namespace {

std::unexpected<std::string> failed(const platform::DesktopError& error) {
  return std::unexpected(desktop_error_text(error));
}

// Rounds out a paste whatever happened before: a clipboard left open blocks
// every other program's copy.
void close_clipboard(platform::Desktop& d) { (void)d.close_clipboard(); }

}  // namespace

void settle_ms(int64_t ms) {
  if (ms > 0) platform::desktop()->pause(ms);
}

void settle_for(std::string_view timing) { settle_ms(timing_ms(timing)); }

std::expected<std::vector<UiElement>, std::string> list_window_elements(platform::WindowId window) {
  auto elements = platform::desktop()->window_elements(window);
  if (!elements) return failed(elements.error());
  std::vector<UiElement> out;
  out.reserve(elements->size());
  for (auto& e : *elements) {
    // A null entry is left out, so there can be fewer records than entries; an unreadable type or
    // name still keeps its element.
    if (!e) continue;
    UiElement record{e, e->control_type().value_or(0), e->name().value_or("")};
    out.push_back(std::move(record));
  }
  return out;
}

std::expected<void, std::string> invoke_element(const platform::ElementRef& element) {
  if (!element) return failed({platform::k_e_pointer, "Invalid pointer"});
  if (auto done = element->invoke(); !done) return failed(done.error());
  return {};
}

void click_at(int32_t x, int32_t y) {
  auto d = platform::desktop();
  (void)d->move_mouse(x, y);
  d->pause(timing_ms("ui_click_settle"));
  (void)d->left_click();
}

void bring_to_front(platform::WindowId window) {
  auto d = platform::desktop();
  // The listing is needed only to learn whether the window is minimised. A window that isn't
  // listed is still sent to the foreground below.
  for (const auto& w : d->windows()) {
    if (w.id != window) continue;
    if (w.minimised) (void)d->restore_window(window);
    break;
  }
  (void)d->set_foreground(window);
}

std::string clipboard_error_text(ClipboardError error) {
  switch (error) {
    case ClipboardError::occupied:
      return "The native clipboard is not accessible due to being held by another party.";
    case ClipboardError::text_not_placed:
      return "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";
    case ClipboardError::not_excluded:
      return "Unknown error while interacting with the clipboard: Failed to exclude data from clipboard monitoring";
  }
  return {};
}

std::expected<void, ClipboardError> copy_text_to_clipboard(std::string_view text) {
  auto d = platform::desktop();
  constexpr int k_tries = 6;
  for (int attempt = 1;; ++attempt) {
    if (d->open_clipboard()) break;
    // Checked before the pause, so six failed tries wait five times and the last failure returns
    // at once.
    if (attempt == k_tries) return std::unexpected(ClipboardError::occupied);
    d->pause(timing_ms("ui_clipboard_retry"));
  }
  if (!d->put_clipboard_text(text)) {
    close_clipboard(*d);
    return std::unexpected(ClipboardError::text_not_placed);
  }
  // Without the format there is nothing to mark: the text stays, unmarked.
  if (d->register_history_exclusion() && !d->put_history_exclusion()) {
    close_clipboard(*d);
    return std::unexpected(ClipboardError::not_excluded);
  }
  close_clipboard(*d);
  return {};
}

std::expected<void, std::string> clipboard_error(const std::expected<void, ClipboardError>& result) {
  if (result) return {};
  return std::unexpected(fmt::format("clipboard: {}", clipboard_error_text(result.error())));
}

std::expected<void, std::string> copy_files_to_clipboard(const std::filesystem::path& path) {
  auto d = platform::desktop();
  if (auto opened = d->open_clipboard(); !opened) return failed(opened.error());
  auto put = d->put_clipboard_files({path});
  // Closed before the result is looked at, so a failed put lets go of the clipboard too.
  close_clipboard(*d);
  if (!put) return failed(put.error());
  return {};
}

// The desktop is taken once and shared, so a key's press and its release go to the same one.
InputSimulator::InputSimulator() : desktop_(platform::desktop()) {}

std::expected<void, std::string> InputSimulator::press(const Key& key) {
  if (auto done = desktop_->key_down(key); !done) return failed(done.error());
  return {};
}

std::expected<void, std::string> InputSimulator::release(const Key& key) {
  if (auto done = desktop_->key_up(key); !done) return failed(done.error());
  return {};
}

std::expected<void, std::string> InputSimulator::tap(const Key& key) {
  // A key that failed to go down is not released; the press error is the result.
  if (auto down = press(key); !down) return down;
  return release(key);
}

std::expected<void, std::string> paste_over_and_enter(InputSimulator& input) {
  const auto control = Key::named("Control");
  if (auto down = input.press(control); !down) return down;
  auto pasted = input.tap(Key::of(U'a'));
  // V is sent only after A worked: without the selection, the paste would add to the field's text
  // instead of replacing it.
  if (pasted) pasted = input.tap(Key::of(U'v'));
  if (!pasted) {
    (void)input.release(control);
    // Reports the tap that failed; the outcome of letting Control go is dropped.
    return pasted;
  }
  // Control must be up before Enter, or the program would receive Control+Enter.
  if (auto up = input.release(control); !up) return up;
  input.desktop().pause(timing_ms("ui_paste_settle"));
  return input.tap(Key::named("Enter"));
}

}  // namespace tovan

namespace tovan {

KeptClipboardText::KeptClipboardText() {
  auto d = platform::desktop();
  if (!d->open_clipboard()) return;
  // The outer check tells whether the read worked, the inner one whether there was any text.
  if (auto text = d->clipboard_text(); text && *text) kept_ = std::move(**text);
  // Closed right away rather than held for the object's life, so the paste that follows can open
  // the clipboard itself.
  close_clipboard(*d);
}

KeptClipboardText::~KeptClipboardText() { put_back(); }

// Goes through copy_text_to_clipboard, so the old text gets the same retries and history mark as a
// new copy, and replaces whatever was copied in between.
void KeptClipboardText::put_back() {
  if (!kept_) return;
  (void)copy_text_to_clipboard(*kept_);
  kept_.reset();
}

}  // namespace tovan
