#pragma once
// Claude Desktop's accounts on this PC, their chats, and carrying a chat of one
// account on into the account Claude Desktop is signed in to.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "histories/desktop_chats.h"

namespace tovan::histories {

struct DesktopAccount {
  std::string id;          // the account folder's name
  uint64_t chats = 0;      // chat files not archived
  bool signed_in = false;  // the account Claude Desktop last signed in with
  int64_t last = 0;        // greatest last activity, Unix ms

  bool operator==(const DesktopAccount&) const = default;
};

// 1 to 64 characters, each an ASCII letter, digit or "-".
bool is_account_id(std::string_view text);
// The chat files (not archived, with a title) of one account under a session folder.
std::vector<std::pair<std::filesystem::path, nlohmann::json>> account_chat_files(
    const std::filesystem::path& sessions_dir, std::string_view account_id);
std::optional<std::string> find_signed_in_account();
// Every account folder found, newest first.
std::vector<DesktopAccount> list_desktop_accounts();
// The chats of one account, newest first; empty for an ill-formed id.
std::vector<DesktopChat> list_account_chats(std::string_view account_id);
// Copies a chat's session file under a new session id into the signed-in
// account; the chat's title, or the reason it could not.
std::expected<std::string, std::string> carry_chat_on(std::string_view account_id, std::string_view chat_id);
// The greatest last-write time of a folder's entries, in nanoseconds since the Unix epoch.
std::optional<int64_t> newest_entry_time(const std::filesystem::path& folder);
// A random version-4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string random_uuid_v4();

}  // namespace tovan::histories
