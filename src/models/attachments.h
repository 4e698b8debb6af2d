#pragma once
// Where files from the phone are kept, and the saver of a message's pictures
// and files.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/program_folder.h"
#include "core/state.h"

namespace tovan {

// The claude_reply_dir setting, trimmed, when not empty; else program_folder()
// joined with "attachments". Only computed, not created.
std::filesystem::path attachments_dir(AppState& state);

// Saves the pictures ("picture-{n}.jpg", n counting every part from 1) and
// files (their cleaned names, "name (2).ext" when taken) of one message's
// content into a new subfolder of the folder (0700, files 0600), created only
// when something is written; a file uploaded beforehand gives its own path.
// The paths in the order of the parts; a part that can't be saved is left out.
std::vector<std::filesystem::path> save_message_attachments(const std::filesystem::path& folder,
                                                            const nlohmann::json& content);

}  // namespace tovan
