#pragma once
// The user's named folders of the freedesktop user-dirs file.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovan::platform {

// XDG_DOWNLOAD_DIR of a user-dirs.dirs text, "$HOME/" resolved against home;
// nothing when it is missing, relative, or the home folder itself.
std::optional<std::filesystem::path> user_dirs_download(std::string_view text, const std::filesystem::path& home);

// The Downloads folder: the user-dirs entry, else "Downloads" in the profile
// folder; nothing without a profile folder.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace tovan::platform
