#pragma once
// Cursor's Agents window, driven through platform::desktop(): find the window,
// read its controls, bring a chat on screen, fill the typing box, find the
// send and approval buttons, paste and press Enter. Nothing here decides
// about chats; the chat backend and the remote operations combine these
// moves and hold cursor_ui_lock() while they drive the window.
//
// Every function blocks (listings, pauses): run it on the blocking pool.
// Pauses come from the timings table (cursor_scroll_settle,
// cursor_focus_settle, cursor_sidebar_settle, cursor_draw_wait,
// cursor_paste_settle).
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridges/ui/ui_toolkit.h"
#include "platform/desktop.h"

namespace tovan::cursor {

inline constexpr int32_t k_type_combo_box = 50003;
inline constexpr int32_t k_type_split_button = 50031;

inline constexpr std::string_view k_window_title = "Cursor Agents";
inline constexpr std::string_view k_window_not_open = "Cursor's Agents window isn't open on this PC.";
inline constexpr std::string_view k_not_in_front_typed = "Cursor's window isn't in front, so nothing was typed.";

// One control of the window as a listing read it.
struct CursorElement {
  std::string name;           // empty when unreadable
  std::string automation_id;  // empty when unreadable
  platform::ElementRef element;
  int32_t control_type = 0;   // 0 when unreadable
};
using CursorElements = std::vector<CursorElement>;

// The one lock of everything that drives the window (sending, new chats,
// stop, answer, rename). A scoped lock: an exception releases it.
std::mutex& cursor_ui_lock();

std::optional<platform::WindowId> find_cursor_window();
std::expected<CursorElements, std::string> list_cursor_elements(platform::WindowId window);
// Gives the page a moment to draw "New Chat" when it is missing, then reads
// again whatever that holds.
std::expected<CursorElements, std::string> list_cursor_elements_ready(platform::WindowId window);

bool cursor_element_visible(const CursorElement& element);
bool cursor_clickable(const CursorElement& element);
std::optional<std::pair<int32_t, int32_t>> cursor_element_center(const CursorElement& element);
bool click_cursor_element_named(platform::WindowId window, std::string_view name);

std::optional<CursorElement> find_cursor_send_button(const CursorElements& elements);
bool cursor_chat_is_open(const CursorElements& elements, std::string_view composer_id);

// The approval word a button's name stands for; the longest match wins.
std::optional<std::string> cursor_approval_name(std::string_view name);
// (word, left edge) of every visible clickable approval button, in order.
std::vector<std::pair<std::string, int32_t>> cursor_approval_buttons(const CursorElements& elements);

std::expected<CursorElements, std::string> open_cursor_chat(platform::WindowId window, std::string_view composer_id,
                                                            std::string_view title);

// Alt pressed and released (so the raise is allowed), the window raised.
InputSimulator focus_cursor_window(platform::WindowId window);
std::expected<void, std::string> set_cursor_box_text(const CursorElement& box, std::string_view text);
// Keys go to whatever has the focus: whether Cursor's window is in front with
// the focus in its typing box (a desktop that cannot tell lets them go).
bool keys_reach_cursor_box(platform::WindowId window);
// Control+V, then Enter, each only while keys reach the box (else
// k_not_in_front_typed, with no key sent).
std::expected<void, std::string> cursor_paste_and_enter(InputSimulator& input, platform::WindowId window);
std::string cursor_input_error(std::string_view error);

}  // namespace tovan::cursor
