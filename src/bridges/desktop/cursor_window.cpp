/*
 * Finds Cursor's window by its title, lists its accessibility elements as plain records and
 * answers questions about them: which chat is open, which button sends, which ones ask for
 * approval. On top of that it switches chats through the sidebar and puts text into the typing
 * box. Names, ids and types are as they were when listed, while rectangles and the enabled state
 * are asked of the live element, so after anything that changes the window the code waits and
 * lists again. Nothing here takes cursor_ui_lock itself; callers that press or type hold it around
 * the whole sequence.
 */
#include "bridges/desktop/cursor_window.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "bridges/ui/ui_toolkit.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"

namespace tovan::cursor {

using platform::desktop_error_text;
using platform::Key;

namespace {

// Followed by the composer id, this is the automation id of an open chat's panel: chat “abc” has
// “tabpanel-project-conversations-abc”.
constexpr std::string_view k_tab_panel_prefix = "tabpanel-project-conversations-";

// In table order: between matches of equal length the later one wins.
constexpr std::array<std::string_view, 10> k_approval_words = {
    "Skip", "Always Run", "Run", "Allow", "Always Allow", "Deny", "Reject", "Accept", "Approve", "Continue"};

// Compared with names already trimmed and lowered, so an entry with a capital ASCII letter would
// never match.
constexpr std::array<std::string_view, 4> k_send_names = {"send", "send message", "submit", "send ⏎"};

}  // namespace

// One mutex for the whole process, made on first use. It isn't recursive: code that holds it must
// not call anything that locks it again.
std::mutex& cursor_ui_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<platform::WindowId> find_cursor_window() {
  for (const auto& w : platform::desktop()->windows()) {
    if (!w.visible) continue;
    // Titles are read up to 128 UTF-16 units; a longer one cannot be ours.
    if (w.title == k_window_title) return w.id;
  }
  return std::nullopt;
}

std::expected<CursorElements, std::string> list_cursor_elements(platform::WindowId window) {
  auto listed = platform::desktop()->window_elements(window);
  if (!listed) return std::unexpected(desktop_error_text(listed.error()));
  CursorElements out;
  out.reserve(listed->size());
  for (auto& e : *listed) {
    if (!e) continue;
    // An element whose name, id or type can't be read stays in the list with an empty string or 0,
    // so one bad element doesn't lose the rest.
    CursorElement record{e->name().value_or(""), e->automation_id().value_or(""), e, e->control_type().value_or(0)};
    out.push_back(std::move(record));
  }
  return out;
}

// Takes a “New Chat” element as the sign that the window has drawn its contents. Without it there
// is one wait and one more listing, which is returned whether or not the element has appeared.
std::expected<CursorElements, std::string> list_cursor_elements_ready(platform::WindowId window) {
  auto first = list_cursor_elements(window);
  if (!first) return first;
  bool drawn = std::ranges::any_of(*first, [](const CursorElement& e) { return e.name == "New Chat"; });
  if (drawn) return first;
  settle_for("cursor_draw_wait");
  return list_cursor_elements(window);
}

// Means a rectangle with some area, no more: the element may still be covered by another window.
bool cursor_element_visible(const CursorElement& element) {
  if (!element.element) return false;
  auto r = element.element->rect();
  return r && r->left < r->right && r->top < r->bottom;
}

bool cursor_clickable(const CursorElement& element) {
  return element.control_type == platform::k_type_button || element.control_type == platform::k_type_menu_item ||
         element.control_type == k_type_split_button;
}

// Scrolls first and reads the rectangle afterwards, as scrolling moves it. A failed scroll is no
// error; the present place is used. Left 100, right 140, top 20 and bottom 40 give (120, 30).
std::optional<std::pair<int32_t, int32_t>> cursor_element_center(const CursorElement& element) {
  if (!element.element) return std::nullopt;
  if (element.element->scroll_into_view()) settle_for("cursor_scroll_settle");
  auto r = element.element->rect();
  if (!r || !(r->left < r->right && r->top < r->bottom)) return std::nullopt;
  return std::pair{(r->left + r->right) / 2, (r->top + r->bottom) / 2};
}

// Clicks a point on the screen, so the window has to be in front already. Only the first visible
// match is tried.
bool click_cursor_element_named(platform::WindowId window, std::string_view name) {
  auto elements = list_cursor_elements(window);
  if (!elements) return false;
  for (const auto& e : *elements) {
    if (e.name != name || !cursor_element_visible(e)) continue;
    auto centre = cursor_element_center(e);
    if (!centre) return false;
    click_at(centre->first, centre->second);
    return true;
  }
  return false;
}

std::optional<CursorElement> find_cursor_send_button(const CursorElements& elements) {
  for (const auto& e : elements) {
    if (!cursor_clickable(e)) continue;
    auto name = ascii_lower(trim_white_view(e.name));
    if (std::ranges::find(k_send_names, std::string_view(name)) == k_send_names.end()) continue;
    if (!cursor_element_visible(e)) continue;
    // A disabled button, or one whose state can't be read, is passed over and the search goes on.
    if (e.element->enabled().value_or(false)) return e;
  }
  return std::nullopt;
}

// The panel must also have a visible area; a matching id alone doesn't make the chat the open one.
bool cursor_chat_is_open(const CursorElements& elements, std::string_view composer_id) {
  std::string wanted = fmt::format("{}{}", k_tab_panel_prefix, composer_id);
  return std::ranges::any_of(elements,
                             [&](const CursorElement& e) { return e.automation_id == wanted && cursor_element_visible(e); });
}

// Reduces a button's name to the approval word it begins with: “Run ⏎” gives “Run”, while
// “Running” gives nothing because a small letter follows. No word in the table begins another, so
// at most one matches now; the length rule matters once such a word is added.
std::optional<std::string> cursor_approval_name(std::string_view name) {
  std::string_view trimmed = trim_white_view(name);
  std::optional<std::string_view> best;
  for (auto word : k_approval_words) {
    bool matches = trimmed == word;
    if (!matches && trimmed.starts_with(word)) {
      // In range: an equal name matched above, so here the name is longer than the word.
      char next = trimmed[word.size()];
      matches = !(next >= 'a' && next <= 'z');
    }
    if (matches && (!best || word.size() >= best->size())) best = word;
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

std::vector<std::pair<std::string, int32_t>> cursor_approval_buttons(const CursorElements& elements) {
  std::vector<std::pair<std::string, int32_t>> out;
  for (const auto& e : elements) {
    if (!cursor_clickable(e) || !cursor_element_visible(e)) continue;
    auto word = cursor_approval_name(e.name);
    if (!word) continue;
    auto r = e.element->rect();
    // The rectangle is read again after the visibility check and may be gone by then; the button
    // is kept with 0 as its left edge.
    out.emplace_back(std::move(*word), r ? r->left : 0);
  }
  return out;
}

// The Alt tap goes first because Windows may refuse to change the front window for a process
// without recent input. The result doesn't say whether it worked, so callers check the front
// window before they press or type.
InputSimulator focus_cursor_window(platform::WindowId window) {
  InputSimulator input;
  (void)input.tap(Key::named("Alt"));
  bring_to_front(window);
  settle_for("cursor_focus_settle");
  return input;
}

// The title only finds the sidebar button; the composer id decides whether the right chat opened,
// so another chat of the same title isn't mistaken for it. On success the returned list is the one
// that showed the chat open, ready for the caller to search.
std::expected<CursorElements, std::string> open_cursor_chat(platform::WindowId window, std::string_view composer_id,
                                                            std::string_view title) {
  auto ready = list_cursor_elements_ready(window);
  if (!ready) return ready;
  if (cursor_chat_is_open(*ready, composer_id)) return ready;
  // Each attempt lists the window anew, as the first press may have changed the sidebar.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto elements = list_cursor_elements(window);
    if (!elements) return elements;
    auto entry = std::ranges::find_if(*elements, [&](const CursorElement& e) {
      return e.control_type == platform::k_type_button && e.name == title;
    });
    if (entry == elements->end())
      return std::unexpected(fmt::format("Couldn't find “{}” in Cursor's sidebar, so it wasn't sent.", title));
    // Invoke reaches an entry scrolled out of view without moving the mouse.
    if (!invoke_element(entry->element)) {
      auto centre = cursor_element_center(*entry);
      if (!centre) return std::unexpected(std::string("Cursor's sidebar isn't showing"));
      focus_cursor_window(window);
      click_at(centre->first, centre->second);
    }
    settle_for("cursor_sidebar_settle");
    auto after = list_cursor_elements(window);
    if (!after) return after;
    if (cursor_chat_is_open(*after, composer_id)) return after;
  }
  return std::unexpected(fmt::format("Couldn't open “{}” in Cursor, so it wasn't sent. Try again.", title));
}

std::expected<void, std::string> set_cursor_box_text(const CursorElement& box, std::string_view text) {
  if (!box.element) return std::unexpected(desktop_error_text({platform::k_e_pointer, "Invalid pointer"}));
  auto read_only = box.element->value_read_only();
  // Only a box without the value pattern ends here. Any other failure to read the flag is let by,
  // and set_value gives the verdict.
  if (!read_only && read_only.error().code == platform::k_e_no_interface)
    return std::unexpected(desktop_error_text(read_only.error()));
  if (read_only && *read_only) return std::unexpected(std::string("Cursor's typing box won't take words right now"));
  if (auto set = box.element->set_value(text); !set) return std::unexpected(desktop_error_text(set.error()));
  return {};
}

bool keys_reach_cursor_box(platform::WindowId window) {
  auto d = platform::desktop();
  if (auto front = d->foreground_window(); front && *front != window) return false;
  auto focused = d->focused_element();
  // Focus that can't be told lets the keys through; a known one must be the combo box named
  // “Prompt”.
  if (!focused || !*focused) return true;
  auto type = (*focused)->control_type();
  auto name = (*focused)->name();
  return type && *type == k_type_combo_box && name && *name == "Prompt";
}

// Pastes what the clipboard holds, so the caller must have put the text there. The focus is
// checked again after the wait, since Enter would otherwise go wherever it had moved; the text is
// then already pasted but not sent.
std::expected<void, std::string> cursor_paste_and_enter(InputSimulator& input, platform::WindowId window) {
  auto not_in_front = [] { return std::unexpected(std::string(k_not_in_front_typed)); };
  if (!keys_reach_cursor_box(window)) return not_in_front();
  if (auto r = input.press(Key::named("Control")); !r) return r;
  // Control is let go even when the V fails, or it would stay down and turn later keys into
  // shortcuts.
  if (auto r = input.tap(Key::of(U'v')); !r) {
    (void)input.release(Key::named("Control"));
    return r;
  }
  if (auto r = input.release(Key::named("Control")); !r) return r;
  settle_for("cursor_paste_settle");
  if (!keys_reach_cursor_box(window)) return not_in_front();
  return input.tap(Key::named("Enter"));
}

std::string cursor_input_error(std::string_view error) { return fmt::format("couldn't type into Cursor: {}", error); }

}  // namespace tovan::cursor
