#pragma once
// The window's commands for updates, Ollama, offline voices, this PC's figures and AI apps,
// the pictures folder, saved pictures and recordings, and the pickers.
#include <expected>
#include <memory>
#include <string>

#include "commands/commands.h"

namespace tovan {

// The self-update's operations, handed over by start-up: this folder does not
// reach into the program's own.
struct UpdateServices {
  // The status record as JSON, its keys in field order; never fails.
  boost::asio::awaitable<std::string> (*status_json)(std::shared_ptr<AppState> state) = nullptr;
  // Downloads and checks an update file; its path, or a message.
  boost::asio::awaitable<std::expected<std::string, std::string>> (*fetch)(std::shared_ptr<AppState> state,
                                                                           std::string url) = nullptr;
  // Checks the file's signature and puts it in place of the program.
  std::expected<void, std::string> (*swap_in)(AppState& state, const std::string& path) = nullptr;
  // Ends the program after the exit delay.
  void (*exit_soon)(std::shared_ptr<AppState> state) = nullptr;
};
void use_update_services(const UpdateServices& services);

boost::asio::awaitable<CommandResult> cmd_check_update(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_download_update(std::shared_ptr<AppState> state, CommandArgs args);
CommandResult cmd_install_update(AppState& state, const CommandArgs& args);
boost::asio::awaitable<CommandResult> cmd_install_ollama(std::shared_ptr<AppState> state, CommandArgs args);

CommandResult cmd_voice_state(AppState& state, const CommandArgs& args);
boost::asio::awaitable<CommandResult> cmd_voice_install(std::shared_ptr<AppState> state, CommandArgs args);
CommandResult cmd_voice_cancel(AppState& state, const CommandArgs& args);
CommandResult cmd_voice_remove(AppState& state, const CommandArgs& args);
boost::asio::awaitable<CommandResult> cmd_voice_speak(std::shared_ptr<AppState> state, CommandArgs args);
CommandResult cmd_voice_stop(AppState& state, const CommandArgs& args);

boost::asio::awaitable<CommandResult> cmd_pc_stats(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_ai_apps(std::shared_ptr<AppState> state, CommandArgs args);

CommandResult cmd_list_pictures(AppState& state, const CommandArgs& args);
CommandResult cmd_picture_data(AppState& state, const CommandArgs& args);
CommandResult cmd_delete_picture(AppState& state, const CommandArgs& args);
boost::asio::awaitable<CommandResult> cmd_make_picture(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_save_picture(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_save_recording(std::shared_ptr<AppState> state, CommandArgs args);

boost::asio::awaitable<CommandResult> cmd_pick_files(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_pick_folder(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_pick_picture(std::shared_ptr<AppState> state, CommandArgs args);
boost::asio::awaitable<CommandResult> cmd_picked_picture_data(std::shared_ptr<AppState> state, CommandArgs args);

// ---- pieces, for tests ----

// "data:{mime};base64,{bytes}" of a file no larger than the picture cap; the
// bmp type only where the picker's list knows it.
std::expected<std::string, std::string> picture_data_url(const std::string& path, bool knows_bmp,
                                                        bool follow_links = true);
// The name a saved picture gets: letters, digits, " ", "-", "_" and "." kept,
// at most 80 of them; "Tovan picture.png" when nothing but dots and blanks is left.
std::string saved_picture_name(std::string_view given);
// The bytes of a picture or recording sent as Base64, alone or after a data
// address's last ","; the decoder's complaint otherwise.
std::expected<std::string, std::string> decode_sent_bytes(std::string_view data);

}  // namespace tovan
