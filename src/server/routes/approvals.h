#pragma once
// The approval server's gate for Claude Code on this PC, and the phone's view
// of the tool calls that wait for its OK.
#include <memory>
#include <string_view>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

inline constexpr std::string_view k_approvals_label = "Approvals";
inline constexpr std::string_view k_approvals_local_only = "Only for Claude Code running on this PC.";

// GET /v1/tovan/approvals → {"waiting": [...]}.
Task<Response> approvals_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/approvals/answer {id, allow} → {"answered": …}.
Task<Response> approvals_answer(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/approvals/mcp and /rpc: one JSON-RPC message; 204 when it
// needs no reply.
Task<Response> approvals_rpc_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
