#pragma once
// Where files from the phone are kept, and the saver of a message's pictures
// and files (built with the Codex bridge, which registers it at start-up).
#include <filesystem>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

// The claude_reply_dir setting, trimmed, when not empty; else the profile
// folder (USERPROFILE, else HOME, else ".") joined with "Tovan" and
// "attachments". Only computed, not created.
std::filesystem::path attachments_dir(AppState& state);

// Saves the pictures and files of one message's content into the folder and
// returns the saved paths in order.
using AttachmentSaver =
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path& folder, const nlohmann::json& content)>;
void set_message_attachment_saver(AttachmentSaver saver);
// The registered saver; without one nothing is saved.
std::vector<std::filesystem::path> save_message_attachments(const std::filesystem::path& folder,
                                                            const nlohmann::json& content);

}  // namespace tovan
