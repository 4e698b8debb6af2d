/*
 * Turns one call from the page into one handler run and one answer. The call's name is looked up
 * in a constant table, its argument text is parsed into a JSON object, and the row's handler runs
 * either before dispatch_command returns or in a spawned task. Both ways end in settle, which
 * passes on the handler's JSON or wraps its error text; calls that reach no handler end in reject.
 * Whatever a handler throws is caught around its run and becomes a rejection of that call.
 */
#include "commands/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "commands/account_commands.h"
#include "commands/commands.h"
#include "commands/pc_commands.h"
#include "commands/peer_commands.h"
#include "core/async.h"

namespace tovan {

namespace {

// The 97 commands of the window, in the order the page's families list them.
constexpr CommandRow k_commands[] = {
    {"get_state", CommandRun::sync, cmd_get_state},
    {"save_settings", CommandRun::sync, cmd_save_settings},
    {"save_api_key", CommandRun::sync, cmd_save_api_key},
    {"save_custom_url", CommandRun::sync, cmd_save_custom_url},
    {"set_extra_model", CommandRun::sync, cmd_set_extra_model},
    {"set_model_enabled", CommandRun::sync, cmd_set_model_enabled},
    {"refresh_models", CommandRun::async, nullptr, cmd_refresh_models},
    {"ai_accounts", CommandRun::sync, cmd_ai_accounts},
    {"ai_account", CommandRun::sync, cmd_ai_account},
    {"set_autostart", CommandRun::sync, cmd_set_autostart},
    {"set_keep_running", CommandRun::async, nullptr, cmd_set_keep_running},
    {"new_access_code", CommandRun::sync, cmd_new_access_code},
    {"pair_qr", CommandRun::sync, cmd_pair_qr},
    {"get_logs", CommandRun::sync, cmd_get_logs},
    {"clear_logs", CommandRun::sync, cmd_clear_logs},
    {"account_code", CommandRun::async, nullptr, cmd_account_code},
    {"account_verify", CommandRun::async, nullptr, cmd_account_verify},
    {"account_refresh", CommandRun::async, nullptr, cmd_account_refresh},
    {"account_sign_out", CommandRun::async, nullptr, cmd_account_sign_out},
    {"chatgpt_sign_in", CommandRun::async, nullptr, cmd_chatgpt_sign_in},
    {"chatgpt_sign_out", CommandRun::sync, cmd_chatgpt_sign_out},
    {"gdrive_status", CommandRun::sync, cmd_gdrive_status},
    {"gdrive_save_client", CommandRun::sync, cmd_gdrive_save_client},
    {"gdrive_sign_in", CommandRun::async, nullptr, cmd_gdrive_sign_in},
    {"gdrive_sign_out", CommandRun::sync, cmd_gdrive_sign_out},
    {"email_setup", CommandRun::async, nullptr, cmd_email_setup},
    {"test_connection", CommandRun::async, nullptr, cmd_test_connection},
    {"twofa_setup", CommandRun::sync, cmd_twofa_setup},
    {"twofa_enable", CommandRun::sync, cmd_twofa_enable},
    {"twofa_disable", CommandRun::sync, cmd_twofa_disable},
    {"remove_device", CommandRun::sync, cmd_remove_device},
    {"my_devices", CommandRun::sync, cmd_my_devices},
    {"unlink_device", CommandRun::sync, cmd_unlink_device},
    {"desktop_chats", CommandRun::async, nullptr, cmd_desktop_chats},
    {"desktop_ask", CommandRun::async, nullptr, cmd_desktop_ask},
    {"desktop_ask_stop", CommandRun::sync, cmd_desktop_ask_stop},
    {"cli_chats", CommandRun::async, nullptr, cmd_cli_chats},
    {"cli_chat_history", CommandRun::async, nullptr, cmd_cli_chat_history},
    {"cli_say", CommandRun::async, nullptr, cmd_cli_say},
    {"claude_desktop_chats", CommandRun::async, nullptr, cmd_claude_desktop_chats},
    {"claude_desktop_history", CommandRun::async, nullptr, cmd_claude_desktop_history},
    {"chat_history", CommandRun::async, nullptr, cmd_chat_history},
    {"open_in_claude", CommandRun::async, nullptr, cmd_open_in_claude},
    {"codex_desktop_chats", CommandRun::async, nullptr, cmd_codex_desktop_chats},
    {"codex_desktop_history", CommandRun::async, nullptr, cmd_codex_desktop_history},
    {"active_chats", CommandRun::async, nullptr, cmd_active_chats},
    {"my_chats", CommandRun::async, nullptr, cmd_my_chats},
    {"my_chat", CommandRun::async, nullptr, cmd_my_chat},
    {"my_chat_put", CommandRun::async, nullptr, cmd_my_chat_put},
    {"my_chat_replace", CommandRun::async, nullptr, cmd_my_chat_replace},
    {"search_chats", CommandRun::async, nullptr, cmd_search_chats},
    {"save_text", CommandRun::async, nullptr, cmd_save_text},
    {"chat_file", CommandRun::async, nullptr, cmd_chat_file},
    {"web_research", CommandRun::async, nullptr, cmd_web_research},
    {"approvals_waiting", CommandRun::sync, cmd_approvals_waiting},
    {"approvals_reply", CommandRun::sync, cmd_approvals_reply},
    {"other_pcs", CommandRun::sync, cmd_other_pcs},
    {"other_pc_chats", CommandRun::async, nullptr, cmd_other_pc_chats},
    {"other_pc_history", CommandRun::async, nullptr, cmd_other_pc_history},
    {"pc_call", CommandRun::async, nullptr, cmd_pc_call},
    {"pc_picture", CommandRun::async, nullptr, cmd_pc_picture},
    {"upload_file", CommandRun::async, nullptr, cmd_upload_file},
    {"peers_scan", CommandRun::async, nullptr, cmd_peers_scan},
    {"peer_link", CommandRun::async, nullptr, cmd_peer_link},
    {"peer_link_code", CommandRun::async, nullptr, cmd_peer_link_code},
    {"peer_requests", CommandRun::sync, cmd_peer_requests},
    {"peer_answer", CommandRun::async, nullptr, cmd_peer_answer},
    {"linked_pcs", CommandRun::async, nullptr, cmd_linked_pcs},
    {"forget_pc", CommandRun::sync, cmd_forget_pc},
    {"send_files", CommandRun::async, nullptr, cmd_send_files},
    {"inbox_folder", CommandRun::sync, cmd_inbox_folder},
    {"list_pictures", CommandRun::sync, cmd_list_pictures},
    {"picture_data", CommandRun::sync, cmd_picture_data},
    {"delete_picture", CommandRun::sync, cmd_delete_picture},
    {"pick_picture", CommandRun::async, nullptr, cmd_pick_picture},
    {"picked_picture_data", CommandRun::async, nullptr, cmd_picked_picture_data},
    {"pick_files", CommandRun::async, nullptr, cmd_pick_files},
    {"pick_folder", CommandRun::async, nullptr, cmd_pick_folder},
    {"make_picture", CommandRun::async, nullptr, cmd_make_picture},
    {"save_picture", CommandRun::async, nullptr, cmd_save_picture},
    {"save_recording", CommandRun::async, nullptr, cmd_save_recording},
    {"voice_state", CommandRun::sync, cmd_voice_state},
    {"voice_install", CommandRun::async, nullptr, cmd_voice_install},
    {"voice_cancel", CommandRun::sync, cmd_voice_cancel},
    {"voice_remove", CommandRun::sync, cmd_voice_remove},
    {"voice_speak", CommandRun::async, nullptr, cmd_voice_speak},
    {"voice_stop", CommandRun::sync, cmd_voice_stop},
    {"clipboard_text", CommandRun::sync, cmd_clipboard_text},
    {"open_folder", CommandRun::sync, cmd_open_folder},
    {"show_path", CommandRun::sync, cmd_show_path},
    {"open_link", CommandRun::sync, cmd_open_link},
    {"check_update", CommandRun::async, nullptr, cmd_check_update},
    {"download_update", CommandRun::async, nullptr, cmd_download_update},
    {"install_update", CommandRun::sync, cmd_install_update},
    {"install_ollama", CommandRun::async, nullptr, cmd_install_ollama},
    {"ai_apps", CommandRun::async, nullptr, cmd_ai_apps},
    {"pc_stats", CommandRun::async, nullptr, cmd_pc_stats},
};

// Takes plain text and makes it a JSON string here, so callers must not quote it themselves. A
// call without a respond callback gets no answer at all.
void reject(const platform::CommandCall& call, std::string_view message) {
  if (call.respond) call.respond(false, json_string(message));
}

// The two outcomes are encoded differently: a success is passed on untouched, so a handler must
// already return valid JSON (the text null when it has nothing to say), while an error is plain
// text and is quoted here.
void settle(const platform::CommandCall& call, const CommandResult& result) {
  if (!call.respond) return;
  if (result)
    call.respond(true, *result);
  else
    call.respond(false, json_string(result.error()));
}

// The arguments object; nothing when the page sent something else, which a
// command must not take for "no arguments".
std::optional<nlohmann::json> parse_args(const std::string& text) {
  // No text at all counts as an empty object, so commands without parameters still run.
  if (text.empty()) return nlohmann::json::object();
  // The false turns off parse exceptions: broken JSON comes back as a discarded value, which the
  // next line tests.
  auto j = nlohmann::json::parse(text, nullptr, false);
  // Valid JSON of another kind is refused too, because CommandArgs reads by key: {} passes, while
  // null, [] and 5 give nothing.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

constexpr std::string_view k_invalid_args = "invalid args";

// The parameters are taken by value because the coroutine can outlive the dispatch_command call
// that started it; references to that call's locals would dangle after the first suspension.
Task<void> run_async(AsyncHandler handler, std::shared_ptr<AppState> state, platform::CommandCall call,
                     nlohmann::json args) {
  CommandResult result;
  try {
    // The state is copied rather than moved, so this frame keeps its own share of it until the
    // answer is sent. The call stays whole as well, since settle needs its respond callback
    // afterwards.
    result = co_await handler(state, CommandArgs(call.name, std::move(args)));
  } catch (const ArgumentError& e) {
    // A refused argument is an ordinary answer to the page, so it is caught ahead of the general
    // case and stays out of the crash log.
    result = std::unexpected(e.message);
  } catch (...) {
    // The message can only be read while the exception is being handled, so both the log entry and
    // the reply are made inside this catch.
    log_crash(current_exception_message());
    result = std::unexpected(current_exception_message());
  }
  settle(call, result);
}

}  // namespace

// The span points into the constant table, so it stays valid for the whole run of the program.
std::span<const CommandRow> command_table() { return k_commands; }

// Compares the exact name, case included, row by row. The result points into the constant table
// and is null for an unknown name; callers never own it.
const CommandRow* find_command(std::string_view name) {
  const auto* it = std::find_if(std::begin(k_commands), std::end(k_commands),
                                [&](const CommandRow& r) { return r.name == name; });
  return it == std::end(k_commands) ? nullptr : it;
}

// The result tells whether the call was taken on, not whether it succeeded: bad arguments and
// failing handlers still give true. For an async command, true says nothing about the outcome,
// which reaches the page through respond.
bool dispatch_command(platform::CommandCall call) {
  const auto* row = find_command(call.name);
  auto state = managed_state();
  // A missing state is answered in the same words as an unknown name, as no handler could run
  // without it.
  if (!row || !state) {
    reject(call, fmt::format("Command {} not found", call.name));
    return false;
  }
  // A name the window knows, whose handler this version does not have yet.
  if (!row->sync && !row->async) {
    reject(call, fmt::format("{} isn't available in this version yet.", call.name));
    return false;
  }
  // Parsed only after the handler check, so a command that isn't built yet says so even when its
  // arguments are malformed.
  auto args = parse_args(call.args_json);
  if (!args) {
    reject(call, k_invalid_args);
    return true;
  }
  // The handler pointer decides how the command runs; the row's run field isn't read here. A row
  // with both pointers set would run as sync, which is why async rows put nullptr in that place.
  if (row->sync) {
    CommandResult result;
    try {
      // Runs on the calling thread, which waits until the handler returns; the answer is sent
      // before this function does.
      result = row->sync(*state, CommandArgs(call.name, std::move(*args)));
    } catch (const ArgumentError& e) {
      result = std::unexpected(e.message);
    } catch (...) {
      log_crash(current_exception_message());
      result = std::unexpected(current_exception_message());
    }
    settle(call, result);
    return true;
  }
  // The call and the state move into the task, so neither may be used after this line. The row's
  // handler is passed as a plain function pointer and needs no lifetime care.
  spawn_task(run_async(row->async, std::move(state), std::move(call), std::move(*args)));
  return true;
}

}  // namespace tovan
