#pragma once
// The window's search over every chat this PC knows: the synced chats, Claude
// Desktop's and Claude Code's. A chat with messages of the user or the
// assistant whose lower-cased text holds the lower-cased query is one hit
// {kind, tovan?, id, title, count, when}; hits come most matches first, then
// newest. Blocking (reads files): run it on the blocking pool. Never fails:
// what cannot be read is left out.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovan::chats {

// Claude Desktop chats searched (newest first) and Claude Code chats searched
// (in their list's order).
inline constexpr size_t k_search_desktop_chats = 300;
inline constexpr size_t k_search_cli_chats = 300;

// {"hits": [...]}.
nlohmann::json search_all_chats(const std::filesystem::path& settings_path, std::string_view query);

// The query's form that texts are matched against: trimmed, lower-cased.
std::string search_key(std::string_view query);
// Whether the text, lower-cased, holds the key (a search_key).
bool text_matches(std::string_view text, std::string_view key);
// Messages of an object's "messages" array that are the user's or the
// assistant's and match the key.
uint64_t count_matching_messages(std::string_view key, const nlohmann::json& chat);

#ifdef TOVAN_TEST_HOOKS
// Walks of each source since the start: the synced chats' folder, Claude
// Desktop's session files, Claude Code's list.
struct SearchWalks {
  uint64_t synced = 0;
  uint64_t desktop = 0;
  uint64_t cli = 0;
};
SearchWalks search_walks_for_tests();
#endif

}  // namespace tovan::chats
