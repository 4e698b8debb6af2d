/*
 * Reads Claude Desktop's sidebar out of the window's element list and acts on what it finds. Chat
 * titles come from the "More options" buttons, and each title is then matched to its row button,
 * whose remaining words give the status. Finding a chat repeats that reading while scrolling,
 * turning the wheel and leaving dialogs or other views. Buttons and menu entries are pressed
 * through the element where possible, else with a click at its centre. Status reads are shared
 * among callers that ask at the same time, while opening a chat holds the input lock.
 */
#include "bridges/claude/claude_sidebar.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "bridges/claude/claude_desktop_app.h"
#include "bridges/claude/claude_window.h"
#include "bridges/ui/ui_toolkit.h"
#include "core/crash.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"

namespace tovan {

namespace {

bool is_status_word(std::string_view word) {
  return std::ranges::find(k_sidebar_status_words, word) != std::end(k_sidebar_status_words);
}

// "<title> <status word>", nothing more: the word.
std::optional<std::string_view> title_and_status(std::string_view name, std::string_view title) {
  // The + 1 stands for the space, so a name that passes has at least one character after it and
  // the index below is in range.
  if (name.size() <= title.size() + 1 || !name.starts_with(title) || name[title.size()] != ' ') return std::nullopt;
  auto word = name.substr(title.size() + 1);
  if (!is_status_word(word)) return std::nullopt;
  return word;
}

// Words before the title, such as a status the sidebar puts first.
bool words_then_title(std::string_view name, std::string_view title) {
  // Accepts one to three words in front of the title. For "Plan", "two words Plan" passes, while
  // "a b c d Plan" has four pieces and fails. The exclusions drop other buttons that can end with
  // the same title, and a comma in front rules a name out too.
  if (name.size() <= title.size() || !name.ends_with(title)) return false;
  if (name[name.size() - title.size() - 1] != ' ') return false;
  if (name.starts_with("More options") || name.find("nested sessions") != std::string_view::npos ||
      name.starts_with("Received message from") || name.starts_with("Sent message to"))
    return false;
  const auto before = trim_white_view(name.substr(0, name.size() - title.size()));
  if (before.empty() || before.find(',') != std::string_view::npos) return false;
  size_t pieces = 1;
  for (char c : before)
    if (c == ' ') ++pieces;
  return pieces < 4;
}

constexpr std::string_view k_started_by = " Started by ";

// The title must stand right before the first " Started by ", alone or after a space. For "Plan",
// "Busy Plan Started by x" matches and "MyPlan Started by x" doesn't.
bool started_by_row(std::string_view name, std::string_view title) {
  const auto at = name.find(k_started_by);
  if (at == std::string_view::npos) return false;
  const auto before = name.substr(0, at);
  if (before == title) return true;
  return before.size() > title.size() && before.ends_with(title) && before[before.size() - title.size() - 1] == ' ';
}

// The rules run from strict to loose, and each is tried on all buttons before the next, so an
// exact name wins over a looser match listed earlier. Null when no rule fits.
const UiElement* find_row(const std::vector<const UiElement*>& buttons, std::string_view title) {
  const std::function<bool(std::string_view)> rules[] = {
      [&](std::string_view n) { return n == title; },
      [&](std::string_view n) { return title_and_status(n, title).has_value(); },
      [&](std::string_view n) { return words_then_title(n, title); },
      [&](std::string_view n) { return started_by_row(n, title); },
  };
  for (const auto& rule : rules)
    for (const auto* b : buttons)
      if (rule(b->name)) return b;
  return nullptr;
}

std::string row_status(std::string_view name, std::string_view title) {
  if (auto word = title_and_status(name, title)) return std::string(*word);
  // Without the marker, find gives npos and the whole name is kept. "Busy Plan Started by x"
  // becomes "Busy Plan", and its status "Busy"; a row that is only the title has an empty status.
  auto base = name.substr(0, name.find(k_started_by));
  if (base.size() > title.size() && base.ends_with(title))
    return std::string(trim_white_view(base.substr(0, base.size() - title.size())));
  return {};
}

// The sidebar's scroll area: the scrollable element furthest left.
std::expected<platform::ElementRef, std::string> sidebar_scroll_area(platform::WindowId window) {
  auto elements = list_window_elements(window);
  if (!elements) return std::unexpected(elements.error());
  platform::ElementRef best;
  std::optional<int32_t> best_left;
  bool found = false;
  for (const auto& e : *elements) {
    if (!e.element->vertically_scrollable().value_or(false)) continue;
    auto rect = e.element->rect();
    // A rectangle that can't be read counts as furthest right.
    std::optional<int32_t> left = rect ? std::optional<int32_t>(rect->left) : std::nullopt;
    // The first scrollable element is taken even when its position is unknown; after that only a
    // known and smaller left edge replaces it. Lefts of 300, unreadable and 0 end with 0.
    bool better = !found || (left && (!best_left || *left < *best_left));
    if (better) {
      best = e.element;
      best_left = left;
      found = true;
    }
  }
  if (!found) return std::unexpected("no scroll area");
  return best;
}

std::expected<void, std::string> press(const UiElement& entry) {
  // Invoking the element needs no mouse; the click is the fallback and needs the entry to be on
  // screen.
  if (invoke_element(entry.element)) return {};
  auto point = element_center(entry.element);
  if (!point) return std::unexpected(point.error());
  click_at(point->x, point->y);
  return {};
}

}  // namespace

// Makes one pass over the "More options" buttons, since they carry the bare title while a row's
// name may have a status around it. Titles are unique in the result: a second chat of the same
// title is dropped, and a title without a matching row is left out. An empty list is a success,
// which callers must tell apart from an error.
std::expected<std::vector<SidebarSession>, std::string> parse_sidebar_sessions(platform::WindowId window) {
  auto elements = list_window_elements(window);
  if (!elements) return std::unexpected(elements.error());
  // These point into elements, which has to stay alive and unchanged while they are used.
  std::vector<const UiElement*> buttons;
  for (const auto& e : *elements)
    if (e.control_type == platform::k_type_button) buttons.push_back(&e);
  std::vector<SidebarSession> out;
  const auto prefix = claude_desktop::k_more_options_prefix;
  for (const auto* more : buttons) {
    if (!more->name.starts_with(prefix)) continue;
    std::string title = more->name.substr(prefix.size());
    if (std::ranges::any_of(out, [&](const SidebarSession& s) { return s.title == title; })) continue;
    const auto* row = find_row(buttons, title);
    if (!row) continue;
    std::string status = row_status(row->name, title);
    out.push_back({std::move(title), std::move(status), row->element});
  }
  return out;
}

std::optional<SidebarSession> wait_for_sidebar_session(platform::WindowId window, std::string_view title,
                                                       int64_t pause_ms) {
  // One pause, then a single look. An unreadable list gives the same nullopt as a missing chat, so
  // callers can't tell the two apart here.
  settle_ms(pause_ms);
  auto sessions = parse_sidebar_sessions(window);
  if (!sessions) return std::nullopt;
  for (auto& s : *sessions)
    if (s.title == title) return std::move(s);
  return std::nullopt;
}

// Tries the cheapest way first and stops at the first hit: two plain looks, then scrolling, then
// the wheel, then closing a dialog, showing the sidebar and going back. It may move the view and
// send input, so callers hold claude_input_lock, and it can take many pauses before it fails.
std::expected<SidebarSession, std::string> find_sidebar_chat(platform::WindowId window, std::string_view title) {
  auto d = platform::desktop();
  if (auto s = wait_for_sidebar_session(window, title, 0)) return std::move(*s);
  if (auto s = wait_for_sidebar_session(window, title, timing_ms("claude_sidebar_second_look"))) return std::move(*s);

  bool scrolled = false;
  for (int step = 0; step <= 20; ++step) {
    auto area = sidebar_scroll_area(window);
    // A failure before the first scroll leaves scrolled false, which leads to the wheel. After one
    // successful step the wheel is skipped, even if a later step fails.
    if (!area) break;
    // Steps 0 to 20 give 0, 5, 10 and so on up to 100 percent, so the list is looked at from top
    // to bottom.
    const double percent = std::clamp(step * 5.0, 0.0, 100.0);
    if (!(*area)->set_scroll_percent(-1, percent)) break;
    scrolled = true;
    if (auto s = wait_for_sidebar_session(window, title, timing_ms("claude_sidebar_scroll_look"))) return std::move(*s);
  }

  if (!scrolled) {
    std::optional<platform::Rect> rect;
    for (const auto& w : d->windows())
      if (w.id == window) rect = w.rect;
    if (!rect) return std::unexpected("couldn't find where Claude's window is");
    // The wheel acts where the mouse is, so the point must lie over the sidebar: a little in from
    // the left edge, at half height. The sum is made in 64 bits so that it can't overflow.
    const int32_t x = rect->left + 120;
    const int32_t y = static_cast<int32_t>((int64_t{rect->top} + rect->bottom) / 2);
    // One long turn brings the list to one end; the short turns the other way then pass over it
    // with a look after each.
    wheel_at(x, y, 40);
    if (auto s = wait_for_sidebar_session(window, title, timing_ms("claude_wheel_first_look"))) return std::move(*s);
    for (int i = 0; i < 25; ++i) {
      wheel_at(x, y, -3);
      if (auto s = wait_for_sidebar_session(window, title, timing_ms("claude_wheel_look"))) return std::move(*s);
    }
  }

  // Escape goes to whichever window is in front, so it is sent only when that is known to be this
  // one and a dialog is open.
  if (claude_has_dialog(window) && d->foreground_window() == window) {
    InputSimulator input;
    (void)input.tap(platform::Key::named("Escape"));
    settle_ms(timing_ms("claude_dialog_close"));
  }
  (void)press_offered_button(window, "Show sidebar");
  settle_ms(timing_ms("claude_show_sidebar_settle"));
  // The look comes before the press, so "Back" isn't used when showing the sidebar was enough.
  for (int i = 0; i < 2; ++i) {
    if (auto s = wait_for_sidebar_session(window, title, timing_ms("claude_back_look"))) return std::move(*s);
    (void)press_offered_button(window, "Back");
  }
  // This look only chooses the message: with chats listed, just the wanted one is missing; with
  // none, or an error, the list itself is the trouble.
  auto sessions = parse_sidebar_sessions(window);
  if (sessions && !sessions->empty())
    return std::unexpected(fmt::format("Bad connection — couldn't reach “{}” just now. Try again.", title));
  return std::unexpected("Claude Desktop's chat list can't be read just now. Restarting Claude Desktop fixes it.");
}

std::expected<ScreenPoint, std::string> element_center(const platform::ElementRef& element) {
  // Scrolling moves the element, so the rectangle is read only after the pause. The point holds
  // only until the view moves again; callers click it straight away.
  if (element->scroll_into_view()) settle_ms(timing_ms("claude_scroll_into_view"));
  auto rect = element->rect();
  if (!rect) return std::unexpected(platform::desktop_error_text(rect.error()));
  // An empty rectangle has no point to click and is refused here, before a caller can click on
  // something else.
  if (rect->right <= rect->left || rect->bottom <= rect->top)
    return std::unexpected("that chat isn't visible in Claude's sidebar");
  return ScreenPoint{static_cast<int32_t>((int64_t{rect->left} + rect->right) / 2),
                     static_cast<int32_t>((int64_t{rect->top} + rect->bottom) / 2)};
}

void wheel_at(int32_t x, int32_t y, int32_t notches) {
  auto d = platform::desktop();
  (void)d->move_mouse(x, y);
  (void)d->wheel(notches);
}

// Reduces a button's name to its label by dropping keyboard hints: "Send now Ctrl+Enter" becomes
// "send now". Hint words go wherever they stand, so "Enter name" becomes "name";
// press_offered_button therefore compares the full name as well.
std::string button_label_key(std::string_view name) {
  static constexpr std::string_view hints[] = {"ctrl",  "shift",  "alt", "cmd", "esc", "escape", "enter",
                                               "return", "⏎",     "↵",   "⌘",   "⇧",   "⌥",      "⎋"};
  static constexpr std::string_view hint_prefixes[] = {"ctrl+", "shift+", "alt+", "cmd+"};
  std::string out;
  for (const auto& word : split_white(lower_case(trim_white_view(name)))) {
    if (std::ranges::find(hints, word) != std::end(hints)) continue;
    if (std::ranges::any_of(hint_prefixes, [&](std::string_view p) { return word.starts_with(p); })) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::expected<void, std::string> press_offered_button(platform::WindowId window, std::string_view name) {
  const std::string wanted = lower_case(trim_white_view(name));
  auto elements = list_window_elements(window);
  if (!elements) return std::unexpected(elements.error());
  // Goes from the end, so of several buttons with the same label the one listed last is pressed.
  for (auto it = elements->rbegin(); it != elements->rend(); ++it) {
    if (it->control_type != platform::k_type_button) continue;
    if (lower_case(trim_white_view(it->name)) != wanted && button_label_key(it->name) != wanted) continue;
    if (invoke_element(it->element)) return {};
    auto point = element_center(it->element);
    if (!point) return std::unexpected(fmt::format("“{}” isn't on screen", it->name));
    click_at(point->x, point->y);
    return {};
  }
  return std::unexpected(fmt::format("Claude isn't offering “{}” right now", name));
}

// Unlike press_offered_button it takes the first match, accepts menu and list items too, and
// compares the whole name without dropping key hints. The rename uses it both to open a row's menu
// and to choose an entry, and can poll it because a miss presses nothing.
std::expected<void, std::string> press_menu_entry(platform::WindowId window, std::string_view name) {
  const std::string wanted = lower_case(trim_white_view(name));
  auto elements = list_window_elements(window);
  if (!elements) return std::unexpected(elements.error());
  for (const auto& e : *elements) {
    if (e.control_type != platform::k_type_button && e.control_type != platform::k_type_menu_item &&
        e.control_type != platform::k_type_list_item)
      continue;
    if (lower_case(trim_white_view(e.name)) != wanted) continue;
    return press(e);
  }
  return std::unexpected(fmt::format("couldn't find “{}” in Claude Desktop", name));
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> sidebar_chats_job() {
  auto window = ensure_claude_desktop(false);
  if (!window) return std::unexpected(window.error());
  auto sessions = parse_sidebar_sessions(*window);
  if (!sessions) return std::unexpected(sessions.error());
  // An empty list gets one more look after a pause before it becomes an error, while an unreadable
  // one fails at once.
  if (sessions->empty()) {
    settle_ms(timing_ms("claude_sidebar_retry"));
    sessions = parse_sidebar_sessions(*window);
    if (!sessions) return std::unexpected(sessions.error());
    if (sessions->empty()) return std::unexpected("Couldn't see Claude's chat list. Is the sidebar showing?");
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(sessions->size());
  for (auto& s : *sessions) out.emplace_back(std::move(s.title), std::move(s.status));
  return out;
}

// Lets one caller read while those arriving meanwhile wait and share its result, errors included.
// Nothing is kept for later: a call that finds no read under way starts a new one.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_sidebar_statuses() {
  using Rows = std::expected<std::vector<std::pair<std::string, std::string>>, std::string>;
  static std::mutex mutex;
  static std::condition_variable done;
  static bool reading = false;
  static uint64_t reads_done = 0;
  static Rows last = std::unexpected(std::string());
  std::unique_lock lock(mutex);
  if (reading) {
    // Waiting on the counter rather than on reading matters: a waiter that wakes after the next
    // read has begun would find reading true again and go on waiting.
    const uint64_t seen = reads_done;
    done.wait(lock, [&] { return reads_done != seen; });
    return last;
  }
  reading = true;
  // The mutex is free during the slow read; otherwise later callers would block on it and then
  // read again one by one.
  lock.unlock();
  Rows rows = std::unexpected(std::string());
  // An exception escaping here would leave reading true, and later callers would wait forever.
  try {
    rows = sidebar_chats_job();
  } catch (...) {
    rows = std::unexpected(current_exception_message());
  }
  lock.lock();
  last = rows;
  reading = false;
  ++reads_done;
  done.notify_all();
  return rows;
}

// Holds the input lock from bringing the window forward to the click, so no other holder can move
// the list or the focus in between. Success means the row was clicked; whether the chat opened
// isn't checked.
std::expected<void, std::string> open_in_claude_job(std::string_view title) {
  std::lock_guard input(claude_input_lock());
  auto window = ensure_claude_desktop(true);
  if (!window) return std::unexpected(window.error());
  {
    InputSimulator keys;
    (void)keys.tap(platform::Key::named("Alt"));
  }
  bring_to_front(*window);
  settle_ms(timing_ms("claude_open_front_settle"));
  auto chat = find_sidebar_chat(*window, title);
  if (!chat) return std::unexpected(chat.error());
  auto point = element_center(chat->element);
  if (!point) return std::unexpected(point.error());
  click_at(point->x, point->y);
  return {};
}

}  // namespace tovan
