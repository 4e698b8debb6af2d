#pragma once
// The folder where files from the phone are kept.
#include <filesystem>

#include "core/state.h"

namespace tovan {

// The claude_reply_dir setting, trimmed, when set; else the profile folder
// ("." when there is none) joined with "Tovan" and "attachments". Only
// computed: writers create it.
std::filesystem::path attachments_dir(AppState& state);

}  // namespace tovan
