/*
 * Collects this PC's figures and scans for AI apps, both on the blocking pool. A throw while
 * collecting becomes an error for the window, while a failed scan gives an empty list.
 */
#include "bridges/claude/ai_apps.h"
#include "commands/pc_commands.h"
#include "core/async.h"
#include "core/crash.h"
#include "core/json_fields.h"
#include "media/pc_stats.h"

namespace tovan {

Task<CommandResult> cmd_pc_stats(std::shared_ptr<AppState>, CommandArgs) {
  nlohmann::json stats;
  std::optional<std::string> failure;
  try {
    auto collect = [] { return collect_pc_stats(); };
    stats = co_await on_blocking_pool(std::move(collect));
  } catch (...) {
    // Kept past the handler, so that the window gets the message and not the exception.
    failure = current_exception_message();
  }
  if (failure) co_return std::unexpected(*failure);
  co_return compact_json(stats);
}

Task<CommandResult> cmd_ai_apps(std::shared_ptr<AppState>, CommandArgs) {
  std::vector<AiApp> apps;
  try {
    auto scan = [] { return scan_ai_apps(); };
    apps = co_await on_blocking_pool(std::move(scan));
  } catch (...) {
    // A scan that broke off lists nothing.
  }
  co_return ai_apps_json(apps);
}

}  // namespace tovan
