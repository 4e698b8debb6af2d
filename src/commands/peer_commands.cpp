/*
 * Turns the window's requests about PCs on the local network into calls to the peers code, and the
 * results into JSON. Scanning, linking, answering and sending are awaited, while the waiting
 * requests and the inbox folder are answered directly. Commands with nothing to return answer
 * "null".
 */
#include "commands/peer_commands.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/utf8.h"
#include "peers/inbox.h"
#include "peers/lan_peers.h"
#include "peers/send_files.h"

namespace tovan {

Task<CommandResult> cmd_peers_scan(std::shared_ptr<AppState> state, CommandArgs) {
  const auto rows = co_await peers_scan(state);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : rows) list.push_back(found_pc_json(row));
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw, and
  // one bad name would cost the whole list.
  co_return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Task<CommandResult> cmd_peer_link(std::shared_ptr<AppState> state, CommandArgs args) {
  const std::string reach = args.text("reach");
  const std::string pc = args.text("pc");
  auto linked = co_await peer_link(state, reach, pc);
  if (!linked) co_return std::unexpected(linked.error());
  co_return std::string("null");
}

// Each row's pc has the same key as the argument cmd_peer_answer takes.
CommandResult cmd_peer_requests(AppState&, const CommandArgs&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& link : link_table().waiting(now_ms())) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["pc"] = link.pc;
    row["name"] = link.name;
    row["at"] = link.at;
    list.push_back(std::move(row));
  }
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Task<CommandResult> cmd_peer_answer(std::shared_ptr<AppState> state, CommandArgs args) {
  const std::string pc = args.text("pc");
  const bool allow = args.flag("allow");
  auto answered = co_await peer_answer(state, pc, allow);
  if (!answered) co_return std::unexpected(answered.error());
  co_return std::string("null");
}

Task<CommandResult> cmd_send_files(std::shared_ptr<AppState> state, CommandArgs args) {
  std::string name = args.text("name");
  std::vector<std::string> paths = args.texts("paths");
  // There is no error branch: whatever lines come back go out as an array, and none at all as
  // "[]".
  const auto lines = co_await send_files(state, std::move(name), std::move(paths));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& line : lines) list.push_back(line);
  co_return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A path may hold bytes that aren't valid UTF-8; they are replaced so that the JSON string stays
// valid.
CommandResult cmd_inbox_folder(AppState&, const CommandArgs&) { return json_string(utf8_lossy(inbox_dir().string())); }

}  // namespace tovan
