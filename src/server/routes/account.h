#pragma once
// The maker account's e-mail and the phone's list of the user's other PCs.
#include <memory>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

// GET /v1/tovan/account → {"email"}: "" when this PC isn't signed in.
Task<Response> account_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/pcs {pcs: [{pc, code, name, kind}]} → {"ok": true}; the
// list replaces the stored one whole.
Task<Response> pcs_replace(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
