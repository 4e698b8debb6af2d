#pragma once
// The phone's view of the messages that wait on this PC for a busy Claude
// Desktop chat: list them, call one back, or have one typed in at once.
#include <memory>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

// GET /v1/tovan/queue?chat= → {"queued": [{"at", "id"}, ...]} in queue order.
Task<Response> queue_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/queue/cancel {id} → {"cancelled": bool}.
Task<Response> queue_cancel(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/queue/now {id} → {"now": bool, "sent": bool}, {"sent": false}
// when it no longer waits, or 502 with the message back at the front.
Task<Response> queue_send_now(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
