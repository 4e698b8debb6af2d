/*
 * Answers the model list, adding the chats only when the query's chats value is exactly 1.
 */
#include "server/routes/models.h"

#include "models/models.h"

namespace tovan {

Task<Response> model_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const bool with_chats = query_value(*req, "chats") == "1";
  auto reply = co_await model_list_reply(std::move(state), with_chats);
  co_return json_response(200, reply);
}

}  // namespace tovan
