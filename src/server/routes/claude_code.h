#pragma once
// The phone's routes for the Claude Code chats on this PC and the folder new
// chats work in.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

inline constexpr std::string_view k_claude_code_label = "Claude Code";
inline constexpr std::string_view k_claude_folder_label = "Claude CLI folder";

// GET /v1/tovan/cli/chats → {"chats": [...]}.
Task<Response> cli_chats_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/cli/history?id=&after= → the chat's history.
Task<Response> cli_history_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/cli/send {id, folder, text} → {"delivered": true}.
Task<Response> cli_send_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/cli/folders?path= → {chosen, folders, parent, path}.
Task<Response> cli_folders_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/cli/folder {path} → {"ok": true}.
Task<Response> cli_folder_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

// A start index: decimal digits with an optional leading "+"; anything else
// (empty, negative, not a number, too large) gives 0.
uint64_t start_index(std::string_view text);
// The first value of a query key as sent, escapes decoded but a "+" kept.
std::string number_in_query(const Request& req, std::string_view key);

}  // namespace tovan
