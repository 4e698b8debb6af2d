#include "server/router.h"

#include <fmt/format.h>

#include <exception>

#include "core/fast_json.h"
#include "server/guard.h"
#include "server/limits.h"
#include "server/throttle.h"

namespace tovan {

namespace {

constexpr std::string_view k_not_loopback_text = "Only another PC on this network can ask to link.";

constexpr size_t k_failure_text_limit = 300;

constexpr std::string_view k_port_pattern = "{port}/{*rest}";

// Decimal digits only (leading zeros allowed), at most 65535.
std::optional<uint16_t> read_path_port(std::string_view segment) {
  if (segment.empty() || segment.size() > 16) return std::nullopt;
  uint32_t value = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

Response too_large() { return text_response(413, "The request body is larger than 64 MiB."); }

// The check of the content type needs only the head; like the one of the
// declared length it comes before the access check.
std::optional<Response> refuse_by_head(const Route& route, const Request& req) {
  if (route.input == Input::json && !is_json_content_type(req.header("content-type").value_or("")))
    return text_response(415, "Expected a JSON body with the content type application/json.");
  return std::nullopt;
}

// Reads and checks the route's inputs once the caller has passed the route's
// access check; a reply when they are refused. share gets the parsed body's
// part of the budget, to be held while the body is in use.
Task<std::optional<Response>> read_inputs(std::shared_ptr<const Router> router, const Route* route,
                                          std::shared_ptr<Request> req, MemoryBudget::Share& share) {
  if (route->input != Input::json) co_return std::nullopt;

  // Callers the route admits without the access code send small bodies only.
  const bool unchecked = !route_needs_access_code(*route, *req) && !is_loopback_program(*req);
  const uint64_t limit = unchecked ? k_unchecked_body_limit : k_body_limit;
  if (req->read_body) {
    const BodyRead read = co_await req->read_body(limit);
    if (read == BodyRead::too_large) co_return too_large();
    if (read == BodyRead::failed) co_return text_response(400, "The request body could not be read.");
  }
  const JsonCost cost = measure_json(req->body);
  if (cost.too_deep) co_return text_response(400, "The request body isn't valid JSON (nested too deeply).");
  // The tree is charged before it is built, so bodies parsed at once never
  // take more memory together than the budget.
  share = co_await router->json_budget().take(cost.estimate());
  if (!share) co_return text_response(503, "The request body is too large to read as JSON on this PC.");
  try {
    req->json = Json::parse(req->body);
  } catch (const Json::parse_error& e) {
    co_return text_response(400, fmt::format("The request body isn't valid JSON (at byte {}).", e.byte));
  } catch (const Json::exception&) {
    // A number out of range and the like: the text itself is not repeated.
    co_return text_response(400, "The request body isn't valid JSON (a value is out of range).");
  }
  if (route->shape) {
    if (auto why = route->shape(req->json))
      co_return text_response(422, fmt::format("The request body doesn't have the expected shape: {}", *why));
  }
  co_return std::nullopt;
}

Task<std::optional<Response>> check_access(std::shared_ptr<const Router> router, const Route* route,
                                           std::shared_ptr<Request> req) {
  AppState& state = router->state();
  switch (route->access) {
    case Access::open:
      co_return std::nullopt;
    case Access::access_code:
      // The handler answers a wrong code itself; here it only keeps the body unread.
      if (!access_code_matches(state, *req)) co_return refusal_response(state, *req, 401, route->label);
      note_access_passed(*req);
      co_return std::nullopt;
    case Access::guard:
      co_return co_await guard_request(router->shared_state(), req, std::string(route->label));
    case Access::guard_caller_address:
      co_return co_await guard_request(router->shared_state(), req, req->peer_ip);
    case Access::not_loopback:
      if (req->peer_loopback) co_return refusal_response(state, *req, 403, k_not_loopback_text);
      co_return std::nullopt;
    case Access::loopback_only:
      if (!is_loopback_program(*req)) co_return refusal_response(state, *req, 403, route->label);
      co_return std::nullopt;
    case Access::agents_only:
      if (!is_agent_program(*req)) co_return refusal_response(state, *req, 403, route->label);
      co_return std::nullopt;
    case Access::loopback_else_guard:
      if (is_loopback_program(*req)) co_return std::nullopt;
      co_return co_await guard_request(router->shared_state(), req, std::string(route->label));
  }
  co_return std::nullopt;
}

Task<Response> dispatch(std::shared_ptr<const Router> router, std::shared_ptr<Request> req) {
  const auto match = router->match(req->method, req->path);
  const bool streamed = match.route && match.route->input == Input::stream;
  if (req->body_length && *req->body_length > k_body_limit && !streamed) co_return too_large();
  if (!match.path_known) co_return empty_response(404);
  // Like the declared length, the path's own shape is refused before any check.
  if (match.bad_port) co_return text_response(400, "The port in the address isn't a number from 0 to 65535.");
  if (!match.route) {
    auto res = empty_response(405);
    res.headers.push_back({"allow", match.allow});
    co_return res;
  }
  // The body is read only for a caller that passed the access check: one
  // without the code cannot hold a connection open by sending it slowly.
  if (auto refused = refuse_by_head(*match.route, *req)) co_return std::move(*refused);
  if (match.port) {
    req->path_port = match.port;
    req->path_rest = std::string(match.rest);
  }
  if (auto refused = co_await check_access(router, match.route, req)) co_return std::move(*refused);
  MemoryBudget::Share body_share;
  if (auto refused = co_await read_inputs(router, match.route, req, body_share)) co_return std::move(*refused);
  co_return co_await match.route->handler(router->shared_state(), req);
}

}  // namespace

Router::Router(std::shared_ptr<AppState> state, std::vector<Route> routes)
    : state_(std::move(state)),
      routes_(std::move(routes)),
      json_budget_(std::make_shared<MemoryBudget>(server_limits().json_parse_budget)) {
  for (const auto& route : routes_) {
    if (route.path.ends_with(k_port_pattern)) {
      port_routes_.emplace_back(route.path.substr(0, route.path.size() - k_port_pattern.size()), &route);
      continue;
    }
    auto& entry = paths_[route.path];
    entry.routes.push_back(&route);
    if (route.method == "ANY") continue;
    if (!entry.allow.empty()) entry.allow += ", ";
    entry.allow += route.method;
    if (route.method == "GET") entry.allow += ", HEAD";
  }
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match out;
  auto it = paths_.find(path);
  if (it == paths_.end()) {
    for (const auto& [prefix, route] : port_routes_) {
      if (!path.starts_with(prefix)) continue;
      const std::string_view tail = path.substr(prefix.size());
      const auto slash = tail.find('/');
      // One non-empty segment, a "/", and at least one byte after it.
      if (slash == 0 || slash == std::string_view::npos || slash + 1 >= tail.size()) continue;
      if (route->method != "ANY" && route->method != (method == "HEAD" ? std::string_view("GET") : method)) continue;
      out.path_known = true;
      out.route = route;
      out.port = read_path_port(tail.substr(0, slash));
      out.bad_port = !out.port;
      out.rest = tail.substr(slash + 1);
      return out;
    }
    return out;
  }
  out.path_known = true;
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  for (const Route* route : it->second.routes) {
    if (route->method == wanted || route->method == "ANY") {
      out.route = route;
      return out;
    }
  }
  out.allow = it->second.allow;
  return out;
}

bool route_needs_access_code(const Route& route, const Request& req) {
  switch (route.access) {
    case Access::access_code:
    case Access::guard:
    case Access::guard_caller_address:
      return true;
    case Access::loopback_else_guard:
      return !is_loopback_program(req);
    default:
      return false;
  }
}

Task<Response> route_request(std::shared_ptr<const Router> router, std::shared_ptr<Request> req) {
  auto turn = co_await throttle_turn(req);
  Response res;
  if (turn.caller_left()) {
    // Nobody reads this; the request is neither handled nor counted.
    res.status = 503;
    co_return res;
  }
  std::optional<std::string> failure;
  // A failure that escapes a check or a handler becomes an error reply, never a dropped connection.
  try {
    res = co_await dispatch(router, req);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // The failure's text may quote the caller: only its start goes out and into the log.
  if (failure)
    res = error_response(router->state(), 500,
                         fmt::format("Tovan Desktop couldn't answer that: {}",
                                     clip_chars(*failure, k_failure_text_limit, "…")));
  turn.record(res);
  co_return res;
}

}  // namespace tovan
