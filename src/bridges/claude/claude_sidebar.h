#pragma once
// Claude Desktop's sidebar (its chats, each a row button and a "More options
// for <title>" button) and the buttons it offers by name: reading the chats,
// finding one by its title (scrolling and opening the sidebar as needed),
// where an element is on screen, pressing named buttons and menu entries.
// Each call lists the window's elements afresh. Blocking: run on the blocking
// pool. Pauses come from the timings table (claude_sidebar_*, claude_wheel_*,
// claude_back_look, claude_show_sidebar_settle, claude_scroll_into_view).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridges/claude/typing_box.h"
#include "platform/desktop.h"

namespace tovan {

// One chat as the sidebar shows it.
struct SidebarSession {
  std::string title;   // as it follows "More options for ", untrimmed
  std::string status;  // the status word, or other words beside the title; may be empty
  platform::ElementRef element;  // the row button
};

// The sidebar's status words, in the order they are tried.
inline constexpr std::string_view k_sidebar_status_words[] = {"Running", "Idle", "Unread response", "Awaiting input",
                                                             "Unread"};

// The chats in sidebar order, or the listing's error.
std::expected<std::vector<SidebarSession>, std::string> parse_sidebar_sessions(platform::WindowId window);
// Pauses, then one look for the chat; every failure is a miss.
std::optional<SidebarSession> wait_for_sidebar_session(platform::WindowId window, std::string_view title,
                                                       int64_t pause_ms);
// Finds the chat, scrolling the sidebar and opening it when needed.
std::expected<SidebarSession, std::string> find_sidebar_chat(platform::WindowId window, std::string_view title);
// Scrolls the element into view and gives its centre.
std::expected<ScreenPoint, std::string> element_center(const platform::ElementRef& element);
// Moves the cursor there and turns the wheel; positive scrolls up.
void wheel_at(int32_t x, int32_t y, int32_t notches);
// A button's name without keyboard hints, trimmed and lower-cased.
std::string button_label_key(std::string_view name);
// Presses the last button offered under that name (hints ignored).
std::expected<void, std::string> press_offered_button(platform::WindowId window, std::string_view name);
// Presses the first button, menu item or list item of that name.
std::expected<void, std::string> press_menu_entry(platform::WindowId window, std::string_view name);

// (title, status) of each chat of the sidebar, without starting Claude Desktop.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> sidebar_chats_job();
// sidebar_chats_job, one read at a time: a caller that comes while a read
// runs waits for it and shares its result (the chat list and the model
// refresh poll it together).
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_sidebar_statuses();
// Shows the chat in Claude Desktop (starting it when needed) and clicks it.
std::expected<void, std::string> open_in_claude_job(std::string_view title);

}  // namespace tovan
