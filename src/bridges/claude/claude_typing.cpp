/*
 * Sends one message into a named chat by one of two roads and reports success only after looking
 * at the typing box again. type_message_job takes the input lock, then tries paste_into_chat for a
 * message without files; that road's outcome decides whether to stop or go on to
 * type_with_keyboard. The keyboard road can turn back to paste_into_chat when the keys would land
 * in another window or the paste went wrong. Call-backs wait in a mutex-guarded list shared by the
 * whole process, and both roads look there before they put the message into the box.
 */
#include "bridges/claude/claude_typing.h"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "bridges/claude/claude_sidebar.h"
#include "bridges/claude/claude_window.h"
#include "bridges/claude/typing_box.h"
#include "bridges/ui/ui_toolkit.h"
#include "chats/typed_in.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/services.h"
#include "core/text.h"
#include "core/text_utils.h"
#include "core/utf8.h"

namespace tovan {

using platform::Key;

namespace {

// The time is used only to work out the entry's age when another call-back is added; matching goes
// by the text alone.
struct Cancellation {
  std::string text;
  int64_t at = 0;  // steady ms
};

struct Cancellations {
  std::mutex mutex;
  std::deque<Cancellation> entries;
};

// Built on first use, so no other static object can meet it unconstructed. Take its mutex before
// touching the entries.
Cancellations& cancellations() {
  static Cancellations list;
  return list;
}

#ifdef TOVAN_TEST_HOOKS
std::mutex g_hook_mutex;
std::function<void()> g_after_input_lock;
#endif

constexpr std::string_view k_cancelled = "Cancelled from the phone";
constexpr std::string_view k_not_taken = "Claude Desktop didn't take it, so it wasn't sent. Try again.";

std::string couldnt_open(std::string_view title) {
  return fmt::format("Couldn't open “{}” in Claude Desktop, so it wasn't sent. Try again.", title);
}

// Lets a draft be joined to the message with exactly one line break: "abc\r\n" becomes "abc", and
// the box text is then "abc\n" plus the message.
std::string drop_trailing_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// Control+A, Backspace: clears the focused box. Control is let go whatever failed.
void clear_focused_box(InputSimulator& input) {
  const auto control = Key::named("Control");
  if (input.press(control)) {
    (void)input.tap(Key::of(U'a'));
    (void)input.release(control);
  }
  (void)input.tap(Key::named("Backspace"));
}

// The user's clipboard text, put back on every way out once it was saved.
class SavedClipboard {
 public:
  // saved_ stays empty when the clipboard can't be opened or yields no text, and put_back then
  // leaves the clipboard alone.
  SavedClipboard() {
    auto d = platform::desktop();
    if (!d->open_clipboard()) return;
    if (auto text = d->clipboard_text(); text && *text) saved_ = std::move(**text);
    (void)d->close_clipboard();
  }
  ~SavedClipboard() { put_back(); }
  // Makes one attempt, then forgets the text even if the clipboard couldn't be opened. A second
  // call, such as the destructor's after an early put_back, therefore can't overwrite something
  // copied since.
  void put_back() {
    if (!saved_) return;
    auto d = platform::desktop();
    if (d->open_clipboard()) {
      (void)d->put_clipboard_text(*saved_);
      (void)d->close_clipboard();
    }
    saved_.reset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

bool add_cancellation(std::string_view text) {
  auto& list = cancellations();
  const int64_t now = steady_ms();
  const int64_t keep = timing_ms("claude_cancel_keep");
  // A call-back matches when its text is part of the message, so its start
  // alone does the same work and a phone can't pin megabytes for minutes.
  std::string_view kept = trim_white_view(text);
  // The cut must not split a UTF-8 character, or the kept text would never match. Bytes of the
  // form 10xxxxxx continue a character, so the cut steps back over them: with a three-byte
  // character starting at byte 65,535, kept[65,536] is a continuation byte, and 65,535 bytes are
  // kept.
  if (kept.size() > k_cancel_text_limit) {
    size_t cut = k_cancel_text_limit;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept = kept.substr(0, cut);
  }
  std::lock_guard lock(list.mutex);
  // Runs before the limit is checked, so expired entries don't use up places.
  std::erase_if(list.entries, [&](const Cancellation& c) { return now - c.at >= keep; });
  // Dropping an older one would lose a call-back the phone was told was taken.
  if (list.entries.size() >= k_cancel_entries_limit) return false;
  list.entries.push_back({std::string(kept), now});
  return true;
}

// A match is erased as it is taken, so one call-back stops one message. Entries are tried oldest
// first.
bool take_cancel(std::string_view message) {
  const auto trimmed = trim_white_view(message);
  auto& list = cancellations();
  std::lock_guard lock(list.mutex);
  for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
    // An empty text is found in every string, so without this test a blank call-back would stop
    // whichever message came next.
    if (it->text.empty() || trimmed.find(it->text) == std::string_view::npos) continue;
    list.entries.erase(it);
    return true;
  }
  return false;
}

std::string message_needle(std::string_view message) { return std::string(first_chars(fold_white(message), 24)); }

// The kind of outcome steers type_message_job: failed ends the send with its text, while
// not_possible lets the keyboard road try. Choose the kind of a new error by whether typing could
// still help.
PasteOutcome paste_into_chat(std::string_view title, std::string_view message) {
  using enum PasteOutcome::Kind;
  auto window = ensure_claude_desktop(true);
  if (!window) return {failed, window.error()};
  // Gives nothing when the chat was pressed and the caller may go on, otherwise the outcome to
  // return at once.
  auto select = [&]() -> std::optional<PasteOutcome> {
    auto chat = find_sidebar_chat(*window, title);
    if (!chat) return PasteOutcome{failed, chat.error()};
    if (auto pressed = invoke_element(chat->element); !pressed) return PasteOutcome{not_possible, pressed.error()};
    settle_for("claude_invoke_select_settle");
    return std::nullopt;
  };
  if (auto stop = select()) return *stop;
  // Only a definite "no" leads to a second press and then to failure; any other answer lets the
  // send go on. The keyboard road is stricter and waits for a "yes".
  if (is_chat_open(*window, title) == ChatOpen::no) {
    if (auto stop = select()) return *stop;
    if (is_chat_open(*window, title) == ChatOpen::no) return {failed, couldnt_open(title)};
  }
  // Finding and opening the chat takes time in which a call-back may arrive, so it is checked
  // again before the box is changed.
  if (take_cancel(message)) return {failed, std::string(k_cancelled)};

  // A draft already in the box is kept above the message and goes out with it. It is also
  // remembered so that the paths below that give up can put it back.
  const std::string draft = drop_trailing_line_ends(read_typing_box(*window).value_or(""));
  const std::string box_text =
      trim_white_view(draft).empty() ? std::string(message) : draft + "\n" + std::string(message);
  if (auto set = set_typing_box_text(*window, box_text); !set) return {not_possible, set.error()};

  // Starts as an error so that the loop runs at least once. Send is tried up to eight times, each
  // after a pause, and the last error is the one reported.
  std::expected<void, std::string> pressed = std::unexpected(std::string());
  for (int i = 0; i < 8 && !pressed; ++i) {
    settle_for("claude_send_press_retry");
    pressed = press_claude_button(*window, "Send");
  }
  if (!pressed) {
    restore_typing_box(*window, draft);
    return {not_possible, pressed.error()};
  }

  // The message counts as sent once its opening characters are gone from the box; a box that can't
  // be read is taken as empty. An empty needle would be found in any text, so it is accepted at
  // the first check.
  const std::string needle = message_needle(message);
  for (int check = 0; check < 5; ++check) {
    settle_for("claude_sent_check");
    if (fold_white(read_typing_box(*window).value_or("")).find(needle) == std::string::npos || needle.empty())
      return {sent, {}};
  }
  restore_typing_box(*window, draft);
  // Send has been pressed by now, so this is failed and not not_possible: the keyboard road must
  // not enter the same message again.
  return {failed, std::string(k_not_taken)};
}

namespace {

constexpr const char* k_not_in_front = "Claude Desktop isn't in front, so nothing was typed. Try again.";

// Keys go to whatever window has the focus, so none is sent unless Claude's
// window is in front and, for typing, its message box has the focus. (A
// desktop that cannot tell its foreground window lets the keys go.)
bool keys_reach_claude(platform::WindowId window, bool need_box) {
  auto front = platform::desktop()->foreground_window();
  if (front && *front != window) return false;
  return !need_box || typing_box_has_focus();
}

// Claude is not in front: the Invoke-only road, which needs no keys, or nothing.
std::expected<void, std::string> without_keys(const TypeRequest& request) {
  file_log("info", "Claude Desktop isn't in front; trying to send without the keyboard");
  auto outcome = paste_into_chat(request.title, request.message);
  // Whatever else went wrong on that road, the caller is told that Claude Desktop wasn't in front,
  // as that is why the keyboard was given up.
  if (outcome.kind == PasteOutcome::sent) return {};
  return std::unexpected(std::string(k_not_in_front));
}

// The keyboard road; the caller holds claude_input_lock.
std::expected<void, std::string> type_with_keyboard(const TypeRequest& request) {
  const auto& title = request.title;
  const auto& message = request.message;
  auto window = ensure_claude_desktop(true);
  if (!window) return std::unexpected(window.error());

  InputSimulator input;
  (void)input.tap(Key::named("Alt"));
  bring_to_front(*window);
  settle_for("claude_front_settle");
  if (!keys_reach_claude(*window, false)) return without_keys(request);
  // An open dialog is dismissed before the sidebar is used.
  if (claude_has_dialog(*window)) {
    (void)input.tap(Key::named("Escape"));
    settle_for("claude_dialog_close");
  }

  auto select = [&]() -> std::expected<void, std::string> {
    auto chat = find_sidebar_chat(*window, title);
    if (!chat) return std::unexpected(chat.error());
    if (auto pressed = invoke_element(chat->element); !pressed) return pressed;
    settle_for("claude_chat_select_settle");
    return {};
  };
  if (auto selected = select(); !selected) return selected;
  // Looks up to six times for the chat to be open, then presses it once more and waits. Without a
  // "yes" nothing is typed, as the words could land in another chat.
  bool shown = false;
  for (int round = 0; round < 6 && !shown; ++round) {
    shown = is_chat_open(*window, title) == ChatOpen::yes;
    if (!shown) settle_for("claude_chat_open_poll");
  }
  if (!shown) {
    if (auto selected = select(); !selected) return selected;
    if (!wait_for_chat_open(*window, title)) return std::unexpected(couldnt_open(title));
  }

  auto point = typing_box_point(*window);
  // Without a known box position the click goes to the middle of the window's width,
  // click_from_bottom above its lower edge: left 100, right 1100 and bottom 900 with the default
  // 110 give (600, 790). The sum is made in 64 bits so that large coordinates can't overflow.
  if (!point) {
    std::optional<platform::Rect> rect;
    for (const auto& w : platform::desktop()->windows())
      if (w.id == *window) rect = w.rect;
    if (!rect) return std::unexpected("couldn't find where Claude's window is");
    point = ScreenPoint{static_cast<int32_t>((int64_t{rect->left} + rect->right) / 2),
                        rect->bottom - request.click_from_bottom};
  }
  click_at(point->x, point->y);
  settle_for("claude_click_focus");
  // Up to two more tries to get the focus into the box. Escape may move things about, so the
  // position is read again; the earlier point is kept when none is found.
  for (int round = 0; round < 2 && !typing_box_has_focus(); ++round) {
    if (!keys_reach_claude(*window, false)) return without_keys(request);
    (void)input.tap(Key::named("Escape"));
    settle_for("claude_escape_settle");
    if (auto again = typing_box_point(*window)) point = again;
    click_at(point->x, point->y);
    settle_for("claude_click_focus");
  }

  if (!keys_reach_claude(*window, true)) return without_keys(request);
  // Unlike paste_into_chat, this road removes the draft and leaves only a clipped copy in the log.
  // The focus is checked again after the read because Control+A and Backspace would erase text in
  // another window.
  if (auto draft = non_blank(read_typing_box(*window)); draft && keys_reach_claude(*window, true)) {
    clear_focused_box(input);
    settle_for("claude_clear_settle");
    file_log("info", fmt::format("Took “{}” out of Claude's message box before typing your message",
                                 squash_and_clip(*draft, 200)));
  }

  const auto control = Key::named("Control");
  const size_t pasted_files = std::min(request.files.size(), k_max_pasted_files);
  for (size_t i = 0; i < pasted_files; ++i) {
    const auto& path = request.files[i];
    std::expected<void, std::string> copied;
    // Another program may hold the clipboard for a moment, so copying is tried up to ten times. A
    // file that still fails is logged and skipped, and the message goes on without it.
    for (int attempt = 0; attempt < 10; ++attempt) {
      copied = copy_files_to_clipboard(path);
      if (copied) break;
      settle_for("claude_clipboard_file_retry");
    }
    if (!copied) {
      file_log("err", fmt::format("Couldn't put the picture {} on the clipboard for Claude Desktop: {}",
                                  utf8_lossy(path.native()), copied.error()));
      continue;
    }
    // The retries can take a while, so the focus is checked for each file just before its paste.
    if (!keys_reach_claude(*window, true)) return without_keys(request);
    if (input.press(control)) {
      (void)input.tap(Key::of(U'v'));
      (void)input.release(control);
    }
    settle_for("claude_file_paste_settle");
  }

  // The last look for a call-back before the words are pasted. The turns to paste_into_chat below
  // look once more for themselves.
  if (take_cancel(message)) return std::unexpected(std::string(k_cancelled));

  if (!keys_reach_claude(*window, true)) return without_keys(request);
  // Kept to tell two failures apart after the paste: a changed box received foreign text, an
  // unchanged one never received the keys.
  const auto before_paste = read_typing_box(*window);
  SavedClipboard saved;
  if (auto copied = clipboard_error(copy_text_to_clipboard(message)); !copied) return copied;
  auto pasted = paste_keys(input);

  const std::string needle = message_needle(message);
  if (const auto after_paste = read_typing_box(*window); has_other_text(after_paste, needle)) {
    saved.put_back();
    if (after_paste != before_paste) {
      // Another program copied between our copy and the paste: what landed in
      // the box is its text, which must not go out with the message.
      if (!set_typing_box_text(*window, before_paste.value_or(""))) {
        if (keys_reach_claude(*window, true)) clear_focused_box(input);
        return std::unexpected(std::string(k_not_taken));
      }
      file_log("info", "Another program changed the clipboard before the paste: took its text out of Claude's box "
                       "and sent the words without the keyboard");
    } else {
      file_log("info",
               "The keyboard didn't reach Claude Desktop, so the pictures couldn't be pasted: sent the words with "
               "where the pictures are saved");
    }
    // paste_into_chat treats whatever is in the box as a draft to send along, which is why foreign
    // text had to be taken out first.
    auto outcome = paste_into_chat(title, message);
    if (outcome.kind == PasteOutcome::sent) return {};
    return std::unexpected(
        fmt::format("Claude Desktop didn't take it, so it wasn't sent ({}). Try again.", outcome.text));
  }
  std::expected<void, std::string> entered = pasted;
  // The focus may have moved since the paste, and Enter in another window could set off something
  // there.
  if (pasted && !keys_reach_claude(*window, true)) {
    saved.put_back();
    return std::unexpected(std::string(k_not_in_front));
  }
  if (pasted) entered = input.tap(Key::named("Enter"));
  settle_for("claude_enter_settle");
  // Put back only after the pause, because a program reads the clipboard when it handles the paste
  // keys, not when they are sent; restoring sooner could paste the old text.
  saved.put_back();
  if (!entered) return typing_error(entered);

  // While the box still holds the message, the first two checks click it and press Enter again,
  // making three presses at most. The third empties the box instead, so that words reported as
  // unsent don't stay there.
  for (int check = 1; check <= 3; ++check) {
    settle_for("claude_sent_check");
    if (!typing_box_holds(*window, needle)) return {};
    if (auto box = typing_box_point(*window)) {
      click_at(box->x, box->y);
      settle_for("claude_click_focus");
    }
    if (!keys_reach_claude(*window, true)) return std::unexpected(std::string(k_not_in_front));
    if (check < 3) {
      (void)input.tap(Key::named("Enter"));
    } else if (typing_box_has_focus()) {
      clear_focused_box(input);
    }
  }
  return std::unexpected(std::string(k_not_taken));
}

}  // namespace

std::expected<void, std::string> type_message_job(const TypeRequest& request) {
  {
    // Held through both roads, since two jobs clicking and typing at once would mix their
    // messages. It is released before the message is recorded.
    std::unique_lock input_lock(claude_input_lock());
#ifdef TOVAN_TEST_HOOKS
    {
      // The hook is copied out and run with its mutex free, so it may itself set another hook
      // without a deadlock.
      std::function<void()> hook;
      {
        std::lock_guard lock(g_hook_mutex);
        hook = g_after_input_lock;
      }
      if (hook) hook();
    }
#endif
    // The job may have waited long for the lock behind another message, so a call-back from that
    // time is honoured before anything is opened.
    if (take_cancel(request.message)) return std::unexpected(std::string(k_cancelled));
    bool sent = false;
    // paste_into_chat carries text only, so a message with files goes straight to the keyboard.
    if (request.files.empty()) {
      auto outcome = paste_into_chat(request.title, request.message);
      if (outcome.kind == PasteOutcome::failed) return std::unexpected(outcome.text);
      if (outcome.kind == PasteOutcome::sent) {
        sent = true;
      } else {
        file_log("info", fmt::format("Typing it in instead, so the mouse is needed for a moment: {}", outcome.text));
      }
    }
    if (!sent)
      if (auto typed = type_with_keyboard(request); !typed) return typed;
  }
  chats::record_typed_in(request.message);
  return {};
}

#ifdef TOVAN_TEST_HOOKS
void clear_cancellations_for_tests() {
  auto& list = cancellations();
  std::lock_guard lock(list.mutex);
  list.entries.clear();
}

void set_after_input_lock_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_after_input_lock = std::move(hook);
}
#endif

}  // namespace tovan
