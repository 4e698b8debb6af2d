#pragma once
// The ChatGPT/Codex desktop window read as a flat list of the controls a
// phone can show and operate (a GptScreen of ScreenNode records):
//   {"window": "<handle as signed decimal>", "context": "...",
//    "nodes": [{"id", "order", "role", "text", "value", "enabled",
//               "left", "top", "width", "height"}, ...]}
// Blocking: run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridges/desktop/gpt_window.h"
#include "platform/desktop.h"

namespace tovan::gpt {

inline constexpr std::string_view k_no_controls =
    "ChatGPT isn't exposing its chat controls to Windows accessibility yet. Enable screen-reader support in ChatGPT, "
    "or restart it with --force-renderer-accessibility.";

// The window's screen, or why it can't be read. Holds the window's lock.
std::expected<nlohmann::json, std::string> gpt_screen();

// The element's node at its position in the element list, or nullopt when
// the phone has nothing to do with it (offscreen, no size, no role, a blank
// name where one is needed, a window button, a password, no usable id).
std::optional<nlohmann::json> screen_node(const platform::ElementRef& element, size_t position);
// The runtime id as "a.b.c"; nullopt when it can't be read or has more than 33 parts.
std::optional<std::string> runtime_id_text(const platform::ElementRef& element);
// The text inside an edit element, without a placeholder read back as its value.
std::string edit_box_text(const platform::ElementRef& element);
// The text nodes near the window's top, right of its sidebar, joined by "\n".
std::string screen_context(const platform::Rect& window_rect, const nlohmann::json& nodes);
// The window handle as the screen writes it.
std::string window_text(platform::WindowId window);

}  // namespace tovan::gpt
