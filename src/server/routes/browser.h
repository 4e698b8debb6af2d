#pragma once
// Browser jobs over HTTP: the extension's poll, approval and report, the
// phone's and the window's job routes, and the agent tool server's gate.
#include <memory>
#include <string_view>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

inline constexpr std::string_view k_browser_jobs_label = "Browser jobs";
inline constexpr std::string_view k_browser_extension_label = "Tovan browser extension";
// Each of a report's page, result, error and evidence entries, written compactly.
inline constexpr size_t k_browser_report_part_limit = 4u << 20;
inline constexpr std::string_view k_browser_report_too_large = "That browser report is too large.";

Task<Response> handle_extension_next(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> handle_extension_approve(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> handle_extension_report(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

Task<Response> handle_browser_pending(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> handle_browser_status(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> handle_browser_create(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> handle_browser_action(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> handle_browser_complete(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> handle_browser_cancel(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> handle_browser_revoke(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

// POST /v1/tovan/tools/mcp and /rpc: one JSON-RPC message for the agent tools.
Task<Response> tools_rpc_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
