/*
 * Works Cursor's window through its accessibility elements, and goes to the state database for
 * what the window can't tell. Each call that takes a composer id first follows an archived chat to
 * its live one, then finds the window, lists its elements and presses or reads the one it wants.
 * Stopping, answering and renaming hold cursor_ui_lock while they touch the window, so they can't
 * mix their clicks and keys; reading an approval only looks and takes no lock. A rename uses the
 * database twice: for the title that finds the chat in the sidebar, and to see that the new name
 * was stored.
 */
#include "bridges/desktop/cursor_ops.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "bridges/ui/shared_read.h"
#include "bridges/desktop/cursor_db.h"
#include "bridges/desktop/cursor_window.h"
#include "bridges/ui/ui_toolkit.h"
#include "core/text_utils.h"
#include "platform/desktop.h"

namespace tovan::cursor {

namespace {

// A click lands on whatever window is on top: only on Cursor's.
bool cursor_in_front(platform::WindowId window) {
  auto front = platform::desktop()->foreground_window();
  // A desktop that can't name its front window lets the click go; only a known other window stops
  // it.
  return !front || *front == window;
}

// The centre is worked out first because that may scroll the element and wait; the front window is
// checked after it, right before the click, so a window that came up meanwhile is noticed.
std::expected<void, std::string> click_center(platform::WindowId window, const CursorElement& element,
                                              std::string_view not_showing) {
  auto centre = cursor_element_center(element);
  if (!centre) return std::unexpected(std::string(not_showing));
  if (!cursor_in_front(window)) return std::unexpected("Cursor's window isn't in front, so nothing was pressed.");
  click_at(centre->first, centre->second);
  return {};
}

// Opens a fresh connection on each call. A database that won't open and a chat without a name both
// give nullopt.
std::optional<std::string> chat_name_in_db(const std::string& id) {
  auto db = open_cursor_db();
  if (!db) return std::nullopt;
  return cursor_chat_name(**db, id);
}

// A pattern the element lacks is named by the system's text alone; a press
// that failed, with what was being done.
std::expected<void, std::string> pattern_result(const platform::DesktopResult<void>& done, std::string_view doing) {
  if (done) return {};
  const std::string text = platform::desktop_error_text(done.error());
  if (done.error().code == platform::k_e_no_interface) return std::unexpected(text);
  return std::unexpected(fmt::format("{}{}", doing, text));
}

// Keys go to whatever has the focus: only into Cursor's name box (a desktop
// that cannot tell lets them go).
bool keys_reach_name_box(platform::WindowId window) {
  auto d = platform::desktop();
  if (auto front = d->foreground_window(); front && *front != window) return false;
  auto focused = d->focused_element();
  if (!focused || !*focused) return true;
  auto type = (*focused)->control_type();
  auto name = (*focused)->name();
  // Once a focused element is known, both its type and its name must be readable and match; a
  // failed read of either holds the keys back.
  return type && *type == platform::k_type_edit && name && *name == "Tab name";
}

// Gives the first match in list order, or null. The pointer points into `elements`, so it is good
// only while that list lives unchanged.
const CursorElement* first_named(const CursorElements& elements, std::string_view name,
                                 std::optional<int32_t> type = std::nullopt) {
  auto it = std::ranges::find_if(elements, [&](const CursorElement& e) {
    return e.name == name && (!type || e.control_type == *type);
  });
  return it == elements.end() ? nullptr : &*it;
}

// The window's part of a rename: the name box opened and the name pasted in.
std::expected<void, std::string> type_new_name(const std::string& id, const std::string& title,
                                               std::string_view new_name) {
  // Held until the name is typed and the clipboard put back, and let go on return, so the caller's
  // wait for the database doesn't block other work on the window.
  std::lock_guard ui(cursor_ui_lock());
  auto window = find_cursor_window();
  if (!window) return std::unexpected(std::string(k_window_not_open));
  // The window comes to the front even if the chat is already open, since the keys at the end need
  // the focus. The same simulator types them.
  auto input = focus_cursor_window(*window);
  auto elements = open_cursor_chat(*window, id, title);
  if (!elements) return std::unexpected(elements.error());
  const CursorElement* actions = first_named(*elements, "Chat actions");
  if (!actions) return std::unexpected("Couldn't find Cursor's Chat actions button");
  if (auto opened = pattern_result(actions->element->expand(), "Couldn't open Chat actions: "); !opened) return opened;

  settle_for("cursor_menu_settle");
  // Each listing is a snapshot, so the window is listed again after every press: the one taken
  // before the menu opened can't hold its items, nor the one before Rename the name box.
  auto menu = list_cursor_elements(*window);
  if (!menu) return std::unexpected(menu.error());
  const CursorElement* rename = first_named(*menu, "Rename", platform::k_type_menu_item);
  if (!rename) return std::unexpected("Cursor's Chat actions has no Rename");
  if (auto pressed = pattern_result(rename->element->invoke(), "Couldn't press Rename: "); !pressed) return pressed;

  settle_for("cursor_rename_box_settle");
  auto shown = list_cursor_elements(*window);
  if (!shown) return std::unexpected(shown.error());
  const CursorElement* box = first_named(*shown, "Tab name", platform::k_type_edit);
  if (!box) return std::unexpected("Cursor's name box didn't open");
  (void)box->element->set_focus();
  settle_for("cursor_name_focus_settle");

  // Checked before the clipboard is touched, so a lost focus costs the user nothing there.
  if (!keys_reach_name_box(*window)) return std::unexpected(std::string(k_not_in_front_typed));
  KeptClipboardText kept;
  if (auto copied = clipboard_error(copy_text_to_clipboard(new_name)); !copied) return copied;
  auto typed = paste_over_and_enter(input);
  // The paste reads the clipboard after the keys are sent, so the user's text goes back only after
  // this wait. It goes back before `typed` is looked at, so failed typing restores it too.
  settle_for("cursor_rename_paste_settle");
  kept.put_back();
  if (!typed) return std::unexpected(cursor_input_error(typed.error()));
  return {};
}

}  // namespace

// For example (Run, 300), (Skip, 100), (Run, 200) sorts to Skip, Run, Run and gives Skip, Run. The
// sort has to be stable for buttons with the same left edge to keep the order they were listed in.
std::vector<std::string> cursor_asking_order(std::vector<std::pair<std::string, int32_t>> buttons) {
  std::ranges::stable_sort(buttons, {}, &std::pair<std::string, int32_t>::second);
  std::vector<std::string> choices;
  for (auto& [word, left] : buttons) add_unique(choices, std::move(word));
  return choices;
}

// The chat's name is read before the lock is taken, so waiting on Cursor's database doesn't hold
// up others who need the window.
std::expected<void, std::string> stop_cursor_chat(std::string_view composer_id) {
  const std::string id = current_cursor_chat(composer_id);
  std::optional<std::string> name;
  if (auto db = open_cursor_db()) name = cursor_chat_name(**db, id);
  std::lock_guard ui(cursor_ui_lock());
  auto window = find_cursor_window();
  if (!window) return std::unexpected(std::string(k_window_not_open));
  (void)focus_cursor_window(*window);
  auto elements = name ? open_cursor_chat(*window, id, *name) : list_cursor_elements_ready(*window);
  if (!elements) return std::unexpected(elements.error());
  auto button = std::ranges::find_if(*elements, [](const CursorElement& e) {
    return e.control_type == platform::k_type_button && e.name == "Stop generation";
  });
  // The exact name is looked for through the whole list first, so a button that merely begins with
  // “Stop” can't win by coming earlier.
  if (button == elements->end())
    button = std::ranges::find_if(*elements, [](const CursorElement& e) {
      return e.control_type == platform::k_type_button && e.name.starts_with("Stop");
    });
  if (button == elements->end()) return std::unexpected(std::string(k_not_working));
  return click_center(*window, *button, "Cursor's stop button isn't showing");
}

// The choices come from the screen and the question from the database. The chat must be the one
// open in the window, or the answer is empty. Without approval buttons the conversation isn't read
// at all, and if it can't be read the choices still go out with an empty question.
CursorAsking read_cursor_asking(std::string_view composer_id) {
  const std::string id = current_cursor_chat(composer_id);
  auto window = find_cursor_window();
  if (!window) return {};
  auto elements = list_cursor_elements(*window);
  if (!elements || !cursor_chat_is_open(*elements, id)) return {};
  CursorAsking asking;
  asking.choices = cursor_asking_order(cursor_approval_buttons(*elements));
  if (asking.choices.empty()) return asking;
  auto conversation = read_cursor_conversation(id);
  if (!conversation) return asking;
  // Searched from the end, so the question is taken from the last step in the conversation.
  auto step = std::ranges::find_if(conversation->messages.rbegin(), conversation->messages.rend(),
                                   [](const auto& m) { return m.role == "step"; });
  if (step == conversation->messages.rend()) return asking;
  auto lines = text_lines(step->text);
  if (!lines.empty()) asking.question = std::string(lines.back());
  return asking;
}

CursorAsking read_cursor_asking_shared(std::string_view composer_id) {
  using Read = SharedRead<std::expected<CursorAsking, std::string>>;
  // Guards the map alone and isn't held during the read, so a slow read of one chat doesn't delay
  // callers asking about another.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Read>, std::less<>> reads;
  std::shared_ptr<Read> read;
  {
    std::lock_guard lock(mutex);
    auto& slot = reads[std::string(composer_id)];
    if (!slot) slot = std::make_shared<Read>();
    read = slot;
  }
  auto asking = read->run([&]() -> std::expected<CursorAsking, std::string> { return read_cursor_asking(composer_id); });
  {
    // A chat nobody asks about keeps no slot.
    std::lock_guard lock(mutex);
    // Two owners are the map and this call's `read`; a third means another caller still holds the
    // slot, so it stays. Copies are taken only under the mutex, so the count can't grow between
    // the check and the erase. The id is looked up again because another caller may have erased
    // it.
    if (auto it = reads.find(composer_id); it != reads.end() && it->second.use_count() <= 2) reads.erase(it);
  }
  return asking.value_or(CursorAsking{});
}

// Never switches chats: the choice belongs to the prompt on screen, so another chat being open is
// an error. The elements are listed afresh under the lock, since the prompt may have gone after
// the phone was shown it.
std::expected<void, std::string> answer_cursor_prompt(std::string_view composer_id, std::string_view choice) {
  const std::string id = current_cursor_chat(composer_id);
  std::lock_guard ui(cursor_ui_lock());
  auto window = find_cursor_window();
  if (!window) return std::unexpected(std::string(k_window_not_open));
  auto elements = list_cursor_elements(*window);
  if (!elements) return std::unexpected(elements.error());
  if (!cursor_chat_is_open(*elements, id)) return std::unexpected(std::string(k_not_open_chat));
  // Names are compared in their reduced form, the one the choices were offered in: “Run” matches a
  // button named “Run ⏎” but not “Always Run”.
  auto button = std::ranges::find_if(*elements, [&](const CursorElement& e) {
    return cursor_clickable(e) && cursor_approval_name(e.name) == std::optional<std::string>(std::string(choice)) &&
           cursor_element_visible(e);
  });
  if (button == elements->end())
    return std::unexpected("Cursor isn't asking “" + std::string(choice) + "” any more.");
  // Invoke needs neither the mouse nor the window in front; focus is taken only when it fails and
  // a real click has to do.
  if (button->element->invoke()) return {};
  (void)focus_cursor_window(*window);
  return click_center(*window, *button, "Cursor's button isn't showing");
}

}  // namespace tovan::cursor

namespace tovan::cursor {

std::expected<void, std::string> rename_cursor_chat(std::string_view composer_id, std::string_view new_name) {
  const std::string id = current_cursor_chat(composer_id);
  auto title = chat_name_in_db(id);
  if (!title) return std::unexpected(std::string(k_chat_gone));
  if (auto typed = type_new_name(id, *title, new_name); !typed) return typed;
  // Checked with the window let go: Cursor writes the name when it likes.
  for (int read = 0; read < 8; ++read) {
    settle_for("cursor_rename_check_poll");
    // The stored name must equal the new one exactly. A read that fails gives nullopt, which
    // counts as not renamed yet and uses up one of the eight tries.
    if (chat_name_in_db(id) == std::optional<std::string>(std::string(new_name))) return {};
  }
  return std::unexpected(std::string(k_name_not_taken));
}

}  // namespace tovan::cursor
