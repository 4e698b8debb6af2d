/*
 * Reads and operates Claude Desktop's window on behalf of the phone. For a read,
 * claude_asking_job() lists the window's elements, prompt_elements() copies them into plain
 * records, and prompt_choices() and prompt_question() work on those records alone, without
 * touching the window. Stopping and answering instead find the window, open the named chat through
 * the sidebar when a title is given, and then press a button. Both hold claude_input_lock() while
 * they click in the sidebar, and a settle time follows that click so the chat can appear before a
 * button is looked for.
 */
#include "bridges/claude/claude_chat_ops.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "bridges/claude/claude_sidebar.h"
#include "bridges/claude/claude_window.h"
#include "bridges/ui/shared_read.h"
#include "bridges/claude/typing_box.h"
#include "bridges/ui/ui_toolkit.h"
#include "core/text.h"
#include "core/text_utils.h"

namespace tovan {

namespace {

using platform::Key;

// Compared for equality with what button_label_key() returns, so an entry must be spelled exactly
// as that function gives it. "send anyway" counts only under the extra condition in
// prompt_choices().
constexpr std::string_view k_answer_keys[] = {"allow",
                                              "allow once",
                                              "allow always",
                                              "allow for this chat",
                                              "always allow",
                                              "approve",
                                              "accept",
                                              "yes, allow",
                                              "yes, and don't ask again",
                                              "deny",
                                              "don't allow",
                                              "reject",
                                              "no, don't allow",
                                              "reject and tell claude what to do differently",
                                              "send anyway"};

// Tried in this order; the first one that can be pressed ends the search.
constexpr std::string_view k_stop_buttons[] = {"Stop", "Stop response", "Stop generating", "Interrupt"};

// A missing rectangle, or one without width or height, counts as not drawn. Callers read the
// rectangle's fields only after this test.
bool drawn(const std::optional<platform::Rect>& r) { return r && r->right > r->left && r->bottom > r->top; }

std::string trimmed(std::string_view s) { return std::string(trim_white_view(s)); }

// The phone's words in a log line: a screenful at most.
std::string for_log(std::string_view phone_text) { return clip_chars(phone_text, 200, "…"); }

// Keeps the order of the listing, which prompt_choices() relies on. An element whose rectangle
// can't be read stays in the list without one, so it can still mark a held message but is never
// offered as a choice.
std::vector<PromptElement> prompt_elements(const std::vector<UiElement>& listed) {
  std::vector<PromptElement> out;
  out.reserve(listed.size());
  for (const auto& e : listed) {
    PromptElement p{e.control_type, e.name, std::nullopt};
    if (auto r = e.element->rect()) p.rect = *r;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<std::string> prompt_choices(const std::vector<PromptElement>& elements) {
  // The first pass gathers context from the entire list, because a "held" mark may come after the
  // button it gives meaning to.
  bool held = false;
  std::optional<size_t> own_session;
  for (size_t i = 0; i < elements.size(); ++i) {
    const auto& e = elements[i];
    const auto name = trim_white_view(e.name);
    if (e.control_type != platform::k_type_button && ascii_equal_ignoring_case(name, "held")) held = true;
    if (!own_session && e.control_type == k_type_text && ascii_equal_ignoring_case(name, k_own_session_question))
      own_session = i;
  }
  std::vector<std::string> choices;
  for (size_t i = 0; i < elements.size(); ++i) {
    const auto& e = elements[i];
    if (e.control_type != platform::k_type_button || trim_white_view(e.name).empty()) continue;
    const std::string key = button_label_key(e.name);
    // These two labels are too general to count alone, so they are answers only when listed after
    // the own-session question.
    const bool session_answer = own_session && i > *own_session && (key == "do it here" || key == "new session");
    const bool answer = std::ranges::find(k_answer_keys, key) != std::end(k_answer_keys) && (key != "send anyway" || held);
    if (!session_answer && !answer) continue;
    if (!drawn(e.rect)) continue;
    std::string text = fold_white(e.name);
    // Only neighbours with equal text are merged: Allow, Allow, Deny gives two choices, while
    // Allow, Deny, Allow keeps three.
    if (choices.empty() || choices.back() != text) choices.push_back(std::move(text));
  }
  // One button alone is not taken for a prompt, since a single "Approve" may belong to something
  // else on the page; "send anyway" is the exception. An empty result means that nothing is being
  // asked.
  if (choices.size() < 2 && !(choices.size() == 1 && ascii_equal_ignoring_case(choices[0], "send anyway"))) return {};
  return choices;
}

std::string prompt_question(const std::vector<PromptElement>& elements, const std::vector<std::string>& choices) {
  struct Text {
    std::string name;
    int32_t top;
  };
  std::vector<Text> texts;
  std::optional<int32_t> buttons_top;
  std::vector<std::string> keys;
  // Brings the choices to lower case so they can be matched with button_label_key() of the buttons
  // in this listing.
  for (const auto& c : choices) keys.push_back(lower_case(trim_white_view(c)));
  for (const auto& e : elements) {
    if (!drawn(e.rect)) continue;
    const std::string name = trimmed(e.name);
    // Texts of 8 characters or fewer are left out as too short to be a question; 9 is the shortest
    // kept.
    if (e.control_type == k_type_text && char_count(name) > 8) texts.push_back({name, e.rect->top});
    if (e.control_type == platform::k_type_button && std::ranges::find(keys, button_label_key(e.name)) != keys.end())
      buttons_top = std::min(buttons_top.value_or(e.rect->top), e.rect->top);
  }
  std::string chosen;
  auto own = std::ranges::find_if(texts, [](const Text& t) { return ascii_equal_ignoring_case(t.name, k_own_session_question); });
  const bool anyway = std::ranges::any_of(choices, [](const std::string& c) { return ascii_equal_ignoring_case(c, "send anyway"); });
  if (own != texts.end()) {
    // The closest text below the question is added on a second line, chosen by position and not by
    // listing order.
    const Text* below = nullptr;
    for (const auto& t : texts)
      if (t.top > own->top && (!below || t.top < below->top)) below = &t;
    chosen = below ? own->name + "\n" + below->name : own->name;
  } else if (auto limit = std::ranges::find_if(texts, [](const Text& t) { return lower_case(t.name).find("usage limit") != std::string::npos; });
             anyway && limit != texts.end()) {
    chosen = limit->name;
  } else if (buttons_top) {
    const Text* nearest = nullptr;
    for (const auto& t : texts) {
      // Only texts 1 to 399 above the buttons qualify, and the lowest wins. With buttons at 600, a
      // text at 180 is too far (420), and of 450 and 560 the one at 560 is taken. At equal heights
      // the later one listed wins. The subtraction is done in 64 bits so that extreme coordinates
      // cannot overflow.
      const int64_t gap = int64_t{*buttons_top} - t.top;
      if (gap >= 1 && gap <= 399 && (!nearest || t.top >= nearest->top)) nearest = &t;
    }
    if (nearest) chosen = nearest->name;
  }
  // When no rule above found a text, this is the empty string.
  return squash_and_clip(chosen, 300);
}

std::expected<void, std::string> stop_claude_job(AppState& state, std::string_view title) {
  // Held until the function returns, so no other holder of the lock can click or type between
  // opening the chat and pressing stop.
  std::lock_guard input_lock(claude_input_lock());
  auto window = ensure_claude_desktop(false);
  if (!window) return std::unexpected(window.error());
  InputSimulator input;
  (void)input.tap(Key::named("Alt"));
  bring_to_front(*window);
  settle_for("claude_open_front_settle");
  if (!trim_white_view(title).empty()) {
    // A chat that can't be found or located ends the job here, so the chat that happens to be
    // shown is not stopped in its place.
    auto chat = find_sidebar_chat(*window, title);
    if (!chat) return std::unexpected(chat.error());
    auto point = element_center(chat->element);
    if (!point) return std::unexpected(point.error());
    click_at(point->x, point->y);
    settle_for("claude_stop_chat_settle");
  }
  for (auto name : k_stop_buttons) {
    if (press_offered_button(*window, name)) {
      app_log(state, "info", fmt::format("Stopped Claude in “{}” from the phone", for_log(title)));
      return {};
    }
  }
  // Escape goes to whatever window is in front: only into Claude's.
  if (auto front = platform::desktop()->foreground_window(); front && *front != *window)
    return std::unexpected("Claude Desktop isn't in front, so nothing was pressed. Try again.");
  // Reached only when none of the stop buttons could be pressed. Success then means that Escape
  // was sent.
  if (auto pressed = input.tap(Key::named("Escape")); !pressed)
    return std::unexpected(fmt::format("couldn't press Escape: {}", pressed.error()));
  app_log(state, "info", fmt::format("Stopped Claude in “{}” from the phone (Escape)", for_log(title)));
  return {};
}

std::expected<void, std::string> answer_claude_job(AppState& state, std::string_view title, std::string_view choice) {
  // Opening a chat clicks in the sidebar, which must not land in the middle of
  // a message being typed; pressing a button of the chat shown needs no lock.
  std::unique_lock<std::mutex> input_lock;
  // Taken before the window is looked up and kept to the end, so the press below still meets the
  // chat opened here.
  if (!trim_white_view(title).empty()) input_lock = std::unique_lock(claude_input_lock());
  auto window = ensure_claude_desktop(false);
  if (!window) return std::unexpected(window.error());
  if (!trim_white_view(title).empty()) {
    if (auto chat = find_sidebar_chat(*window, title)) {
      if (auto point = element_center(chat->element)) {
        click_at(point->x, point->y);
        settle_for("claude_answer_chat_settle");
      }
    }
  }
  // A failed press goes back to the caller with its own error text, and the log line is written
  // only after a press that worked.
  if (auto pressed = press_offered_button(*window, choice); !pressed) return pressed;
  app_log(state, "info", fmt::format("Pressed “{}” in Claude Desktop from the phone", for_log(choice)));
  return {};
}

std::expected<PermissionPrompt, std::string> claude_asking_job() {
  auto window = ensure_claude_desktop(false);
  if (!window) return std::unexpected(window.error());
  auto first = list_window_elements(*window);
  if (!first) return std::unexpected(first.error());
  PermissionPrompt prompt;
  prompt.choices = prompt_choices(prompt_elements(*first));
  // With nothing to answer, the empty prompt is a success and the second listing is saved.
  if (prompt.choices.empty()) return prompt;
  auto second = list_window_elements(*window);
  if (!second) return std::unexpected(second.error());
  // The question comes from the newer listing but is located by the choices of the first. If the
  // buttons have gone in between, the question can be empty while the choices are still filled.
  prompt.question = prompt_question(prompt_elements(*second), prompt.choices);
  return prompt;
}

std::expected<PermissionPrompt, std::string> read_claude_asking() {
  // Static, so that callers go through the same SharedRead; a local one would have nothing to
  // share between calls.
  static SharedRead<std::expected<PermissionPrompt, std::string>> read;
  return read.run([] { return claude_asking_job(); });
}

}  // namespace tovan
