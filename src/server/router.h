#pragma once
// The route table's engine: every request passes the throttle, the body limit,
// the path router, the checks of its head, the route's access check and the
// reading of its inputs, in that order, before its handler runs.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

class MemoryBudget;

inline constexpr uint64_t k_body_limit = 64ull * 1024 * 1024;
// A larger body is read only from a caller that shows the access code (or a
// program on this PC).
inline constexpr uint64_t k_unchecked_body_limit = 1024ull * 1024;

// The check a route makes before its handler runs.
enum class Access {
  open,
  access_code,           // the handler checks the access code itself (pairing)
  guard,                 // guard_request with the route's label
  guard_caller_address,  // guard_request with the caller's address as the label
  not_loopback,          // callers on this PC are refused, relayed ones too
  loopback_only,         // programs on this PC only; the label is the refusal
  loopback_else_guard,   // programs on this PC pass, others face the guard
  agents_only,           // agents on this PC (a fetch's sec-fetch-mode alone allowed); the label is the refusal
};

// stream: the handler reads the body itself, of any length (the 64 MiB limit
// of whole bodies does not apply).
enum class Input { none, json, stream };

using RouteHandler = Task<Response> (*)(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// Why a parsed JSON body does not fit the route (answered 422), or nothing.
using ShapeCheck = std::optional<std::string> (*)(const Json& body);

struct Route {
  std::string_view method;  // "GET" (also answers HEAD), "POST", ..., or "ANY"
  // Matched exactly, or a prefix ending in "{port}/{*rest}": one segment
  // holding a port number, then one or more bytes of any path.
  std::string_view path;
  Access access;
  std::string_view label;   // the guard's label, or the loopback-only refusal
  RouteHandler handler;
  Input input = Input::none;
  ShapeCheck shape = nullptr;
};

class Router {
 public:
  Router(std::shared_ptr<AppState> state, std::vector<Route> routes);

  AppState& state() const { return *state_; }
  const std::shared_ptr<AppState>& shared_state() const { return state_; }
  const std::vector<Route>& routes() const { return routes_; }
  // What the JSON bodies being parsed share (ServerLimits::json_parse_budget).
  MemoryBudget& json_budget() const { return *json_budget_; }

  struct Match {
    const Route* route = nullptr;
    std::string allow;  // the path's methods, when it has none for this request
    bool path_known = false;
    // A parameterised path: its port and rest, or that the port segment is
    // not a number from 0 to 65535.
    std::optional<uint16_t> port;
    std::string_view rest;
    bool bad_port = false;
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct PathEntry {
    std::vector<const Route*> routes;
    std::string allow;
  };
  std::shared_ptr<AppState> state_;
  std::vector<Route> routes_;
  std::unordered_map<std::string_view, PathEntry> paths_;
  // Routes whose path ends in "{port}/{*rest}", by the prefix before it.
  std::vector<std::pair<std::string_view, const Route*>> port_routes_;
  std::shared_ptr<MemoryBudget> json_budget_;
};

// Answers one request through every layer. The router must outlive the call.
Task<Response> route_request(std::shared_ptr<const Router> router, std::shared_ptr<Request> req);

// Whether the route, for this caller, admits only callers with the access code.
bool route_needs_access_code(const Route& route, const Request& req);

}  // namespace tovan
