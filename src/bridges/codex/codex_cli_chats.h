#pragma once
// The Codex command-line sessions of this PC, for the phone's Codex CLI page.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan::codex {

// {"chats": [{id, title, updated_at, running}, ...]}: at most 200, newest
// first. Desktop and sub-agent sessions and this program's own transcript
// requests are left out. Never fails: unreadable files and lines are skipped.
nlohmann::json list_codex_cli_chats();

// The first max_lines lines of a regular file (links and special files give
// none), each decoded with U+FFFD for invalid bytes; a line over 16 MiB is
// passed over but counts.
std::vector<std::string> head_lines(const std::filesystem::path& file, size_t max_lines);

}  // namespace tovan::codex
