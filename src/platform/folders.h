#pragma once
// Folders that readers of other programs' files and private scratch files need,
// beside the mapped folders of system.h.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovan::platform {

// HOME on its own (some programs keep their data there even where the profile
// folder is elsewhere). nullopt when unset, empty or not valid UTF-8.
std::optional<std::filesystem::path> home_dir();

// A folder of system.h's mapping, or nullopt when its text is not valid UTF-8:
// other programs' folders are only looked for under names we can show.
std::optional<std::filesystem::path> unicode_folder(std::optional<std::filesystem::path> folder);

// A scratch folder only this user can enter: <XDG_RUNTIME_DIR>/<name>, else
// <temp>/<name>-<uid>. Created with mode 0700 when missing; refused when it is
// not a real folder (a link included) or belongs to another user, and its mode
// narrowed to 0700 when it is wider.
std::expected<std::filesystem::path, std::string> private_scratch_dir(std::string_view name);

}  // namespace tovan::platform
