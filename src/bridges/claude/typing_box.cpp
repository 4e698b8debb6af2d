/*
 * Finds Claude Desktop's prompt box, buttons, dialogs and chat title among the window's
 * user-interface elements and acts on them. Most calls list the elements, pick one by type or
 * name, and read or change it. Questions turn a failed listing into a neutral answer, while
 * setting text and pressing a button hand back an error text. Pasting goes through the input
 * simulator instead, and the box text is folded before it is compared with what was typed.
 */
#include "bridges/claude/typing_box.h"

#include <fmt/format.h>

#include "bridges/claude/claude_desktop_app.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"

namespace tovan {

namespace {

bool is_typing_box(const UiElement& e) {
  return e.control_type == platform::k_type_edit && e.name == claude_desktop::k_prompt_name;
}

// Only the first box counts, also when a later one would serve better.
std::optional<UiElement> find_typing_box(const std::vector<UiElement>& elements) {
  for (const auto& e : elements)
    if (is_typing_box(e)) return e;
  return std::nullopt;
}

// The document text is asked for only when no value can be read. An empty value is an answer too
// and ends the search.
std::optional<std::string> box_text(const platform::ElementRef& box) {
  if (auto value = box->value()) return std::move(*value);
  if (auto text = box->document_text()) return std::move(*text);
  return std::nullopt;
}

// The title in a name that ends with the suffix.
std::optional<std::string_view> before_suffix(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  return name.substr(0, name.size() - suffix.size());
}

// The first loop goes through the whole list before any document is looked at, so a rename element
// anywhere wins over a document name. Within a document the code suffix is tried first, which
// decides how a name ending in both suffixes is cut.
std::optional<std::string> shown_chat_title(const std::vector<UiElement>& elements) {
  for (const auto& e : elements)
    if (auto title = before_suffix(e.name, claude_desktop::k_rename_session_suffix)) return std::string(*title);
  for (const auto& e : elements) {
    if (e.control_type != platform::k_type_document) continue;
    if (auto title = before_suffix(e.name, claude_desktop::k_code_document_suffix)) return std::string(*title);
    if (auto title = before_suffix(e.name, claude_desktop::k_document_suffix)) return std::string(*title);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ScreenPoint> typing_box_point(platform::WindowId window) {
  auto elements = list_window_elements(window);
  if (!elements) return std::nullopt;
  auto box = find_typing_box(*elements);
  if (!box) return std::nullopt;
  auto rect = box->element->rect();
  if (!rect || rect->right <= rect->left) return std::nullopt;
  // The sums are made in 64 bits because two large 32-bit edges could overflow; half the sum fits
  // 32 bits again. Edges 100 and 301 give 200.
  return ScreenPoint{static_cast<int32_t>((int64_t{rect->left} + rect->right) / 2),
                     static_cast<int32_t>((int64_t{rect->top} + rect->bottom) / 2)};
}

std::expected<void, std::string> set_typing_box_text(platform::WindowId window, std::string_view text) {
  auto elements = list_window_elements(window);
  if (!elements) return std::unexpected(elements.error());
  auto box = find_typing_box(*elements);
  if (!box) return std::unexpected("couldn't find Claude's typing box");
  // A state that can't be read counts as writable: SetValue says what is wrong.
  if (box->element->value_read_only().value_or(false))
    return std::unexpected("Claude's typing box won't take words right now");
  if (auto set = box->element->set_value(text); !set) return std::unexpected(platform::desktop_error_text(set.error()));
  return {};
}

void restore_typing_box(platform::WindowId window, std::string_view text) { (void)set_typing_box_text(window, text); }

std::optional<std::string> read_typing_box(platform::WindowId window) {
  auto elements = list_window_elements(window);
  if (!elements) return std::nullopt;
  auto box = find_typing_box(*elements);
  if (!box) return std::nullopt;
  return box_text(box->element);
}

// This asks the desktop, not a given window, so a focused edit element with the prompt's name
// counts wherever it is.
bool typing_box_has_focus() {
  auto focused = platform::desktop()->focused_element();
  // When it can't be told, the caller goes on as if the box had it.
  if (!focused || !*focused) return true;
  // Once an element is known the answer leans the other way: a type or name that can't be read
  // means false.
  auto type = (*focused)->control_type();
  if (!type || *type != platform::k_type_edit) return false;
  auto name = (*focused)->name();
  return name && *name == claude_desktop::k_prompt_name;
}

std::expected<void, std::string> press_claude_button(platform::WindowId window, std::string_view name) {
  auto elements = list_window_elements(window);
  if (!elements) return std::unexpected(elements.error());
  for (const auto& e : *elements) {
    if (e.control_type != platform::k_type_button || !ascii_equal_ignoring_case(e.name, name)) continue;
    // A disabled match doesn't end the search, as a later button may bear the same name. An
    // enabled state that can't be read counts as disabled, and when no match is enabled the caller
    // gets the same error as for a missing button.
    if (!e.element->enabled().value_or(false)) continue;
    return invoke_element(e.element);
  }
  return std::unexpected(fmt::format("Claude Desktop has no “{}” button right now", name));
}

// A dialog is recognised by its localized type text in any letter case. A window that can't be
// listed counts as having none.
bool claude_has_dialog(platform::WindowId window) {
  auto elements = list_window_elements(window);
  if (!elements) return false;
  for (const auto& e : *elements) {
    auto type = e.element->localized_type();
    if (type && ascii_equal_ignoring_case(*type, claude_desktop::k_dialog_type)) return true;
  }
  return false;
}

ChatOpen is_chat_open(platform::WindowId window, std::string_view title) {
  auto elements = list_window_elements(window);
  if (!elements) return ChatOpen::unknown;
  auto shown = shown_chat_title(*elements);
  // A missing title is kept apart from a different one, so the caller can tell "can't see" from
  // "another chat is shown".
  if (!shown) return ChatOpen::unknown;
  return trim_white(*shown) == trim_white(title) ? ChatOpen::yes : ChatOpen::no;
}

bool wait_for_chat_open(platform::WindowId window, std::string_view title) {
  auto d = platform::desktop();
  // An unknown answer is retried just like a no. The pause also follows the last look, so a failed
  // wait lasts six pauses plus the time the looks take.
  for (int round = 0; round < 6; ++round) {
    if (is_chat_open(window, title) == ChatOpen::yes) return true;
    d->pause(timing_ms("claude_chat_open_poll"));
  }
  return false;
}

std::string fold_white(std::string_view text) {
  std::string out;
  for (const auto& piece : split_white(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// Only the box's side is folded here. A text passed in as "a\nb" would never be found, since the
// box yields "a b".
bool typing_box_holds(platform::WindowId window, std::string_view text) {
  // An empty text would be found in every box, so it is turned away first.
  if (text.empty()) return false;
  auto box = read_typing_box(window);
  return box && fold_white(*box).find(text) != std::string::npos;
}

// This is not the opposite of typing_box_holds: for an unreadable box or an empty text both answer
// false.
bool has_other_text(const std::optional<std::string>& box_text, std::string_view text) {
  if (!box_text || text.empty()) return false;
  return fold_white(*box_text).find(text) == std::string::npos;
}

std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (!text || trim_white_view(*text).empty()) return std::nullopt;
  return text;
}

std::expected<void, std::string> paste_keys(InputSimulator& input) {
  const auto control = platform::Key::named("Control");
  // Control has to be down before the "v" is tapped and up again before returning. If the last
  // release fails, the caller gets an error although the paste keys were already sent.
  if (auto down = input.press(control); !down) return down;
  if (auto pasted = input.tap(platform::Key::of(U'v')); !pasted) {
    // Left down, Control would turn the user's next keys into shortcuts.
    (void)input.release(control);
    return pasted;
  }
  if (auto up = input.release(control); !up) return up;
  input.desktop().pause(timing_ms("claude_paste_settle"));
  return {};
}

std::expected<void, std::string> typing_error(std::expected<void, std::string> result) {
  if (result) return result;
  return std::unexpected(fmt::format("couldn't type into Claude Desktop: {}", result.error()));
}

}  // namespace tovan
