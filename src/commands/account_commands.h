#pragma once
// The window's commands for the maker account, the PCs linked beyond the
// local network and Google Drive.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/commands.h"

namespace tovan {

// One operation of the account service at "{relay}/account/{op}": a POST of
// the body as JSON, else a GET; a non-empty token goes as a Bearer token. The
// answer as JSON (null when it isn't), or the sentence for the user.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> account_request(std::shared_ptr<AppState> state,
                                                                                  std::string op,
                                                                                  std::optional<nlohmann::json> body,
                                                                                  std::string token);

boost::asio::awaitable<CommandResult> cmd_account_code(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_account_verify(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_account_refresh(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_account_sign_out(std::shared_ptr<AppState> state, CommandArgs args);

boost::asio::awaitable<CommandResult> cmd_peer_link_code(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_linked_pcs(std::shared_ptr<AppState> state, CommandArgs args);
CommandResult cmd_forget_pc(AppState& state, const CommandArgs& args);

CommandResult cmd_gdrive_status(AppState& state, const CommandArgs& args);
CommandResult cmd_gdrive_save_client(AppState& state, const CommandArgs& args);
boost::asio::awaitable<CommandResult> cmd_gdrive_sign_in(std::shared_ptr<AppState> state, CommandArgs args);
CommandResult cmd_gdrive_sign_out(AppState& state, const CommandArgs& args);

}  // namespace tovan
