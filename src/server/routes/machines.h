#pragma once
// Other PCs: the phone's list of linked machines, and the greeting and link
// routes other copies of this program call.
#include <memory>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

// GET /v1/tovan/machines → {"machines":[{name, reach}]} (never the codes).
Task<Response> machines_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/machines {name, reach, code} → {"ok": true}.
Task<Response> machines_add(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/machines/forget {name} → {"ok": true}, 404 when none had it.
Task<Response> machines_remove(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

// GET /v1/tovan/peer/hello: open; who this PC is.
Task<Response> peer_hello(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/peer/ask {Hello}: another PC on the network asks to link.
Task<Response> peer_ask(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/peer/welcome {Hello}: a PC this one asked allowed the link.
Task<Response> peer_welcome(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

// POST /v1/tovan/inbox/stream?name=&print=: a file of any size, streamed.
Task<Response> inbox_stream(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/inbox {name, data, print}: a whole file as Base64.
Task<Response> inbox_json(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
