/*
 * Awaits the web research on the page's question and replies with its JSON or its error text.
 */
#include "commands/commands.h"
#include "core/async.h"
#include "models/websearch.h"

namespace tovan {

Task<CommandResult> cmd_web_research(std::shared_ptr<AppState> state, CommandArgs args) {
  auto reply = co_await web_research(args.text("question"));
  if (!reply) co_return std::unexpected(reply.error());
  co_return compact_json(*reply);
}

}  // namespace tovan
