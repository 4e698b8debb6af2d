#pragma once
// The route table of the local HTTP API: {method, path, access, handler}. A
// route is listed once its handler exists.
#include <memory>
#include <string_view>
#include <vector>

#include "server/router.h"

namespace tovan {

inline constexpr std::string_view k_greeting =
    "Tovan Desktop is running. Point the Tovan app at this address (ending in /v1).";

std::vector<Route> route_table();
// The table with the shared state, as the listener serves it.
std::shared_ptr<const Router> build_router(std::shared_ptr<AppState> state);

// GET "/" and "/v1": the plain greeting.
Task<Response> root_greeting(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET on the agent tool endpoints: 405 and nothing else.
Task<Response> mcp_get_not_allowed(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
