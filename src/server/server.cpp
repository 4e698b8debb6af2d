#include "server/server.h"

#include <fmt/format.h>

#include "core/async.h"
#include "core/services.h"
#include "core/local_api.h"
#include "platform/openssl_library.h"
#include "server/http1.h"
#include "server/local_door.h"
#include "server/queue_worker.h"
#include "server/routes.h"

namespace tovan {

namespace {

constexpr int k_bind_attempts = 20;

Task<void> run_listener(std::shared_ptr<AppState> state, uint16_t port, std::shared_ptr<StopSignal> stop,
                        bool restarted) {
  // Give the old server a moment to let go of its listening socket.
  if (restarted) co_await sleep_ms(timing_ms("server_restart_pause"));
  std::shared_ptr<Http1Listener> listener;
  for (int failures = 0;;) {
    // A newer start owns the status now; this one just ends.
    if (stop->fired()) co_return;
    auto bound = Http1Listener::bind("0.0.0.0", port);
    if (bound) {
      listener = std::move(*bound);
      break;
    }
    if (++failures >= k_bind_attempts) {
      set_server_status(*state, fmt::format("Couldn't use port {}: {}", port, bound.error()));
      app_log(*state, "err", fmt::format("Couldn't start on port {}: {}", port, bound.error()));
      co_return;
    }
    if (failures == 1) set_server_status(*state, fmt::format("Waiting for port {}…", port));
    co_await sleep_ms(timing_ms("server_bind_retry"));
  }
  if (stop->fired()) co_return;

  set_server_status(*state, fmt::format("Listening on port {}", port));
  start_queue_worker(state);
  app_log(*state, "info", fmt::format("Ready for the phone on port {}", port));
  std::weak_ptr<AppState> weak = state;
  auto router = build_router(state);
  auto door = make_local_api_door(router, port);
  listener->serve(std::move(router), [weak, door](std::optional<std::string> error) {
    if (!error) return;  // a clean stop: the next start has set the status already
    if (auto s = weak.lock()) {
      close_local_api_door(*s, door.get());
      set_server_status(*s, fmt::format("Stopped: {}", *error));
    }
  });
  // The program's own requests (the relay's) go in through the door while
  // the port is open to everyone else.
  open_local_api_door(*state, door);
  // OpenSSL was left out of the start: it is loaded now, beside the first
  // requests, so that the first guarded request or TLS connection finds it.
  submit_blocking([] {
    if (auto loaded = platform::load_openssl(); !loaded) file_log("err", loaded.error());
  });
  stop->on_fire([listener, weak, door] {
    if (auto s = weak.lock()) close_local_api_door(*s, door.get());
    listener->stop();
  });
}

}  // namespace

void restart_server(std::shared_ptr<AppState> state) {
  const auto port = settings_snapshot(*state).port;
  auto stop = std::make_shared<StopSignal>();
  std::shared_ptr<StopSignal> previous;
  {
    std::lock_guard lock(state->server_mutex);
    state->server.status = fmt::format("Starting on port {}…", port);
    previous = std::exchange(state->server.shutdown, stop);
  }
  // Fired outside the lock: stopping runs the old listener's callbacks.
  if (previous) previous->fire();
  emit_state_changed(*state);
  spawn_task(run_listener(state, port, stop, previous != nullptr));
}

void stop_server(AppState& state) {
  std::shared_ptr<StopSignal> running;
  {
    std::lock_guard lock(state.server_mutex);
    running = state.server.shutdown;
  }
  if (running) running->fire();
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
