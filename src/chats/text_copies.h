#pragma once
// Plain-text copies of every chat this PC knows, for the user to read, search
// or back up with ordinary tools: Claude Desktop's and Claude Code's chats in
// the folder itself, the synced chats in a folder named after the app that
// last answered in them. A copy is written only when its text changed, through
// a temporary file renamed over it; copies are 0600 in a 0700 folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan::chats {
struct ClaudeEntry;
}

namespace tovan {

// The folder of the chats' text copies: "chats" beside the attachments folder,
// or "chats" alone when that folder has no parent.
std::filesystem::path chats_text_dir(const std::filesystem::path& attachments_folder);

// The folder of the copies for the state's settings right now.
using CopiesFolder = std::function<std::filesystem::path(AppState& state)>;

// Writes the text copies of the chats at once and then a period (timing
// "text_copies_period") after each round, each round only while
// keep_text_copies is on. Runs until the program ends.
boost::asio::awaitable<void> text_copies_task(std::shared_ptr<AppState> state, CopiesFolder folder);

// One round into that folder. Blocking.
void write_text_copies(AppState& state, const std::filesystem::path& folder);

// A name made safe for a file: letters, digits, spaces, "-" and "_" kept,
// everything else a space, spaces folded and trimmed, at most 60 characters;
// "Chat" when nothing is left.
std::string copy_file_name(std::string_view text);
// The app a model belongs to, as the copies' folders are named.
std::string app_label(std::string_view model);
// "%Y-%m-%d %H:%M" in this PC's time zone; "" outside the calendar.
std::string local_minute_text(int64_t unix_ms);

// The copies' texts.
std::string claude_copy_text(std::string_view name, const std::vector<chats::ClaudeEntry>& entries);
std::string synced_copy_text(const nlohmann::json& chat);
// The title a synced chat's copy is named and headed by.
std::string synced_copy_title(const nlohmann::json& chat);
// The app label of the last assistant message with a model; "Other" when none.
std::string synced_copy_label(const nlohmann::json& chat);

#ifdef TOVAN_TEST_HOOKS
// Forgets which copies this run wrote and what they were made from, as a
// restart would.
void forget_text_copies_for_tests();
#endif

}  // namespace tovan
