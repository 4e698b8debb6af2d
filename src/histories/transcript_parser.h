#pragma once
// Turns Claude Code transcript lines (JSON Lines) into history entries.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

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

// What one line gives, made apart from any state (so on any thread) and then
// added to the state in file order. Preparing and adding a line is what
// parse_transcript_file_line does; a line's heavy work (JSON, tool texts,
// pictures on disk) is all in the preparing.
struct PreparedPart {
  std::string text;
  std::string detail;
  std::string kind;
  std::string size;
  // The output of a local command: shown instead, as the reply, when the
  // entry before the line is a slash command the user typed.
  std::optional<std::string> command_output;
  // A tool result shown in the next-step box: left out when the entry before
  // the line asks the question of this tool use id.
  std::string answers;
};
struct PreparedLine {
  enum class Kind { nothing, compaction, message };
  Kind kind = Kind::nothing;
  std::string role;  // user, assistant, handoff, sidechain-user or sidechain-assistant
  std::string at;
  std::string model;
  bool has_model = false;
  std::string notice;                   // a compaction's
  std::vector<std::string> pictures;    // the user's line's own pictures
  std::vector<std::string> pending;     // added to the pictures waiting for a reply
  std::vector<std::string> read;        // pictures Claude opened with its Read tool
  std::vector<PreparedPart> parts;
  bool has_question = false;
  std::string ask_id;
  std::vector<std::string> choices;
  uint64_t context = 0;
};

// A line as read from a file (as parse_transcript_file_line takes it).
PreparedLine prepare_transcript_file_line(std::string_view line);
// Adds a prepared line to the state; the line is consumed.
void add_prepared_line(TranscriptState& state, PreparedLine& line);

// The phone photo names a message lists after "\n\nAttached: ".
std::vector<std::string> attached_photo_names(std::string_view text);
// The paths of the message's "Sent from the phone, saved on this PC:" lines.
std::vector<std::string> phone_note_paths(std::string_view text);
// The message without those lines.
std::string strip_phone_note_lines(std::string_view text);
// The pictures that Read tool calls in a content open.
std::vector<std::string> read_tool_pictures(const nlohmann::json& content, std::string_view folder);

}  // namespace tovan::histories
