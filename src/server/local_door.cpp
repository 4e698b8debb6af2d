#include "server/local_door.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/async.h"
#include "core/text_utils.h"
#include "platform/peer_user.h"

namespace tovan {

namespace {

// What the connection's reader makes of a header value: line breaks are
// dropped on the way out, blanks around the value on the way in.
std::string read_as_on_the_wire(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value)
    if (ch != '\r' && ch != '\n') out += ch;
  const auto first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

// The call's body, read once, one way, under the limit the route sets, as
// off a connection.
struct CallBody {
  std::string bytes;
  bool taken = false;
  bool in_pieces = false;
};

Task<BodyRead> read_whole_body(std::shared_ptr<CallBody> body, Request* req, uint64_t limit) {
  if (body->in_pieces) co_return BodyRead::failed;
  if (body->taken) co_return BodyRead::ok;
  if (body->bytes.size() > limit) co_return BodyRead::too_large;
  req->body = std::move(body->bytes);
  body->taken = true;
  co_return BodyRead::ok;
}

// All of it is here already: one piece, then the end.
Task<BodyRead> read_body_as_one_piece(std::shared_ptr<CallBody> body, uint64_t limit, std::string* piece) {
  piece->clear();
  if (body->taken) co_return BodyRead::ok;
  if (body->bytes.size() > limit) co_return BodyRead::too_large;
  body->in_pieces = true;
  *piece = std::move(body->bytes);
  body->taken = true;
  co_return BodyRead::ok;
}

// The request as the server's connection would have made it of the call's
// head, with the body already at hand.
std::shared_ptr<Request> request_of(LocalApiCall& call, uint16_t port) {
  auto req = std::make_shared<Request>();
  req->method = call.method;
  const std::string_view target = call.target;
  const auto q = target.find('?');
  req->path = std::string(target.substr(0, q));
  if (req->path.empty()) req->path = "/";
  if (q != std::string_view::npos) req->query = std::string(target.substr(q + 1));
  req->headers.reserve(call.headers.size() + 3);
  req->headers.push_back({"host", fmt::format("127.0.0.1:{}", port)});
  req->headers.push_back({"accept", "*/*"});
  for (auto& [name, value] : call.headers) req->headers.push_back({name, read_as_on_the_wire(value)});
  const bool has_body = call.method == "POST" || !call.body.empty();
  if (has_body) req->headers.push_back({"content-length", std::to_string(call.body.size())});
  req->peer_ip = "127.0.0.1";
  req->peer_loopback = true;
  // The caller is this program: its user is this one.
  req->set_peer_user(platform::this_user());
  req->body_length = call.body.size();
  if (!call.body.empty()) {
    auto body = std::make_shared<CallBody>(CallBody{std::move(call.body)});
    req->read_body = [body, raw = req.get()](uint64_t limit) { return read_whole_body(body, raw, limit); };
    req->read_body_piece = [body](uint64_t limit, std::string& piece) {
      return read_body_as_one_piece(body, limit, &piece);
    };
  }
  // The caller gives up: the handler learns it as it would of a closed connection.
  req->watch_caller = [abandoned = call.abandoned](std::shared_ptr<StopSignal> gone) {
    abandoned->on_fire([gone] { gone->fire(); });
  };
  return req;
}

std::optional<std::string> content_type_of(const Response& res) {
  for (const auto& h : res.headers)
    if (ascii_equal_ignoring_case(h.name, "content-type")) return read_as_on_the_wire(h.value);
  return std::nullopt;
}

// Hands the reply's body to the sink; false when the body broke off or the
// caller went away.
Task<bool> hand_over_body(Response& res, const Request& req, LocalApiSink& sink) {
  if (!res.stream && !res.body_parts.empty()) {
    // A body in parts (a kept history) goes over part by part, as a connection writes it.
    for (const auto& part : res.body_parts) {
      if (!part || part->empty()) continue;
      auto taking = sink.piece(*part);
      if (!co_await std::move(taking)) {
        req.caller_gone()->fire();
        co_return false;
      }
    }
    co_return true;
  }
  if (!res.stream) {
    if (res.body.empty()) co_return true;
    auto taking = sink.piece(res.body);
    const bool taken = co_await std::move(taking);
    if (!taken) req.caller_gone()->fire();
    co_return taken;
  }
  const bool sized = res.stream_length.has_value();
  uint64_t left = sized ? *res.stream_length : 0;
  for (;;) {
    auto next = co_await next_stream_piece(res.stream);
    if (next.broken_off) co_return false;
    auto& piece = next.piece;
    if (!piece) co_return !sized || left == 0;  // shorter than announced: broken off
    if (piece->empty()) continue;
    if (sized) {
      // Longer than announced: a connection would end here, before the piece.
      if (piece->size() > left) co_return false;
      left -= piece->size();
    }
    auto taking = sink.piece(*piece);
    if (!co_await std::move(taking)) {
      req.caller_gone()->fire();
      co_return false;
    }
    if (res.spent) res.spent(std::move(*piece));
  }
}

Task<bool> serve_call(std::weak_ptr<const Router> weak, uint16_t port, LocalApiCall call,
                      std::shared_ptr<LocalApiSink> sink) {
  auto router = weak.lock();
  if (!router) co_return false;
  auto req = request_of(call, port);
  Response res = co_await route_request(router, req);
  const auto type = content_type_of(res);
  if (!sink->head(res.status, type ? std::optional<std::string_view>(*type) : std::nullopt)) co_return true;
  if (req->method == "HEAD") co_return true;  // a head only, as on a connection
  co_await hand_over_body(res, *req, *sink);
  co_return true;
}

}  // namespace

std::shared_ptr<const LocalApiDoor> make_local_api_door(std::shared_ptr<const Router> router, uint16_t port) {
  auto door = std::make_shared<LocalApiDoor>();
  door->port = port;
  // The listener owns the router; the door, kept in the state, must not
  // (the router holds the state).
  door->serve = [weak = std::weak_ptr<const Router>(router), port](LocalApiCall call,
                                                                  std::shared_ptr<LocalApiSink> sink) {
    return serve_call(weak, port, std::move(call), std::move(sink));
  };
  return door;
}

}  // namespace tovan
