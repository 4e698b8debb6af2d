#pragma once
// The agent tools drive_search and drive_download: Google Drive's v3 REST
// interface with the user's own sign-in (`drive_access_token`).
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/state.h"

namespace tovan {

inline constexpr std::string_view k_drive_bad_file_id = "That isn't a Drive file id. Use one from drive_search.";
inline constexpr std::string_view k_drive_folder_refused = "That is a folder. Search inside it for its files.";
inline constexpr std::string_view k_drive_no_files = "No files matched.";

// The search's q for the words an agent gave (trimmed, quoted for Drive).
std::string drive_search_q(std::string_view query);
// A Drive name made safe to file: the characters Windows refuses and control
// characters become "_"; nothing usable left ("", ".", "..") is "file"; cut
// at 255 bytes with its extension kept.
std::string drive_file_name(std::string_view name);
// Documents/Tovan/Drive (the inbox's documents folder). Creates nothing.
std::filesystem::path drive_download_dir();

// Up to 15 "{id} | {name} | {mimeType} | {modifiedTime}" lines, newest first.
boost::asio::awaitable<std::expected<std::string, std::string>> drive_search(std::shared_ptr<AppState> state,
                                                                              std::string query);
// "Saved to {target}": the file saved whole, Google's own documents as PDF.
boost::asio::awaitable<std::expected<std::string, std::string>> drive_download(std::shared_ptr<AppState> state,
                                                                                std::string file_id,
                                                                                std::string save_to);

}  // namespace tovan
