/*
 * Registers the restart task again when the setting is on and the platform's check doesn't answer
 * "yes". The check runs once on the blocking pool, and its outcome shows only in the activity
 * lines.
 */
#include "app/keep_running.h"

#include <fmt/format.h>

#include "core/async.h"
#include "core/utf8.h"
#include "platform/keep_running.h"
#include "platform/system.h"

namespace tovan {

void keep_running_check(AppState& state) {
  std::lock_guard lock(platform::keep_running_mutex());
  // Read inside the lock: a switch that just went off is not turned back on.
  if (!settings_snapshot(state).keep_running) return;
  auto present = platform::check_keep_running();
  // A check that fails counts like a missing task, so registration is tried then too.
  if (present && *present == "yes") return;
  auto program = platform::own_program_path();
  auto registered = program ? platform::register_keep_running(*program)
                            : std::unexpected(std::string("The program's own path could not be read."));
  if (!registered) {
    app_log(state, "err", fmt::format("Couldn't set Tovan to restart itself: {}", utf8_lossy(registered.error())));
    return;
  }
  app_log(state, "info", platform::k_keep_running_on_text);
  app_log(state, "info", "Put back the setting that keeps Tovan running");
}

void start_keep_running_check(std::shared_ptr<AppState> state) {
  // The state is a parameter, not a capture: parameters are kept in the coroutine's frame, while
  // captures would go with the temporary lambda.
  spawn_task([](std::shared_ptr<AppState> s) -> Task<void> {
    auto check = [s] { keep_running_check(*s); };
    co_await on_blocking_pool(std::move(check));
  }(std::move(state)));
}

}  // namespace tovan
