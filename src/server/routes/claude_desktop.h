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

// GET /v1/tovan/claude/usage → {"label", "limits"}: the usage line Claude
// Desktop shows and Claude Code's last usage report, or 503.
Task<Response> claude_usage(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/claude/asking?chat= → {"question", "choices"}, or {"choices": []}.
Task<Response> claude_asking(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/claude/answer {chat, choice} → {"pressed": true}, 400, 500 or 502.
Task<Response> claude_answer(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/claude/new {text, app} → {"started": true}, 400, 500 or 502:
// a new Claude Desktop chat, or a Cursor chat when app is "cursor".
Task<Response> claude_new_chat(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/claude/rename {chat, name} → {"renamed": true}, 500 or 502.
Task<Response> claude_rename(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/claude/stop {chat} → {"stopped": true}, 500 or 502.
Task<Response> claude_stop(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

// GET /v1/tovan/claude/chats → {"chats": [...]}: Claude Desktop's chats with
// what Claude does in each, then Cursor's; starts Claude Desktop in the
// background when its window is missing.
Task<Response> claude_chats_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/claude/start → {"started": true}, or 503.
Task<Response> claude_start(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/claude/history?id=&title=&after=&steps= → the chat's history
// with its live state, or 404.
Task<Response> claude_history(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/claude/picture?name=&chat= → the picture's bytes, 400 or 404.
Task<Response> claude_picture(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET and POST /v1/tovan/claude/accounts → {accounts, chosen, picked}.
Task<Response> claude_accounts_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> claude_accounts_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/claude/accounts/chats?account= → {"chats": [...]}.
Task<Response> claude_accounts_chats(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/claude/accounts/continue {account, id} → {"ok": true, "title"}, or 409.
Task<Response> claude_accounts_continue(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
