/*
 * Connects the chat and pin routes to the store functions in the chats namespace. Each handler
 * packs its input into a closure, awaits it on the blocking pool, and lets answer() turn the
 * ChatRouteReply into a Response.
 */
#include "server/routes/chats.h"

#include "chats/chat_routes.h"
#include "server/guard.h"

namespace tovan {

namespace {
// The order decides: an error text wins over the rest, then a kept text is sent as JSON, and only
// without either is body written out.
Response answer(AppState& state, const chats::ChatRouteReply& reply) {
  if (!reply.error.empty()) return error_response(state, reply.status, reply.error);
  if (reply.text) {
    Response res;
    res.status = reply.status;
    res.headers.push_back({"content-type", "application/json"});
    // The kept list goes out from where it is kept, not copied.
    res.body_parts = {reply.text};
    return res;
  }
  return json_response(reply.status, reply.body);
}
}  // namespace

// Each store call reads and writes files: it runs on the blocking pool.
Task<Response> synced_chats_get(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  // The chats:: prefix matters: the bare name would mean this handler itself.
  auto work = [state] { return chats::synced_chats_get(*state); };
  co_return answer(*state, co_await on_blocking_pool(std::move(work)));
}

Task<Response> synced_chat_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto work = [state, id = query_value(*req, "id").value_or("")] { return chats::synced_chat_get(*state, id); };
  co_return answer(*state, co_await on_blocking_pool(std::move(work)));
}

Task<Response> synced_chat_put(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  // Holding req keeps its JSON alive while the pool thread reads it.
  auto work = [state, req] { return chats::synced_chat_put(*state, req->json); };
  co_return answer(*state, co_await on_blocking_pool(std::move(work)));
}

Task<Response> synced_chat_remove(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto work = [state, req] { return chats::synced_chat_remove(*state, req->json); };
  co_return answer(*state, co_await on_blocking_pool(std::move(work)));
}

Task<Response> pins_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto work = [state, req] { return chats::pins_post(*state, req->json); };
  co_return answer(*state, co_await on_blocking_pool(std::move(work)));
}

}  // namespace tovan
