#pragma once
// The devices the guard has seen, listed and unlinked from the phone.
#include <memory>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

// GET /v1/tovan/devices → {"devices":[{first_seen, id, last_seen, name, this}]}, newest first.
Task<Response> devices_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/devices/forget {id} → {"name", "ok": true}.
Task<Response> devices_unlink(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
