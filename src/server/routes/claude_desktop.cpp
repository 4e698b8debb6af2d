#include "server/routes/claude_desktop.h"

#include "bridges/claude/claude_typing.h"
#include "core/json_fields.h"
#include "server/guard.h"

namespace tovan {

Task<Response> claude_cancel_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  // Anything but a text counts as empty, which calls back nothing.
  add_cancellation(string_or_empty(req->json, "text"));
  app_log(*state, "info", "A message was called back from the phone");
  co_return json_response(200, Json{{"cancelled", true}});
}

}  // namespace tovan
