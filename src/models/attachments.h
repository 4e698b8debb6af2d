#pragma once
// Where files from the phone are kept, and the saver of a message's pictures
// and files.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

// The profile folder (USERPROFILE, else HOME, else ".") joined with "Tovan":
// where the program keeps the files it writes for itself.
std::filesystem::path program_folder();

// The claude_reply_dir setting, trimmed, when not empty; else program_folder()
// joined with "attachments". Only computed, not created.
std::filesystem::path attachments_dir(AppState& state);

// Makes a folder to write files into, and returns the mode those files get.
// program_folder() and the folders in it are only this user's (0700, narrowed
// when wider; files 0600); a folder the user chose keeps its mode and its
// files follow the user's umask.
std::expected<unsigned, std::string> make_files_folder(const std::filesystem::path& folder);

// Saves the pictures ("picture-{n}.jpg", n counting every part from 1) and
// files (their cleaned names, "name (2).ext" when taken) of one message's
// content into a new subfolder of the folder (0700, files 0600), created only
// when something is written; a file uploaded beforehand gives its own path.
// The paths in the order of the parts; a part that can't be saved is left out.
std::vector<std::filesystem::path> save_message_attachments(const std::filesystem::path& folder,
                                                            const nlohmann::json& content);

}  // namespace tovan
