#pragma once
// Where Claude Code and Claude Desktop keep their chats on this PC.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::histories {

// The Claude accounts picked in the settings, in order (the settings' picked
// list, else its single account, else none). Callers take a copy of the
// process-wide list and hand it in.
using PickedAccounts = std::vector<std::string>;

// A session id may name a file: not empty, no "/", "\", ":" or NUL, not "." or "..".
bool is_safe_session_id(std::string_view id);

// Claude Code's projects folders that exist, without repeats.
std::vector<std::filesystem::path> cli_projects_dirs();
// Claude Desktop's session folders that exist.
std::vector<std::filesystem::path> desktop_sessions_dirs();
// The folders directly inside a folder, in listing order (links followed).
std::vector<std::filesystem::path> subfolders(const std::filesystem::path& folder);
// The newest transcript of a session across all project folders.
std::optional<std::filesystem::path> find_cli_transcript(std::string_view session_id);
// The account Claude Desktop last signed in with, from config.json beside the session folder.
std::optional<std::string> last_known_account(const std::filesystem::path& sessions_dir);
// The account folders of a session folder that the chat lists read.
std::vector<std::filesystem::path> account_folders(const std::filesystem::path& sessions_dir,
                                                   const PickedAccounts& picked);

// The name of a folder entry as text (invalid sequences replaced).
std::string entry_name_text(const std::filesystem::path& path);

}  // namespace tovan::histories
