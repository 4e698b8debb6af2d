#pragma once
// The phone's routes around the Claude Desktop chats (its Vizoze Rudaru screen).
#include <memory>
#include <string_view>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

inline constexpr std::string_view k_claude_desktop_label = "Vizoze Rudaru";

// POST /v1/tovan/claude/cancel {text} → {"cancelled": true}: the message is
// not typed into Claude Desktop when its turn comes. Touches no window.
Task<Response> claude_cancel_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
