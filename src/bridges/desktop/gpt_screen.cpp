/*
 * Reads the GPT window into a JSON list of controls for the phone. gpt_screen opens a window job,
 * passes each listed element with its index to screen_node, and adds a context text gathered from
 * the text nodes near the top. Elements that fail a check are left out, so "order" can have gaps.
 * The action code uses the same node, id and box-reading functions to recognise a control again,
 * so changing their output also changes what it accepts.
 */
#include "bridges/desktop/gpt_screen.h"

#include <algorithm>

#include "core/utf8.h"

namespace tovan::gpt {

using nlohmann::json;
using platform::ElementRef;

namespace {

constexpr size_t k_edit_text_limit = 120'000;  // characters
constexpr size_t k_runtime_id_parts = 33;

// The type decides first, and only types outside the switch are tested for scrolling: an edit that
// scrolls stays "edit". Several types share "button" because the phone handles them alike, with a
// click.
std::optional<std::string> role_of(int32_t type, const ElementRef& e) {
  switch (type) {
    case 50004: return "edit";
    case 50000: case 50005: case 50019: case 50007: case 50024: case 50011: case 50013: case 50002: case 50003:
      return "button";
    case 50020: return "text";
    default: break;
  }
  // Any failure here counts as not scrolling.
  if (e->offers("scroll").value_or(false) && e->vertically_scrollable().value_or(false)) return "scroll";
  return std::nullopt;
}

// At most n code points of the text.
std::string first_chars(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < text.size() && count < n; ++count) (void)utf8_next(text, at);
  return std::string(text.substr(0, at));
}

int64_t int_or_zero(const json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::string window_text(platform::WindowId window) { return std::to_string(static_cast<int64_t>(window)); }

std::optional<std::string> runtime_id_text(const ElementRef& element) {
  auto id = element->runtime_id();
  // An id of exactly 33 parts still passes. Longer ones are refused rather than cut, since a
  // shortened id could match another control.
  if (!id || id->size() > k_runtime_id_parts) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < id->size(); ++i) {
    // Parts 42, 7 and 3 become "42.7.3".
    if (i) out += '.';
    out += std::to_string((*id)[i]);
  }
  return out;
}

std::string edit_box_text(const ElementRef& element) {
  const std::string name = trim_white(element->name().value_or(""));
  // Some boxes report their placeholder as their value, and it then equals the element's name.
  // With the name "Ask anything", a value of "Ask anything\n" is read as empty; other text comes
  // back untrimmed.
  auto without_placeholder = [&](std::string text) {
    return !name.empty() && name == trim_white(text) ? std::string() : text;
  };
  // The value pattern wins when both are offered. The character limit applies only to the document
  // text below.
  if (element->offers("value").value_or(false)) return without_placeholder(element->value().value_or(""));
  if (element->offers("text").value_or(false))
    return without_placeholder(first_chars(element->document_text().value_or(""), k_edit_text_limit));
  return {};
}

std::optional<json> screen_node(const ElementRef& e, size_t position) {
  if (!e) return std::nullopt;
  auto offscreen = e->offscreen();
  // An unreadable state counts as offscreen.
  if (!offscreen || *offscreen) return std::nullopt;
  auto rect = e->rect();
  if (!rect) return std::nullopt;
  // Widened to 64 bits before subtracting, so extreme coordinates can't overflow.
  const int64_t width = int64_t{rect->right} - rect->left;
  const int64_t height = int64_t{rect->bottom} - rect->top;
  if (width <= 0 || height <= 0) return std::nullopt;
  auto type = e->control_type();
  if (!type) return std::nullopt;
  auto role = role_of(*type, e);
  if (!role) return std::nullopt;
  const std::string name = e->name().value_or("");
  // Edits and scroll areas are useful without a name; a button or text with a blank one gives the
  // phone nothing to show.
  if (trim_white(name).empty() && *role != "edit" && *role != "scroll") return std::nullopt;
  if (name == "Minimize" || name == "Maximize" || name == "Restore" || name == "Close") return std::nullopt;
  auto password = e->password();
  // If the element can't say whether it is a password box, it is treated as one and its value is
  // never read.
  if (!password || *password) return std::nullopt;
  auto id = runtime_id_text(e);
  if (!id) return std::nullopt;
  return json{{"id", *id},
              {"order", position},
              {"role", *role},
              {"text", name},
              {"value", *role == "edit" ? edit_box_text(e) : std::string()},
              {"enabled", e->enabled().value_or(false)},
              {"left", rect->left},
              {"top", rect->top},
              {"width", width},
              {"height", height}};
}

std::string screen_context(const platform::Rect& window_rect, const json& nodes) {
  std::string out;
  bool first = true;
  if (!nodes.is_array()) return out;
  for (const auto& node : nodes) {
    if (!node.is_object() || node.value("role", json()) != "text") continue;
    // For a window at left 200, top 50, a text node counts when its top is below 160 and its left
    // is above 500. A missing or non-integer coordinate is taken as 0.
    if (int_or_zero(node, "top") >= int64_t{window_rect.top} + 110) continue;
    if (int_or_zero(node, "left") <= int64_t{window_rect.left} + 300) continue;
    const auto text = node.find("text");
    if (!first) out += '\n';
    out += text != node.end() && text->is_string() ? text->get<std::string>() : std::string();
    first = false;
  }
  return out;
}

std::expected<json, std::string> gpt_screen() {
  auto job = open_gpt_window_job();
  if (!job) return std::unexpected(job.error());
  const auto window = job->window;
  auto elements = list_gpt_elements(job->automation, window);
  if (!elements) return std::unexpected(elements.error());
  json nodes = json::array();
  for (size_t i = 0; i < elements->size(); ++i)
    if (auto node = screen_node((*elements)[i], i)) nodes.push_back(std::move(*node));
  if (nodes.empty()) return std::unexpected(std::string(k_no_controls));
  platform::Rect rect;
  for (const auto& w : job->automation.desktop->windows())
    if (w.id == window && w.rect) rect = *w.rect;
  // Has to be computed before nodes is moved into the result.
  std::string context = screen_context(rect, nodes);
  return json{{"window", window_text(window)}, {"context", std::move(context)}, {"nodes", std::move(nodes)}};
}

}  // namespace tovan::gpt
