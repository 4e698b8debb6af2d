#pragma once
// The window's commands for other PCs on the local network: the scan, the
// link handshake, sending files and the inbox.
#include "commands/commands.h"

namespace tovan {

boost::asio::awaitable<CommandResult> cmd_peers_scan(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_peer_link(std::shared_ptr<AppState> state, CommandArgs args);
CommandResult cmd_peer_requests(AppState& state, const CommandArgs& args);
boost::asio::awaitable<CommandResult> cmd_peer_answer(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_send_files(std::shared_ptr<AppState> state, CommandArgs args);
CommandResult cmd_inbox_folder(AppState& state, const CommandArgs& args);

}  // namespace tovan
