#pragma once
// The agent tools for the user's files, PCs and printer: phone_files,
// list_machines, send_file and print_file. Each call blocks on the disk or
// the network; run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/state.h"

namespace tovan {

inline constexpr uint64_t k_phone_files_default = 30;
inline constexpr uint64_t k_phone_files_most = 200;

// "just now", "{m} min ago", "{h} h ago" or "{d} days ago" for an age in ms.
std::string file_age_text(int64_t age_ms);

// The files the phone sent, newest first, one "{path} | {size} | {age}" line
// each: the plain files in the folder and in its direct subfolders (where
// uploads and a message's files lie), unfinished uploads left out.
std::expected<std::string, std::string> phone_files(AppState& state, uint64_t limit);
// The same on a given folder at a given time (Unix ms).
std::expected<std::string, std::string> phone_files_in(const std::filesystem::path& dir, uint64_t limit,
                                                       int64_t now);

// "Machines: {names}", or "Machines: none yet".
std::string list_machines_text(AppState& state);

// "Sent {path} to the printer", or the print command's failure.
std::expected<std::string, std::string> print_file(const std::string& path);

}  // namespace tovan
