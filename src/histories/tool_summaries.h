#pragma once
// Short texts for the tool calls and results of Claude Code transcripts, and
// the cleaning of message texts. Pure functions; they never fail.
#include <nlohmann/json.hpp>

#include "core/json_view.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovan::histories {

// A step's one-line text for a tool_use part ("Read plan.md", "Ran a command", ...).
std::string tool_use_summary(const nlohmann::json& part);
std::string tool_use_summary(const JsonView& part);
std::string tool_use_summary(const DomView& part);
// Its detail text: the command, the edit as - and + lines, the arguments...; "" when none.
std::string tool_use_detail(const nlohmann::json& part);
std::string tool_use_detail(const JsonView& part);
std::string tool_use_detail(const DomView& part);
// "+added -removed" for edits; "" otherwise.
std::string tool_use_size(const nlohmann::json& part);
std::string tool_use_size(const JsonView& part);
std::string tool_use_size(const DomView& part);
// A tool_result's "content" (null when absent): its text, cleaned and shortened.
std::string tool_result_text(const nlohmann::json& content);
std::string tool_result_text(const JsonView& content);
std::string tool_result_text(const DomView& content);
// "→ first line" or "→ first line  (+n more)"; "" when the result shows nothing.
std::string tool_result_summary(const nlohmann::json& content);
// The same summary from a text tool_result_text already gave.
std::string tool_result_summary_of_text(std::string_view result_text);

struct WrapUp {
  std::string text;
  std::vector<std::string> choices;
};
WrapUp wrap_up_reply(const nlohmann::json& part);
WrapUp wrap_up_reply(const JsonView& part);
WrapUp wrap_up_reply(const DomView& part);

// The slash command as the user typed it ("/model opus"), when the text is one.
std::optional<std::string> slash_command_text(std::string_view text);
std::optional<std::string> local_command_output(std::string_view text);

struct Tagged {
  std::string inner;  // trimmed
  std::string rest;   // the text around the element
};
std::optional<Tagged> take_tagged(std::string_view text, std::string_view tag);

// The text without the tags Claude Code and this program wrap around texts,
// the attachment list and the phone's suffix; trimmed.
std::string strip_system_tags(std::string_view text);
// Every line prefixed with three spaces.
std::string indent_lines(std::string_view text);
// More than 2,000 characters: the first 2,000 and "\n… (shortened)".
std::string shorten_text(std::string_view text);

}  // namespace tovan::histories
