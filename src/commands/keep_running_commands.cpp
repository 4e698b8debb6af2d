#include "app/keep_running.h"
#include "commands/commands.h"
#include "core/async.h"

namespace tovan {

Task<CommandResult> cmd_set_keep_running(std::shared_ptr<AppState> state, CommandArgs args) {
  const bool on = args.flag("on");
  auto apply = [state, on] { return apply_keep_running(*state, on); };
  auto result = co_await on_blocking_pool(std::move(apply));
  if (!result) co_return std::unexpected(result.error());
  co_return std::string("null");
}

}  // namespace tovan
