#pragma once
// src/commands is the window's commands: one table of names, each run at once
// on the shell's thread (sync) or as a task of the run time (async), and the
// dispatcher that answers the page. It calls into the other folders' public
// headers and includes nothing of src/app.
//
// Others may call: dispatch.h (main.cpp hands it the page's calls). The
// table and the command functions here are the folder's own; tests call them.
#include "core/json_fields.h"
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/state.h"
#include "platform/network.h"


namespace tovan {

// A handler's outcome: the reply as JSON text, or a message for the user.
using CommandResult = std::expected<std::string, std::string>;

// A refused argument; the dispatcher turns it into the call's rejection.
struct ArgumentError {
  std::string message;
};

// The arguments object of one call, read by key in parameter order.
class CommandArgs {
 public:
  CommandArgs(std::string command, nlohmann::json args) : command_(std::move(command)), args_(std::move(args)) {}
  std::string text(std::string_view key) const;
  std::optional<std::string> text_or_null(std::string_view key) const;
  bool flag(std::string_view key) const;
  uint64_t number(std::string_view key) const;
  std::optional<uint64_t> number_or_null(std::string_view key) const;
  nlohmann::json value(std::string_view key) const;
  std::optional<nlohmann::json> value_or_null(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  const std::string& command() const { return command_; }
  // Throws ArgumentError with the invalid-args text for this key.
  [[noreturn]] void invalid(std::string_view key, std::string_view reason) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json& required(std::string_view key) const;
  std::string command_;
  nlohmann::json args_;
};

using SyncHandler = CommandResult (*)(AppState& state, const CommandArgs& args);
using AsyncHandler = boost::asio::awaitable<CommandResult> (*)(std::shared_ptr<AppState> state, CommandArgs args);

enum class CommandRun { sync, async };

struct CommandRow {
  std::string_view name;
  CommandRun run;
  SyncHandler sync = nullptr;    // set for a built sync command
  AsyncHandler async = nullptr;  // set for a built async command
};

// Every command of the window. A row without a handler is not built yet: a
// call of it is refused with "<name> isn't available in this version yet."
// and reported as not handled.
std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name);

// JSON helpers for replies.
std::string json_string(std::string_view text);
// The reason nlohmann-style readers give for a value of the wrong type.
std::string type_mismatch(const nlohmann::json& found, std::string_view expected);

// The phone's addresses of this PC (platform/network.h).
using platform::LanAddress;
using platform::lan_addresses;
// The window's whole state as one JSON object with its keys in fixed order.
std::string state_view_json(AppState& state);
// The pairing square's link: the web app's address, this PC's id and access code.
std::string pairing_link(const Settings& settings);

// Handlers built so far.
CommandResult cmd_get_state(AppState& state, const CommandArgs& args);
CommandResult cmd_save_settings(AppState& state, const CommandArgs& args);
CommandResult cmd_save_api_key(AppState& state, const CommandArgs& args);
CommandResult cmd_save_custom_url(AppState& state, const CommandArgs& args);
CommandResult cmd_set_extra_model(AppState& state, const CommandArgs& args);
CommandResult cmd_ai_accounts(AppState& state, const CommandArgs& args);
CommandResult cmd_ai_account(AppState& state, const CommandArgs& args);
CommandResult cmd_new_access_code(AppState& state, const CommandArgs& args);
CommandResult cmd_pair_qr(AppState& state, const CommandArgs& args);
CommandResult cmd_twofa_setup(AppState& state, const CommandArgs& args);
CommandResult cmd_twofa_enable(AppState& state, const CommandArgs& args);
CommandResult cmd_twofa_disable(AppState& state, const CommandArgs& args);
CommandResult cmd_remove_device(AppState& state, const CommandArgs& args);
CommandResult cmd_my_devices(AppState& state, const CommandArgs& args);
CommandResult cmd_unlink_device(AppState& state, const CommandArgs& args);
CommandResult cmd_open_folder(AppState& state, const CommandArgs& args);
CommandResult cmd_show_path(AppState& state, const CommandArgs& args);
CommandResult cmd_open_link(AppState& state, const CommandArgs& args);
CommandResult cmd_clipboard_text(AppState& state, const CommandArgs& args);
CommandResult cmd_approvals_waiting(AppState& state, const CommandArgs& args);
CommandResult cmd_approvals_reply(AppState& state, const CommandArgs& args);
CommandResult cmd_get_logs(AppState& state, const CommandArgs& args);
CommandResult cmd_clear_logs(AppState& state, const CommandArgs& args);
CommandResult cmd_set_autostart(AppState& state, const CommandArgs& args);
boost::asio::awaitable<CommandResult> cmd_set_keep_running(std::shared_ptr<AppState> state, CommandArgs args);
// The keep-running switch: saves the setting, then registers or removes the
// scheduler's task (blocking; the command runs it on the blocking pool).
std::expected<void, std::string> apply_keep_running(AppState& state, bool on);
boost::asio::awaitable<CommandResult> cmd_chatgpt_sign_in(std::shared_ptr<AppState> state, CommandArgs args);
CommandResult cmd_chatgpt_sign_out(AppState& state, const CommandArgs& args);
CommandResult cmd_set_model_enabled(AppState& state, const CommandArgs& args);
boost::asio::awaitable<CommandResult> cmd_refresh_models(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_web_research(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_email_setup(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_test_connection(std::shared_ptr<AppState> state, CommandArgs args);
// Calls to this PC's API and to other PCs' through the relay.
boost::asio::awaitable<CommandResult> cmd_pc_call(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_pc_picture(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_upload_file(std::shared_ptr<AppState> state, CommandArgs args);

// The window's chat lists, synced chats, search, histories and chat files.
boost::asio::awaitable<CommandResult> cmd_desktop_chats(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_cli_chats(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_claude_desktop_chats(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_codex_desktop_chats(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_active_chats(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_my_chats(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_my_chat(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_my_chat_put(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_my_chat_replace(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_search_chats(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_cli_chat_history(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_cli_say(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_claude_desktop_history(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_chat_history(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_open_in_claude(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_codex_desktop_history(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_save_text(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_chat_file(std::shared_ptr<AppState> state, CommandArgs args);
// error.message of a route's ErrorBody; nothing for any other body.
std::optional<std::string> error_body_message(const nlohmann::json& body);
// The file name save_text gives a chat's name (with ".txt").
std::string saved_text_name(std::string_view name);
// The window's own ask through this PC's chat API, and its stop.
boost::asio::awaitable<CommandResult> cmd_desktop_ask(std::shared_ptr<AppState> state, CommandArgs args);
CommandResult cmd_desktop_ask_stop(AppState& state, const CommandArgs& args);
// Other PCs: the list, their Claude chats and a chat's history.
CommandResult cmd_other_pcs(AppState& state, const CommandArgs& args);
boost::asio::awaitable<CommandResult> cmd_other_pc_chats(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_other_pc_history(std::shared_ptr<AppState> state, CommandArgs args);

}  // namespace tovan

#include "chats/claude_sources.h"

namespace tovan {
// The Claude chats of this PC for the chat search and the text copies; the
// program hands them to chats::use_claude_chat_sources at start.
chats::ClaudeChatSources claude_chat_sources_here();
}  // namespace tovan
