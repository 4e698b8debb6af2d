#include "commands/commands.h"
#include "core/async.h"
#include "models/chatgpt_sign_in.h"

namespace tovan {

Task<CommandResult> cmd_chatgpt_sign_in(std::shared_ptr<AppState> state, CommandArgs) {
  auto email = co_await chatgpt_sign_in(std::move(state));
  if (!email) co_return std::unexpected(email.error());
  co_return json_string(*email);
}

// The dispatcher runs every command with the managed state; the refresh that
// follows needs it shared.
CommandResult cmd_chatgpt_sign_out(AppState&, const CommandArgs&) {
  if (auto out = chatgpt_sign_out(managed_state()); !out) return std::unexpected(out.error());
  return std::string("null");
}

}  // namespace tovan
