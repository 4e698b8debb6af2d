#include "bridges/claude/claude_new_chat.h"

#include <mutex>

#include "bridges/claude/claude_window.h"
#include "bridges/claude/typing_box.h"
#include "bridges/ui/ui_toolkit.h"

namespace tovan {

namespace {

using platform::Key;

// Keys go to whatever window has the focus: none is sent unless Claude's is
// in front and, for typing, its box has the focus (a desktop that can't tell
// its foreground window lets the keys go).
bool keys_reach(platform::WindowId window, bool need_box) {
  auto front = platform::desktop()->foreground_window();
  if (front && *front != window) return false;
  return !need_box || typing_box_has_focus();
}

// Without a key or a click: "New", the text as the box's value, "Send".
bool start_quietly(platform::WindowId window, std::string_view text) {
  if (!press_claude_button(window, "New")) return false;
  settle_for("claude_new_settle");
  if (!set_typing_box_text(window, text)) return false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    settle_for("claude_send_press_retry");
    if (press_claude_button(window, "Send")) return true;
  }
  return false;
}

// Control down, a tap of the key, Control up; Control is let go whatever
// failed, or the user's next keys would turn into shortcuts.
std::expected<void, std::string> control_tap(InputSimulator& input, char32_t key) {
  const auto control = Key::named("Control");
  if (auto down = input.press(control); !down) return down;
  auto tapped = input.tap(Key::of(key));
  auto up = input.release(control);
  if (!tapped) return tapped;
  return up;
}

std::expected<void, std::string> start_with_keys(platform::WindowId window, std::string_view text,
                                                 int32_t click_from_bottom) {
  InputSimulator input;
  (void)input.tap(Key::named("Alt"));
  bring_to_front(window);
  settle_for("claude_front_settle");
  if (!keys_reach(window, false)) return std::unexpected(std::string(k_claude_not_in_front));
  (void)control_tap(input, U'n');
  settle_for("claude_new_settle");

  auto point = typing_box_point(window);
  if (!point) {
    std::optional<platform::Rect> rect;
    for (const auto& w : platform::desktop()->windows())
      if (w.id == window) rect = w.rect;
    if (!rect) return std::unexpected("couldn't find where Claude's window is");
    point = ScreenPoint{static_cast<int32_t>((int64_t{rect->left} + rect->right) / 2),
                        rect->bottom - click_from_bottom};
  }
  click_at(point->x, point->y);
  settle_for("claude_click_focus");

  if (!keys_reach(window, true)) return std::unexpected(std::string(k_claude_not_in_front));
  KeptClipboardText kept;
  if (auto copied = clipboard_error(copy_text_to_clipboard(text)); !copied) return copied;
  auto typed = control_tap(input, U'v');
  if (typed) {
    settle_for("claude_new_paste_settle");
    if (!keys_reach(window, true)) {
      kept.put_back();
      return std::unexpected(std::string(k_claude_not_in_front));
    }
    typed = input.tap(Key::named("Enter"));
  }
  settle_for("claude_enter_settle");
  kept.put_back();
  return typing_error(std::move(typed));
}

}  // namespace

std::expected<void, std::string> new_chat_job(AppState& state, std::string_view text, int32_t click_from_bottom) {
  std::lock_guard input_lock(claude_input_lock());
  auto window = ensure_claude_desktop(true);
  if (!window) return std::unexpected(window.error());
  if (!start_quietly(*window, text)) {
    if (auto typed = start_with_keys(*window, text, click_from_bottom); !typed) return typed;
  }
  app_log(state, "info", std::string(k_new_chat_started));
  return {};
}

}  // namespace tovan
