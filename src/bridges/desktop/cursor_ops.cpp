#include "bridges/desktop/cursor_ops.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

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
  return !front || *front == window;
}

std::expected<void, std::string> click_center(platform::WindowId window, const CursorElement& element,
                                              std::string_view not_showing) {
  auto centre = cursor_element_center(element);
  if (!centre) return std::unexpected(std::string(not_showing));
  if (!cursor_in_front(window)) return std::unexpected("Cursor's window isn't in front, so nothing was pressed.");
  click_at(centre->first, centre->second);
  return {};
}

}  // namespace

std::vector<std::string> cursor_asking_order(std::vector<std::pair<std::string, int32_t>> buttons) {
  std::ranges::stable_sort(buttons, {}, &std::pair<std::string, int32_t>::second);
  std::vector<std::string> choices;
  for (auto& [word, left] : buttons) add_unique(choices, std::move(word));
  return choices;
}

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
  if (button == elements->end())
    button = std::ranges::find_if(*elements, [](const CursorElement& e) {
      return e.control_type == platform::k_type_button && e.name.starts_with("Stop");
    });
  if (button == elements->end()) return std::unexpected(std::string(k_not_working));
  return click_center(*window, *button, "Cursor's stop button isn't showing");
}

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
  auto step = std::ranges::find_if(conversation->messages.rbegin(), conversation->messages.rend(),
                                   [](const auto& m) { return m.role == "step"; });
  if (step == conversation->messages.rend()) return asking;
  auto lines = text_lines(step->text);
  if (!lines.empty()) asking.question = std::string(lines.back());
  return asking;
}

CursorAsking read_cursor_asking_shared(std::string_view composer_id) {
  using Read = SharedRead<std::expected<CursorAsking, std::string>>;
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
    if (auto it = reads.find(composer_id); it != reads.end() && it->second.use_count() <= 2) reads.erase(it);
  }
  return asking.value_or(CursorAsking{});
}

std::expected<void, std::string> answer_cursor_prompt(std::string_view composer_id, std::string_view choice) {
  const std::string id = current_cursor_chat(composer_id);
  std::lock_guard ui(cursor_ui_lock());
  auto window = find_cursor_window();
  if (!window) return std::unexpected(std::string(k_window_not_open));
  auto elements = list_cursor_elements(*window);
  if (!elements) return std::unexpected(elements.error());
  if (!cursor_chat_is_open(*elements, id)) return std::unexpected(std::string(k_not_open_chat));
  auto button = std::ranges::find_if(*elements, [&](const CursorElement& e) {
    return cursor_clickable(e) && cursor_approval_name(e.name) == std::optional<std::string>(std::string(choice)) &&
           cursor_element_visible(e);
  });
  if (button == elements->end())
    return std::unexpected("Cursor isn't asking “" + std::string(choice) + "” any more.");
  if (button->element->invoke()) return {};
  (void)focus_cursor_window(*window);
  return click_center(*window, *button, "Cursor's button isn't showing");
}

}  // namespace tovan::cursor
