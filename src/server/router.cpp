#include "server/router.h"

#include <fmt/format.h>

#include <exception>

#include "core/fast_json.h"
#include "server/guard.h"
#include "server/throttle.h"

namespace tovan {

namespace {

constexpr std::string_view k_not_loopback_text = "Only another PC on this network can ask to link.";

Response too_large() { return text_response(413, "The request body is larger than 64 MiB."); }

Response refused_unchecked(AppState& state, const Route& route, const Request& req) {
  if (route.access == Access::access_code) {
    return refusal_response(state, req, 401, route.label);
  }
  const std::string_view label =
      route.access == Access::guard_caller_address ? std::string_view(req.peer_ip) : route.label;
  return *guard_access_refusal(state, req, label);
}

// Reads and checks the route's inputs; a reply when they are refused.
Task<std::optional<Response>> read_inputs(std::shared_ptr<const Router> router, const Route* route,
                                          std::shared_ptr<Request> req) {
  if (route->input == Input::none) co_return std::nullopt;
  AppState& state = router->state();

  // A large body is not read for a caller who does not know the access code.
  uint64_t limit = k_body_limit;
  bool unchecked = false;
  if (route_needs_access_code(*route, *req) && !access_code_matches(state, *req)) {
    if (req->body_length && *req->body_length > k_unchecked_body_limit)
      co_return refused_unchecked(state, *route, *req);
    limit = k_unchecked_body_limit;
    unchecked = true;
  }

  if (!is_json_content_type(req->header("content-type").value_or("")))
    co_return text_response(415, "Expected a JSON body with the content type application/json.");

  if (req->read_body) {
    const BodyRead read = co_await req->read_body(limit);
    if (read == BodyRead::too_large) co_return unchecked ? refused_unchecked(state, *route, *req) : too_large();
    if (read == BodyRead::failed) co_return text_response(400, "The request body could not be read.");
  }
  // Deeper text would cost a caller without the access code far more memory than it sends.
  if (json_nests_too_deep(req->body)) co_return text_response(400, "The request body isn't valid JSON (nested too deeply).");
  try {
    req->json = Json::parse(req->body);
  } catch (const Json::parse_error& e) {
    co_return text_response(400, fmt::format("The request body isn't valid JSON (at byte {}).", e.byte));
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
    case Access::access_code:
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
    case Access::loopback_else_guard:
      if (is_loopback_program(*req)) co_return std::nullopt;
      co_return co_await guard_request(router->shared_state(), req, std::string(route->label));
  }
  co_return std::nullopt;
}

Task<Response> dispatch(std::shared_ptr<const Router> router, std::shared_ptr<Request> req) {
  if (req->body_length && *req->body_length > k_body_limit) co_return too_large();
  const auto match = router->match(req->method, req->path);
  if (!match.path_known) co_return empty_response(404);
  if (!match.route) {
    auto res = empty_response(405);
    res.headers.push_back({"allow", match.allow});
    co_return res;
  }
  if (auto refused = co_await read_inputs(router, match.route, req)) co_return std::move(*refused);
  if (auto refused = co_await check_access(router, match.route, req)) co_return std::move(*refused);
  co_return co_await match.route->handler(router->shared_state(), req);
}

}  // namespace

Router::Router(std::shared_ptr<AppState> state, std::vector<Route> routes)
    : state_(std::move(state)), routes_(std::move(routes)) {
  for (const auto& route : routes_) {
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
  if (it == paths_.end()) return out;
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
  const auto key = throttle_key(*req);
  if (key) {
    if (const int64_t wait = throttle_wait_ms(*key); wait > 0) co_await sleep_ms(wait);
  }
  Response res;
  std::optional<std::string> failure;
  // A failure that escapes a check or a handler becomes an error reply, never a dropped connection.
  try {
    res = co_await dispatch(router, req);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure)
    res = error_response(router->state(), 500, fmt::format("Tovan Desktop couldn't answer that: {}", *failure));
  if (key) throttle_record(*key, res);
  co_return res;
}

}  // namespace tovan
