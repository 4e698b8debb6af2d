/*
 * Supplies the Desktop object through which the program asks for other programs' windows, input
 * and clipboard, for a system where these can't be reached. The base classes' default methods and
 * the private subclass answer such requests with the same not-supported error, or with an empty
 * result; only the pause and the clock do real work. desktop() returns one shared instance, or in
 * test builds the replacement if one is set.
 */
#include "platform/desktop.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace tovan::platform {

std::string desktop_error_text(const DesktopError& error) {
  // The code is padded to eight hex digits: 5 with no message gives "0x00000005", and with the
  // message "denied" it gives "denied (0x00000005)".
  if (error.message.empty()) return fmt::format("0x{:08X}", error.code);
  return fmt::format("{} (0x{:08X})", error.message, error.code);
}

namespace {

std::unexpected<DesktopError> not_supported() {
  // A bare unexpected converts to a DesktopResult of whatever value type, so this one helper
  // serves all the defaults below.
  return std::unexpected(DesktopError{k_e_not_supported, std::string(k_no_desktop_text)});
}

}  // namespace

// These are defaults for implementations that don't override them: a call left out reports an
// error instead of a made-up value such as false.
DesktopResult<bool> DesktopElement::offscreen() { return not_supported(); }
DesktopResult<bool> DesktopElement::password() { return not_supported(); }
DesktopResult<std::vector<int32_t>> DesktopElement::runtime_id() { return not_supported(); }
DesktopResult<void> DesktopElement::set_focus() { return not_supported(); }
DesktopResult<bool> DesktopElement::offers(std::string_view) { return not_supported(); }
DesktopResult<void> DesktopElement::expand() { return not_supported(); }
DesktopResult<void> DesktopElement::collapse() { return not_supported(); }
DesktopResult<double> DesktopElement::range_value() { return not_supported(); }
DesktopResult<void> DesktopElement::select() { return not_supported(); }
DesktopResult<void> DesktopElement::toggle() { return not_supported(); }

DesktopResult<std::string> Desktop::window_class(WindowId) { return not_supported(); }
DesktopResult<std::vector<WindowId>> Desktop::child_windows(WindowId) { return not_supported(); }
DesktopResult<void> Desktop::wake_accessibility(WindowId) { return not_supported(); }
DesktopResult<bool> Desktop::same_element(const ElementRef&, const ElementRef&) { return not_supported(); }
// The return type has no room for an error, so callers can't tell "not supported" from "no
// processes".
std::vector<Desktop::ProcessEntry> Desktop::processes() { return {}; }
DesktopResult<void> Desktop::stop_process(ProcessId) { return not_supported(); }
DesktopResult<void> Desktop::start_store_app(std::string_view, std::string_view) { return not_supported(); }

namespace {

// This system offers no way into other programs' windows: nothing to list,
// nothing to start, and every input or clipboard call refused.
class ReleaseDesktop final : public Desktop {
 public:
  bool drives_windows() const override { return false; }
  std::vector<WindowInfo> windows() override { return {}; }
  DesktopResult<std::string> process_image(ProcessId) override { return unavailable(); }
  DesktopResult<void> restore_window(WindowId) override { return unavailable(); }
  DesktopResult<void> set_foreground(WindowId) override { return unavailable(); }
  std::optional<WindowId> foreground_window() override { return std::nullopt; }

  DesktopResult<std::vector<ElementRef>> window_elements(WindowId) override { return unavailable(); }
  DesktopResult<ElementRef> focused_element() override { return unavailable(); }

  DesktopResult<void> key_down(const Key&) override { return unavailable(); }
  DesktopResult<void> key_up(const Key&) override { return unavailable(); }
  DesktopResult<void> move_mouse(int32_t, int32_t) override { return unavailable(); }
  DesktopResult<void> left_click() override { return unavailable(); }
  DesktopResult<void> wheel(int32_t) override { return unavailable(); }

  DesktopResult<void> open_clipboard() override { return unavailable(); }
  DesktopResult<void> close_clipboard() override { return unavailable(); }
  DesktopResult<void> put_clipboard_text(std::string_view) override { return unavailable(); }
  DesktopResult<void> register_history_exclusion() override { return unavailable(); }
  DesktopResult<void> put_history_exclusion() override { return unavailable(); }
  DesktopResult<void> put_clipboard_files(const std::vector<std::filesystem::path>&) override {
    return unavailable();
  }
  DesktopResult<std::optional<std::string>> clipboard_text() override { return unavailable(); }

  // This succeeds where its neighbours fail, so a caller that checks only for an error carries on
  // with the value.
  DesktopResult<std::string> store_app_id(std::string_view, int64_t) override { return std::string(); }
  // Overrides the form with one argument. The form with two keeps the base's refusal and is
  // reached through a Desktop reference or pointer, as this declaration hides it in the subclass.
  DesktopResult<void> start_store_app(std::string_view) override { return unavailable(); }
  bool program_file_exists(const std::filesystem::path&) override { return false; }
  DesktopResult<void> start_program(const std::filesystem::path&) override { return unavailable(); }

  void pause(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  int64_t now() override {
    // Milliseconds of the steady clock, which doesn't jump when the system time is set. Only
    // differences between two calls mean something; the value is no time of day.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  static std::unexpected<DesktopError> unavailable() {
    return std::unexpected(DesktopError{k_e_not_supported, std::string(k_no_desktop_text)});
  }
};

std::shared_ptr<Desktop> release_desktop() {
  // Made on the first call, which is thread-safe, and then shared by all callers; the class holds
  // no state that they could disturb.
  static const auto one = std::make_shared<ReleaseDesktop>();
  return one;
}

#ifdef TOVAN_TEST_HOOKS
std::mutex g_replacement_mutex;
std::shared_ptr<Desktop> g_replacement;
#endif

}  // namespace

std::shared_ptr<Desktop> desktop() {
#ifdef TOVAN_TEST_HOOKS
  {
    std::lock_guard lock(g_replacement_mutex);
    // The caller gets its own reference, so a replacement stays alive for it even when another one
    // is set meanwhile.
    if (g_replacement) return g_replacement;
  }
#endif
  return release_desktop();
}

#ifdef TOVAN_TEST_HOOKS
void set_desktop_for_tests(std::shared_ptr<Desktop> replacement) {
  std::lock_guard lock(g_replacement_mutex);
  // Null brings the release desktop back. A previous replacement with no other owner is destroyed
  // here with the mutex held, so its destructor must not call desktop().
  g_replacement = std::move(replacement);
}
#endif

}  // namespace tovan::platform
