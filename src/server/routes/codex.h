#pragma once
// The phone's routes for the Codex CLI chats on this PC: read one, continue it
// with a new message, stop a run.
#include <memory>
#include <string_view>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

inline constexpr std::string_view k_codex_cli_label = "Codex CLI";
inline constexpr std::string_view k_codex_desktop_label = "Codex Desktop";

// GET /v1/tovan/codex/history?id= → {messages, model, cwd, running, error}.
Task<Response> codex_history_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/codex/send {id, model, text} → a chat completion (always JSON).
Task<Response> codex_send_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/codex/stop {id} → {"stopped": bool}.
Task<Response> codex_stop_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

// GET /v1/tovan/codex/chats → {"chats": [...]}; empty when the job fails.
Task<Response> codex_chats_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/codex-desktop/chats → {"chats": [...]}; empty when the job fails.
Task<Response> codex_desktop_chats_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/codex-desktop/history?id=&title= → {messages, id?, title?,
// working?}, pictures tagged with the answer's own id.
Task<Response> codex_desktop_history_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
