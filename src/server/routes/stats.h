#pragma once
// This PC's hardware figures for the phone.
#include <memory>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

// GET /v1/tovan/stats → the figures object, or {} when collecting them failed.
Task<Response> stats_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
