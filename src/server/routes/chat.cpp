#include "server/routes/chat.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "models/chat_route.h"
#include "models/ollama.h"
#include "server/guard.h"

namespace tovan {

namespace {

using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Rings once the caller has gone away.
std::shared_ptr<Bell> caller_gone_bell(const Request& req, const asio::any_io_executor& ex) {
  auto bell = std::make_shared<Bell>(ex, 1);
  req.caller_gone()->on_fire([bell] { bell->try_send(boost::system::error_code{}); });
  return bell;
}

Task<void> wait_for_bell(std::shared_ptr<Bell> bell) { co_await bell->async_receive(asio::use_awaitable); }

// A streamed body that ends as soon as the caller goes away (the wait for its
// next piece is dropped, and with it what it waits on), and whose failures
// break the reply off without an end mark.
struct WatchedBody {
  BodyStream inner;
  std::shared_ptr<Bell> gone;
};

Task<std::optional<std::string>> next_watched_piece(std::shared_ptr<WatchedBody> body) {
  using namespace asio::experimental::awaitable_operators;
  try {
    auto next = body->inner();
    auto gone = wait_for_bell(body->gone);
    auto first = std::move(next) || std::move(gone);
    auto which = co_await std::move(first);
    if (which.index() == 1) throw BodyBrokenOff("The caller went away.");
    co_return std::get<0>(std::move(which));
  } catch (const BodyBrokenOff&) {
    throw;
  } catch (const std::exception& e) {
    throw BodyBrokenOff(e.what());
  }
}

Response to_response(ChatReply reply, std::shared_ptr<Bell> gone) {
  Response res;
  res.status = reply.status;
  if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.body = std::move(reply.body);
  if (reply.stream) {
    auto body = std::make_shared<WatchedBody>();
    body->inner = std::move(reply.stream);
    body->gone = std::move(gone);
    res.stream = [body] { return next_watched_piece(body); };
  }
  return res;
}

std::optional<std::string> bridge_client(const Request& req) {
  if (auto value = req.header(k_bridge_client_header)) return std::string(*value);
  return std::nullopt;
}

}  // namespace

Task<Response> chat_completions(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto gone = caller_gone_bell(*req, ex);
  ChatCall call;
  call.peer_ip = req->peer_ip;
  call.bridge_client = bridge_client(*req);
  call.body = std::move(req->json);
  // A caller that goes away drops the handler's task; work on the blocking
  // pool runs to its end.
  auto answer = answer_chat_request(state, std::move(call));
  auto left = wait_for_bell(gone);
  auto first = std::move(answer) || std::move(left);
  auto which = co_await std::move(first);
  if (which.index() == 1) co_return empty_response(503);
  co_return to_response(std::get<0>(std::move(which)), std::move(gone));
}

Task<Response> ollama_status_route(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  auto reply = co_await ollama_status(state);
  co_return to_response(std::move(reply), nullptr);
}

Task<Response> ollama_ps_route(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  auto reply = co_await ollama_ps(state);
  co_return to_response(std::move(reply), nullptr);
}

Task<Response> ollama_load_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto body = std::move(req->json);
  co_return to_response(co_await ollama_load(state, std::move(body)), nullptr);
}

Task<Response> ollama_start_route(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  auto reply = co_await ollama_start(state);
  co_return to_response(std::move(reply), nullptr);
}

Task<Response> ollama_stop_route(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  auto reply = co_await ollama_stop(state);
  co_return to_response(std::move(reply), nullptr);
}

}  // namespace tovan
