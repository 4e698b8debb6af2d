#include "server/queue_worker.h"

#include <atomic>

namespace tovan {

namespace {
std::atomic<bool> g_started{false};
}  // namespace

void start_queue_worker(std::shared_ptr<AppState> state) {
  if (g_started.exchange(true)) return;
  // The worker's passes arrive with the message queue.
}

bool queue_worker_started() { return g_started.load(); }

}  // namespace tovan
