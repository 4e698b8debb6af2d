#pragma once
// Turns Claude Code transcript lines (JSON Lines) into history entries.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "histories/history_item.h"

namespace tovan::histories {

// Adds the entries of one complete line (without its line break) to the state.
// A line it does not understand leaves the state unchanged; never fails.
void parse_transcript_line(TranscriptState& state, std::string_view line);
// The same for a line as read from a file, which may not be UTF-8: broken
// sequences count as replaced (as utf8_lossy replaces them). Converts only
// the members entries are made of; the state changes as parse_transcript_line
// would change it for the line made UTF-8.
void parse_transcript_file_line(TranscriptState& state, std::string_view line);

// The phone photo names a message lists after "\n\nAttached: ".
std::vector<std::string> attached_photo_names(std::string_view text);
// The paths of the message's "Sent from the phone, saved on this PC:" lines.
std::vector<std::string> phone_note_paths(std::string_view text);
// The message without those lines.
std::string strip_phone_note_lines(std::string_view text);
// The pictures that Read tool calls in a content open.
std::vector<std::string> read_tool_pictures(const nlohmann::json& content, std::string_view folder);

}  // namespace tovan::histories
