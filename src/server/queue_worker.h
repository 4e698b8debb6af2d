#pragma once
// The worker that types queued phone messages into Claude Desktop once their
// chat is free. The server asks for it each time it has bound its port; only
// the first ask in the life of the process starts it.
#include <memory>

#include "core/state.h"

namespace tovan {

void start_queue_worker(std::shared_ptr<AppState> state);
bool queue_worker_started();

}  // namespace tovan
