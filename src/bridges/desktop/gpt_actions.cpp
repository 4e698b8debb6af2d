/*
 * Carries out one phone action on one control of the GPT window. gpt_act opens a window job, lists
 * the controls afresh, finds the one whose runtime id the action carries, and compares its role
 * and text with what the phone was shown before it clicks, scrolls or types. Typing prefers
 * setting the box's value directly and falls back to the keyboard and clipboard when that isn't
 * possible or doesn't show in the box. The job keeps the window's lock until gpt_act returns, so
 * the helpers here take no lock of their own.
 */
#include "bridges/desktop/gpt_actions.h"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "bridges/desktop/gpt_screen.h"
#include "core/log.h"
#include "core/services.h"
#include "core/utf8.h"

namespace tovan::gpt {

using nlohmann::json;
using platform::desktop_error_text;
using platform::ElementRef;
using platform::Key;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> fail(const platform::DesktopError& error) {
  return std::unexpected(desktop_error_text(error));
}

// The first 24 characters of the message trimmed: what the box must show.
std::string draft_prefix(std::string_view message) {
  const std::string trimmed = trim_white(message);
  size_t at = 0;
  // utf8_next moves `at` past one whole character, so the cut can't split a multi-byte one: a
  // message of 30 two-byte letters gives a prefix of 48 bytes.
  for (int count = 0; at < trimmed.size() && count < 24; ++count) (void)utf8_next(trimmed, at);
  return trimmed.substr(0, at);
}

std::string lower_ascii(std::string text) {
  // std::tolower is undefined for negative values, hence the cast: bytes above 127 may be negative
  // as plain char.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A missing key gives a shared null instead of an error, so callers can test or compare the result
// directly. The reference points into j and is good only while j lives.
const json& field(const json& j, const char* key) {
  static const json null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}

std::expected<void, std::string> click(const ElementRef& e, platform::WindowId window) {
  // The first pattern offered is the only one tried.
  if (e->offers("invoke").value_or(false)) {
    if (auto done = e->invoke(); !done) return fail(done.error());
    return {};
  }
  if (e->offers("selection_item").value_or(false)) {
    if (auto done = e->select(); !done) return fail(done.error());
    return {};
  }
  if (e->offers("toggle").value_or(false)) {
    if (auto done = e->toggle(); !done) return fail(done.error());
    return {};
  }
  // A mouse click lands on whatever window is at that point, so this one must be in front first.
  // The rectangle is read afterwards because restoring a minimised window moves its controls.
  if (auto front = bring_gpt_forward(window); !front) return front;
  auto rect = e->rect();
  if (!rect) return fail(rect.error());
  click_at((rect->left + rect->right) / 2, (rect->top + rect->bottom) / 2);
  return {};
}

std::expected<void, std::string> scroll(const ElementRef& e, bool up) {
  using platform::ScrollAmount;
  if (auto done = e->scroll(ScrollAmount::none, up ? ScrollAmount::large_decrement : ScrollAmount::large_increment);
      !done)
    return fail(done.error());
  return {};
}

// The user's clipboard text, kept while the job borrows the clipboard and put
// back on every way out.
class BorrowedClipboard {
 public:
  explicit BorrowedClipboard(platform::Desktop& d) {
    // When the clipboard can't be read or holds no text, kept_ stays empty and give_back leaves
    // the clipboard alone.
    if (auto text = d.clipboard_text(); text && *text) kept_ = std::move(**text);
  }
  ~BorrowedClipboard() { give_back(); }
  BorrowedClipboard(const BorrowedClipboard&) = delete;
  BorrowedClipboard& operator=(const BorrowedClipboard&) = delete;
  // Runs from the destructor too, where an escaping exception would end the program, so failures
  // are swallowed. Clearing kept_ makes a second call do nothing, so an early call and the
  // destructor together restore once.
  void give_back() noexcept {
    if (!kept_) return;
    try {
      (void)copy_text_to_clipboard(*kept_);
    } catch (...) {
    }
    kept_.reset();
  }

 private:
  std::optional<std::string> kept_;
};

// Pastes the files one by one, then the text, then lets paste_message press Enter if the action is
// "send".
std::expected<void, std::string> type_by_keyboard(const UiAutomation& automation, platform::WindowId window,
                                                  const ElementRef& box, std::string_view action,
                                                  const std::string& input, const std::vector<std::string>& files) {
  auto& d = *automation.desktop;
  if (auto front = bring_gpt_forward(window); !front) return front;
  if (auto focused = box->set_focus(); !focused) return fail(focused.error());
  d.pause(timing_ms("gpt_focus_settle"));
  auto focus = d.focused_element();
  if (!focus) return fail(focus.error());
  // Keys go to whatever has the focus, so a successful set_focus isn't enough: the focused element
  // must be this box. A comparison that fails counts as a different element.
  if (!*focus || !d.same_element(*focus, box).value_or(false)) return fail(k_focus_failed);
  InputSimulator keys;
  // Created only after the focus checks, so a failure there leaves the clipboard untouched. From
  // here on, each return restores it.
  BorrowedClipboard clipboard(d);
  const auto control = Key::named("Control");
  for (const auto& path : files) {
    constexpr int k_tries = 10;
    std::string last_error;
    bool copied = false;
    // Another program can hold the clipboard open for a moment, so a failed copy is tried again
    // after a pause, ten tries in all.
    for (int attempt = 0; attempt < k_tries; ++attempt) {
      auto done = copy_files_to_clipboard(std::filesystem::path(path));
      if (done) {
        copied = true;
        break;
      }
      last_error = done.error();
      d.pause(timing_ms("gpt_picture_retry"));
    }
    if (!copied) {
      // A picture that couldn't be copied is logged and skipped; the remaining pictures and the
      // text still go in.
      file_log("err", fmt::format("Couldn't put the picture {} on the clipboard for Codex: {}", path, last_error));
      continue;
    }
    (void)keys.press(control);
    (void)keys.tap(Key::of(U'v'));
    (void)keys.release(control);
    // The app reads the clipboard some time after the keys arrive, so the next copy has to wait or
    // it would replace this picture before it is pasted.
    d.pause(timing_ms("gpt_picture_paste_settle"));
  }
  if (auto copied = clipboard_error(copy_text_to_clipboard(input)); !copied) return copied;
  auto pasted = paste_message(keys, action, box, input);
  // Giving the old text back too early could make the app paste that instead of the message.
  d.pause(timing_ms("gpt_clipboard_restore_settle"));
  clipboard.give_back();
  return pasted;
}

std::expected<void, std::string> type_message(const UiAutomation& automation, platform::WindowId window,
                                              const ElementRef& box, const json& action) {
  const auto& input_field = field(action, "input");
  if (!input_field.is_string()) return fail(k_missing_message);
  const std::string input = input_field.get<std::string>();
  // Trimming only serves the blank check; the message itself is typed with its outer spaces and
  // line breaks.
  if (trim_white(input).empty() || input.size() > k_message_limit) return fail(k_message_size);
  // A draft already in the box stops the action, as setting the value would overwrite it and
  // pasting would mix the two texts.
  if (!trim_white(edit_box_text(box)).empty()) return fail(k_draft_present);
  std::vector<std::string> files;
  if (const auto& list = field(action, "files"); list.is_array())
    for (const auto& f : list)
      if (f.is_string()) files.push_back(f.get<std::string>());
  // gpt_act calls this only for "type" or "send", so the field is known to be a string.
  const std::string what = field(action, "action").get<std::string>();
  auto& d = *automation.desktop;
  // Files need the clipboard, so they rule this route out. An unreadable read-only state doesn't
  // equal false and also leads to the keyboard.
  if (files.empty() && box->offers("value").value_or(false) && box->value_read_only() == false) {
    if (box->set_value(input)) {
      d.pause(timing_ms("gpt_value_settle"));
      // A control may accept a value without showing it, so the box is read back before the text
      // counts as typed.
      if (edit_box_text(box).find(draft_prefix(input)) != std::string::npos) {
        if (what == "type") return {};
        // The box's own Invoke is only looked for, never used.
        if (auto button = find_send_button(automation, window); button && box->offers("invoke").value_or(false))
          if (button->invoke()) return {};
      }
      (void)box->set_value("");
      // Reached when the text didn't show or couldn't be sent. The box was just emptied, else the
      // paste below could put the message in twice.
      d.pause(timing_ms("gpt_value_clear_settle"));
    }
  }
  return type_by_keyboard(automation, window, box, what, input, files);
}

}  // namespace

// Takes its own fresh listing, since the button may only become enabled once the box holds text. A
// failed listing gives null, just like no match, and type_message then uses the keyboard.
ElementRef find_send_button(const UiAutomation& automation, platform::WindowId window) {
  auto elements = list_gpt_elements(automation, window);
  if (!elements) return nullptr;
  for (const auto& e : *elements) {
    auto name = e->name();
    if (!name) continue;
    const std::string n = lower_ascii(trim_white(*name));
    if (n != "send" && n != "send message" && n != "send prompt" && n != "submit") continue;
    if (e->control_type().value_or(0) != platform::k_type_button) continue;
    // A disabled match is passed over and the search goes on to later controls.
    if (e->enabled().value_or(false)) return e;
  }
  return nullptr;
}

std::expected<void, std::string> paste_message(InputSimulator& input, std::string_view action, const ElementRef& box,
                                               std::string_view message) {
  const auto control = Key::named("Control");
  if (auto down = input.press(control); !down) return down;
  auto pasted = input.tap(Key::of(U'v'));
  // Control is released before the paste result is looked at; returning first would leave the key
  // held down.
  auto up = input.release(control);
  if (!pasted) return pasted;
  if (!up) return up;
  input.desktop().pause(timing_ms("gpt_paste_settle"));
  if (action == "send") {
    // Enter is pressed only if the box shows the start of the message. Otherwise the text stays
    // where it is and the caller gets an error.
    if (edit_box_text(box).find(draft_prefix(message)) == std::string::npos) return fail(k_draft_unverified);
    if (auto enter = input.tap(Key::named("Enter")); !enter) return enter;
  }
  return {};
}

std::expected<json, std::string> gpt_act(const json& action) {
  auto job = open_gpt_window_job();
  if (!job) return std::unexpected(job.error());
  const UiAutomation& automation = job->automation;
  const auto window = job->window;
  // The handle is compared as text, in the form window_text gave the phone. An action made for a
  // window since replaced stops here.
  if (const auto& w = field(action, "window"); !w.is_string() || w.get<std::string>() != window_text(window))
    return fail(k_window_changed);
  auto elements = list_gpt_elements(automation, window);
  if (!elements) return std::unexpected(elements.error());
  const auto& id = field(action, "id");
  if (!id.is_string()) return fail(k_missing_control);
  size_t position = 0;
  ElementRef element;
  for (; position < elements->size(); ++position) {
    // An id that can't be read is nullopt and equals no string, so such elements are passed over.
    if (runtime_id_text((*elements)[position]) == id.get<std::string>()) {
      element = (*elements)[position];
      break;
    }
  }
  if (!element) return fail(k_screen_changed);
  // Builds the node by the same rules as the screen, so a control the phone would not be shown now
  // can't be operated either.
  auto node = screen_node(element, position);
  if (!node) return fail(k_not_visible);
  // An action without "role" or "text" yields null, which differs from the node's string and fails
  // here as well.
  if (field(action, "role") != (*node)["role"] || field(action, "text") != (*node)["text"]) return fail(k_screen_changed);
  if ((*node)["enabled"] != true) return fail(k_disabled);
  const auto& what = field(action, "action");
  const std::string role = (*node)["role"].get<std::string>();
  std::expected<void, std::string> done;
  if (what == "click" && role == "button") {
    done = click(element, window);
  } else if ((what == "up" || what == "down") && role == "scroll") {
    done = scroll(element, what == "up");
  } else if ((what == "type" || what == "send") && role == "edit") {
    done = type_message(automation, window, element, action);
  } else {
    // Action and role must fit together: "click" on an "edit" or "up" on a "button" ends here with
    // nothing pressed.
    return fail(k_unsupported);
  }
  if (!done) return std::unexpected(done.error());
  return json{{"ok", true}};
}

}  // namespace tovan::gpt
