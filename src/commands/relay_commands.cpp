/*
 * Runs the email setup and the connection test on the blocking pool, so the thread serving the
 * coroutine stays free. Each job holds its own shared pointer to the state, which keeps the state
 * alive until the job has ended.
 */
#include "commands/commands.h"
#include "core/async.h"
#include "peers/relay_setup.h"

namespace tovan {

Task<CommandResult> cmd_email_setup(std::shared_ptr<AppState> state, CommandArgs args) {
  auto to = args.text("to");
  auto job = [state, to = std::move(to)]() -> CommandResult {
    auto sent = email_setup(*state, to);
    if (!sent) return std::unexpected(sent.error());
    return std::string("null");
  };
  co_return co_await on_blocking_pool(std::move(job));
}

Task<CommandResult> cmd_test_connection(std::shared_ptr<AppState> state, CommandArgs) {
  auto job = [state]() -> CommandResult {
    auto verdict = test_connection(*state);
    if (!verdict) return std::unexpected(verdict.error());
    return json_string(*verdict);
  };
  co_return co_await on_blocking_pool(std::move(job));
}

}  // namespace tovan
