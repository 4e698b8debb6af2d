#include "server/server.h"

#include <fmt/format.h>

#include "core/async.h"

namespace tovan {

namespace {
Task<void> listen_task(std::shared_ptr<AppState> state, uint16_t port, std::shared_ptr<StopSignal> stop,
                       bool replaced) {
  // The listener itself arrives with the HTTP API; until then it says so.
  app_log(*state, "info", "The local HTTP API is not built in this version yet.");
  co_return;
}
}  // namespace

void restart_server(std::shared_ptr<AppState> state) {
  const auto port = settings_snapshot(*state).port;
  auto stop = std::make_shared<StopSignal>();
  bool replaced = false;
  {
    std::lock_guard lock(state->server_mutex);
    state->server.status = fmt::format("Starting on port {}…", port);
    auto previous = std::exchange(state->server.shutdown, stop);
    if (previous) {
      previous->fire();
      replaced = true;
    }
  }
  emit_state_changed(*state);
  spawn_task(listen_task(state, port, stop, replaced));
}

void set_server_status(AppState& state, std::string text) {
  {
    std::lock_guard lock(state.server_mutex);
    state.server.status = std::move(text);
  }
  emit_state_changed(state);
}

std::string server_status(AppState& state) {
  std::lock_guard lock(state.server_mutex);
  return state.server.status;
}

}  // namespace tovan
