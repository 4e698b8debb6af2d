#include <fmt/format.h>

#include "commands/commands.h"
#include "core/async.h"
#include "core/utf8.h"
#include "models/agent_probes.h"
#include "platform/keep_running.h"
#include "platform/system.h"

namespace tovan {

std::expected<void, std::string> apply_keep_running(AppState& state, bool on) {
  std::lock_guard lock(platform::keep_running_mutex());
  auto program = platform::own_program_path();
  if (!program) return std::unexpected("The program's own path could not be read.");
  auto saved = change_settings(state, [on](Settings& s) { s.keep_running = on; });
  if (on) {
    if (auto r = platform::register_keep_running(*program); !r) return std::unexpected(utf8_lossy(r.error()));
    app_log(state, "info", platform::k_keep_running_on_text);
  } else {
    (void)platform::remove_keep_running();
    app_log(state, "info", "Tovan will no longer restart itself");
  }
  // The system already does what was asked; the next start would read the old switch.
  if (!saved) return std::unexpected(unsaved_change_text(saved.error()));
  return {};
}

Task<CommandResult> cmd_set_keep_running(std::shared_ptr<AppState> state, CommandArgs args) {
  const bool on = args.flag("on");
  auto apply = [state, on] { return apply_keep_running(*state, on); };
  auto result = co_await on_blocking_pool(std::move(apply));
  // The state view shows the scheduler's answer, not the switch alone.
  start_agent_probes(state);
  if (!result) co_return std::unexpected(result.error());
  co_return std::string("null");
}

}  // namespace tovan
