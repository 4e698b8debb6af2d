#pragma once
// Claude Desktop's typing box (the edit element named "Prompt") and the few
// questions and moves around it that the jobs typing into Claude Desktop
// share: where it is, what it holds, whether it has the focus, setting its
// text, which chat is shown, whether a dialog covers the window, pressing a
// named button. Each call lists the window's elements afresh; nothing is
// cached. Blocking: run on the blocking pool, and poll no faster than every
// 300 ms.
//
// The reading functions never fail loudly: they answer nothing, false or
// unknown (typing_box_has_focus alone leans to true).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridges/ui/ui_toolkit.h"
#include "platform/desktop.h"

namespace tovan {

struct ScreenPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

enum class ChatOpen { yes, no, unknown };

// The centre of the typing box; nothing when it can't be found or has no width.
std::optional<ScreenPoint> typing_box_point(platform::WindowId window);
// Replaces the box's whole text through its Value pattern.
std::expected<void, std::string> set_typing_box_text(platform::WindowId window, std::string_view text);
// Puts an earlier draft back, failures ignored.
void restore_typing_box(platform::WindowId window, std::string_view text);
// The box's text (Value, else Text pattern); an empty box gives "".
std::optional<std::string> read_typing_box(platform::WindowId window);
// Whether the keyboard focus is in a typing box; true when that can't be told.
bool typing_box_has_focus();
// Presses the first enabled button of that name (letters in any case).
std::expected<void, std::string> press_claude_button(platform::WindowId window, std::string_view name);
bool claude_has_dialog(platform::WindowId window);
// Whether Claude Desktop shows the chat of that title.
ChatOpen is_chat_open(platform::WindowId window, std::string_view title);
// Up to 6 looks, claude_chat_open_poll apart.
bool wait_for_chat_open(platform::WindowId window, std::string_view title);

// White-space runs folded to one blank, ends dropped: the form box texts are
// compared in.
std::string fold_white(std::string_view text);
// The box's folded text contains the text (passed folded); false when the box
// can't be read or the text is empty.
bool typing_box_holds(platform::WindowId window, std::string_view text);
// After a paste: the box shows something, and not the text.
bool has_other_text(const std::optional<std::string>& box_text, std::string_view text);
// The text when it holds something other than white space.
std::optional<std::string> non_blank(std::optional<std::string> text);

// Control+V, then claude_paste_settle. Control is let go when the paste fails.
std::expected<void, std::string> paste_keys(InputSimulator& input);
// A failed input step as "couldn't type into Claude Desktop: …".
std::expected<void, std::string> typing_error(std::expected<void, std::string> result);

}  // namespace tovan
