#pragma once
// Whether Claude still works in a Claude Code session, judged from the age and
// the last relevant line of its transcript.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::histories {

bool cli_session_working(std::string_view session_id);
// The same of a transcript already found. What it read of the file is kept
// by the file's identity, size and time, so an unchanged file is not read.
bool transcript_working(const std::filesystem::path& transcript);
// The ids among those given whose session works.
std::set<std::string> working_sessions_job(const std::vector<std::string>& session_ids);
bool session_working_job(std::string_view session_id);

// The last line of a transcript tail that is a user or assistant line of the
// main chat (not a sidechain or meta line).
std::optional<nlohmann::json> last_relevant_line(std::string_view text);
// The verdict of that line for a transcript last changed age seconds ago.
bool line_says_working(const nlohmann::json& line, int64_t age_seconds);

}  // namespace tovan::histories
