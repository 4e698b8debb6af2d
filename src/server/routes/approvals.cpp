/*
 * Lists the waiting approvals, passes on a yes or no for one of them, and carries JSON-RPC
 * messages to handle_approvals_rpc. The first two answer at once; the RPC route first reads its
 * own body, then awaits the reply.
 */
#include "server/routes/approvals.h"

#include "agents/approvals.h"
#include "core/utf8.h"
#include "server/router.h"

namespace tovan {

Task<Response> approvals_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  co_return json_response(200, list_waiting_approvals());
}

Task<Response> approvals_answer(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  std::string id;
  bool allow = false;
  // Only a real JSON true allows the call: a missing `allow`, 1 or "true" leaves it at false. A
  // missing id is passed on as an empty string.
  if (req->json.is_object()) {
    if (auto it = req->json.find("id"); it != req->json.end() && it->is_string()) id = it->get<std::string>();
    if (auto it = req->json.find("allow"); it != req->json.end() && it->is_boolean()) allow = it->get<bool>();
  }
  co_return json_response(200, Json{{"answered", answer_approval(id, allow)}});
}

Task<Response> approvals_rpc_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  if (req->read_body) {
    const BodyRead read = co_await req->read_body(k_body_limit);
    if (read == BodyRead::too_large) co_return text_response(413, "The request body is larger than 64 MiB.");
    if (read == BodyRead::failed) co_return text_response(400, "The request body could not be read.");
  }
  auto reply = co_await handle_approvals_rpc(state, utf8_lossy(req->body));
  if (!reply) co_return empty_response(204);
  auto parsed = Json::parse(*reply, nullptr, false);
  // A reply that doesn't parse is still sent, byte for byte, under the same content type.
  if (!parsed.is_discarded()) co_return json_response(200, parsed);
  Response res = empty_response(200);
  res.set_header("content-type", "application/json");
  res.body = std::move(*reply);
  co_return res;
}

}  // namespace tovan
