#pragma once
// The window's file, folder and picture dialogs: zenity's file selection,
// one process per dialog, for as long as the user takes.
#include <expected>
#include <string>
#include <vector>

namespace tovan::platform {

enum class FileDialog { files, folder, picture };

// zenity's arguments for a dialog.
std::vector<std::string> file_dialog_argv(FileDialog dialog);

// Shows the dialog and waits for it; what zenity printed (empty when
// cancelled). Refused without a desktop session or without zenity. Blocking.
std::expected<std::string, std::string> run_file_dialog(FileDialog dialog);

}  // namespace tovan::platform
