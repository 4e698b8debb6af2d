#include "peers/bridge.h"

#include "core/async.h"
#include "core/services.h"

namespace tovan {

namespace {
Task<void> run_bridge(std::shared_ptr<AppState> state, uint64_t generation) {
  // The relay connection arrives with its own change; this task keeps the
  // generation rule so only the newest task may write.
  if (state->bridge_generation.load() != generation) co_return;
  if (!settings_snapshot(*state).use_bridge) co_return;
  app_log(*state, "info", "The relay connection is not built in this version yet.");
  co_return;
}
}  // namespace

void start_bridge(std::shared_ptr<AppState> state) {
  const uint64_t generation = state->bridge_generation.fetch_add(1, std::memory_order_seq_cst) + 1;
  spawn_task(run_bridge(std::move(state), generation));
}

void set_bridge_status(AppState& state, std::string text) {
  {
    std::lock_guard lock(state.bridge_status_mutex);
    state.bridge_status = std::move(text);
  }
  emit_state_changed(state);
}

}  // namespace tovan
