#pragma once
// Claude Desktop's chats as its session files on disk describe them. A chat's
// id is its "cliSessionId": the Claude Code session holding its messages.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "histories/chat_folders.h"

namespace tovan::histories {

struct DesktopChat {
  std::string title;
  std::string id;    // cliSessionId
  int64_t when = 0;  // last activity, Unix ms

  bool operator==(const DesktopChat&) const = default;
};

// Every chat that is not archived, newest first.
std::vector<DesktopChat> list_desktop_chats(const PickedAccounts& picked);
// Title to the greatest last activity of the chats with that title.
std::map<std::string, int64_t> desktop_chat_times(const PickedAccounts& picked);
// The 12 most recent (title, when) pairs, newest first.
std::vector<std::pair<std::string, int64_t>> recent_desktop_chats(const PickedAccounts& picked);
// The model of a chat's session file; "" when none says.
std::string desktop_chat_model(std::string_view chat_id, const PickedAccounts& picked);
std::optional<std::string> desktop_chat_title(std::string_view chat_id, const PickedAccounts& picked);
// The chat id best matching a title (exact, then case and spacing, then a prefix).
std::expected<std::string, std::string> find_desktop_chat_by_title(std::string_view title,
                                                                   const PickedAccounts& picked);
std::expected<std::filesystem::path, std::string> desktop_transcript_by_title(std::string_view title,
                                                                              const PickedAccounts& picked);
// {"messages": [{"role", "text", "at"}...]} of a chat's transcript.
std::expected<nlohmann::json, std::string> desktop_chat_messages(std::string_view chat_id);
// Trimmed, lower-cased, white-space runs folded to one space.
std::string fold_title(std::string_view text);

// Visits every session file Claude Desktop left, in the one order every reader
// uses; json_only skips entries whose extension is not exactly "json".
void walk_session_files(const PickedAccounts& picked, bool json_only,
                        const std::function<void(const std::filesystem::path&, const nlohmann::json&)>& visit);
// A session file's JSON, or discarded when it cannot be read as UTF-8 text or
// parsed. What was read is kept by the file's identity (device, inode, size,
// change time): an unchanged file is not read again.
nlohmann::json read_session_file(const std::filesystem::path& path);

#ifdef TOVAN_TEST_HOOKS
// Session files read from disk since the program started.
uint64_t session_files_read_for_tests();
#endif

}  // namespace tovan::histories
