#include "server/routes/chat.h"

#include "models/chat_route.h"
#include "models/ollama.h"
#include "server/guard.h"

namespace tovan {

namespace {

// A failure of a streamed body (an upstream that broke off, or was cancelled
// because the caller went away) ends the reply without its end mark.
Task<std::optional<std::string>> next_piece_or_break_off(BodyStream inner) {
  try {
    co_return co_await inner();
  } catch (const std::exception& e) {
    throw BodyBrokenOff(e.what());
  }
}

Response to_response(ChatReply reply) {
  Response res;
  res.status = reply.status;
  if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.body = std::move(reply.body);
  if (reply.stream) res.stream = [inner = std::move(reply.stream)] { return next_piece_or_break_off(inner); };
  return res;
}

}  // namespace

Task<Response> chat_completions(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  ChatCall call;
  call.peer_ip = req->peer_ip;
  // Only the relay task's own requests are labelled with their client.
  if (auto value = relayed_client(*req)) call.bridge_client = std::string(*value);
  call.body = std::move(req->json);
  // Learns when the caller goes away: the provider relay then cancels its
  // upstream request. Work handed to the blocking pool runs to its end.
  call.caller_gone = req->caller_gone();
  auto reply = co_await answer_chat_request(state, std::move(call));
  co_return to_response(std::move(reply));
}

Task<Response> ollama_status_route(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  auto reply = co_await ollama_status(state);
  co_return to_response(std::move(reply));
}

Task<Response> ollama_ps_route(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  auto reply = co_await ollama_ps(state);
  co_return to_response(std::move(reply));
}

Task<Response> ollama_load_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto body = std::move(req->json);
  auto reply = co_await ollama_load(state, std::move(body));
  co_return to_response(std::move(reply));
}

Task<Response> ollama_start_route(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  auto reply = co_await ollama_start(state);
  co_return to_response(std::move(reply));
}

Task<Response> ollama_stop_route(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  auto reply = co_await ollama_stop(state);
  co_return to_response(std::move(reply));
}

}  // namespace tovan
