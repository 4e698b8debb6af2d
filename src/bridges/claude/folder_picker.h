#pragma once
// The folder picker through which the phone chooses where Claude Code works.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

struct CliFolder {
  std::string name;
  std::string path;
};

// The subfolders worth offering: real folders (no links), not hidden by a
// leading "." or "$", in listing order; unreadable entries passed over.
std::vector<CliFolder> next_subfolders(const std::filesystem::path& folder);

// The display text of a folder's parent; "" for a root or a bare name.
std::string parent_folder_text(const std::filesystem::path& folder);

// {chosen, folders: [{name, path}], parent, path}: the subfolders of the path
// sorted by lower-cased name, or without a path the starting places (the
// user's folders, the Claude Code chats' folders, the file system roots).
nlohmann::json cli_folders_job(AppState& state, const std::string& path);

// Why a folder was not taken: 400 for a path that is no folder, 500 when the
// settings could not be saved.
struct FolderRefusal {
  int status = 400;
  std::string text;
};

// Makes the trimmed path the folder new Claude Code chats work in (empty
// clears it), saves and announces the settings. Refused when the path is not
// an existing folder, or when the change could not be saved.
std::expected<void, FolderRefusal> choose_cli_folder(AppState& state, std::string_view path);

}  // namespace tovan
