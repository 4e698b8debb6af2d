/*
 * Checks the text shown for tool calls and their results: a one-line summary, a longer detail, a
 * line count for edits, and the cleaning of tags and phone notes from messages. Each function
 * takes a JSON part or a string and returns a value without shared state, so the cases are
 * independent. The tables and expectations mostly probe edges: absent or wrongly typed arguments,
 * cut lengths, and tags that are unclosed or merely look alike.
 */
#include "histories/tool_summaries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "claude_fixture.h"

namespace tovan::histories {
namespace {

using nlohmann::json;
using test::tool_use;

// Tools with an mcp__ prefix are shown as server › tool, or as the remainder when there is one
// part. A plan update is recognised by a server-prefixed name, while the bare update_plan keeps
// its name. A part without a name is called "Tool".
TEST(ToolUseSummary, NamesEachKindOfTool) {
  struct Case {
    json part;
    std::string summary;
  };
  // Ten characters over the limit: the summary keeps 120 and adds an ellipsis.
  const std::string long_pattern(130, 'p');
  // File names are cut from paths with either kind of slash, and white space inside a description
  // shrinks to single spaces. A blank or non-string description counts as none. A missing path or
  // pattern leaves the trailing space of the phrase in place.
  const Case cases[] = {
      {tool_use("Read", {{"file_path", "C:\\work\\notes\\plan.md"}}), "Read plan.md"},
      {tool_use("Read", json::object()), "Read "},
      {tool_use("Write", {{"path", "/src/a.cpp"}}), "Created a.cpp"},
      {tool_use("NotebookEdit", {{"notebook_path", "n/b.ipynb"}}), "Edited b.ipynb"},
      {tool_use("Bash", {{"description", "  List\n files "}}), "List files"},
      {tool_use("Bash", {{"description", "   "}}), "Ran a command"},
      {tool_use("PowerShell", {{"description", 5}}), "Ran a command"},
      {tool_use("Grep", {{"pattern", long_pattern}}), "Searched for " + std::string(120, 'p') + "…"},
      {tool_use("Glob", json::object()), "Looked for files "},
      {tool_use("WebSearch", {{"query", "weather"}}), "Searched the web: weather"},
      {tool_use("WebFetch", {{"url", "http://x"}}), "Opened http://x"},
      {tool_use("Agent", {{"description", "scan"}}), "Started an agent: scan"},
      {tool_use("TodoWrite", json::object()), "Updated the to-do list"},
      {tool_use("some_server__update_plan", json::object()), "Updated the plan"},
      {tool_use("update_plan", json::object()), "update_plan"},
      {tool_use("mcp__files__list_dir", json::object()), "files › list_dir"},
      {tool_use("LS", json::object()), "LS"},
      {tool_use("mcp__x", json::object()), "x"},
      {json{{"type", "tool_use"}}, "Tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_use_summary(c.part), c.summary) << c.part.dump();
}

TEST(ToolUseDetail, ShowsCommandsEditsAndArguments) {
  const std::string long_command(2500, 'c');
  // The limit is 2000 characters, and the note about shortening comes on a line of its own.
  EXPECT_EQ(tool_use_detail(tool_use("Bash", {{"command", long_command}})),
            std::string(2000, 'c') + "\n… (shortened)");
  EXPECT_EQ(tool_use_detail(tool_use("Bash", {{"description", "x"}})), "");
  // Without content the path alone is not worth a detail, so the result is empty.
  EXPECT_EQ(tool_use_detail(tool_use("Write", {{"file_path", "/a.txt"}, {"content", ""}})), "");
  EXPECT_EQ(tool_use_detail(tool_use("Write", {{"file_path", "/a.txt"}, {"content", "hi\n"}})), "/a.txt\n\nhi\n");
  // A CRLF ends a line like a plain newline, and the final newline does not produce an empty "+"
  // line.
  EXPECT_EQ(tool_use_detail(tool_use("Edit", {{"file_path", "/a.txt"}, {"old_string", "one"}, {"new_string", "two\r\nthree\n"}})),
            "/a.txt\n\n- one\n+ two\n+ three");
  // With no edits to show, the detail falls back to the input as compact JSON; nlohmann objects
  // order their keys, so "edits" precedes "file_path".
  EXPECT_EQ(tool_use_detail(tool_use("MultiEdit", {{"file_path", "/a"}, {"edits", json::array()}})),
            R"({"edits":[],"file_path":"/a"})");
  // The order is fixed rather than that of the input, and the argument n is not shown.
  EXPECT_EQ(tool_use_detail(tool_use("Grep", {{"pattern", "x"}, {"path", "/s"}, {"glob", "*.h"}, {"n", 1}})),
            "path: /s\npattern: x\nglob: *.h");
  EXPECT_EQ(tool_use_detail(tool_use("update_plan", {{"b", 1}, {"a", "x"}})), R"({"a":"x","b":1})");
  // An MCP tool's input is written with an indent of two, unlike the compact form above; an input
  // that is already a string is shown as it is.
  EXPECT_EQ(tool_use_detail(tool_use("mcp__x__y", {{"b", 1}})), "{\n  \"b\": 1\n}");
  EXPECT_EQ(tool_use_detail(tool_use("mcp__x__y", "plain")), "plain");
  EXPECT_EQ(tool_use_detail(json{{"type", "tool_use"}, {"name", "mcp__x"}}), "");
}

TEST(ToolUseSize, CountsAddedAndRemovedLines) {
  EXPECT_EQ(tool_use_size(tool_use("Write", {{"content", ""}})), "");
  // The final newline ends the second line and does not begin a third.
  EXPECT_EQ(tool_use_size(tool_use("Write", {{"content", "a\nb\n"}})), "+2 -0");
  EXPECT_EQ(tool_use_size(tool_use("Edit", {{"old_string", "one"}, {"new_string", "two\nthree"}})), "+2 -1");
  EXPECT_EQ(tool_use_size(tool_use("NotebookEdit", {{"new_source", "a\nb\nc"}})), "+3 -0");
  // The edits are added up: the first gives +2 -1 and the second +0 -2, together +2 -3.
  EXPECT_EQ(tool_use_size(tool_use("MultiEdit", {{"edits", {{{"old_string", "a"}, {"new_string", "b\nc"}},
                                                             {{"old_string", "d\ne"}, {"new_string", ""}}}}})),
            "+2 -3");
  // Content counts only for tools that write, so a Read has no size.
  EXPECT_EQ(tool_use_size(tool_use("Read", {{"content", "a"}})), "");
}

TEST(ToolResult, SummarisesTheFirstLineAndCountsTheRest) {
  EXPECT_EQ(tool_result_summary("ok"), "→ ok");
  // Blank lines are neither shown nor counted: after "first" two lines with text remain.
  EXPECT_EQ(tool_result_summary("\n  first \n\n second\n third  \n"), "→ first  (+2 more)");
  // The texts of the parts are joined as lines; the picture adds none, and a part with a text but
  // no type still counts.
  EXPECT_EQ(tool_result_summary(json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"text", "b"}}})),
            "→ a  (+1 more)");
  EXPECT_EQ(tool_result_summary(""), "");
  EXPECT_EQ(tool_result_summary(nullptr), "");
  EXPECT_EQ(tool_result_summary("<system-reminder>x</system-reminder>"), "");
  const std::string long_line(3000, 'z');
  // The input is a single line of 3000 characters. Shortening to 2000 adds the "(shortened)" line,
  // and that is the one more line counted here, while the shown line is cut at 100.
  EXPECT_EQ(tool_result_summary(long_line), "→ " + std::string(100, 'z') + "…  (+1 more)");
  EXPECT_EQ(tool_result_text(long_line), std::string(2000, 'z') + "\n… (shortened)");
}

TEST(StripSystemTags, RemovesClosedTagsAndSuffixes) {
  struct Case {
    std::string in, out;
  };
  // A block goes only when its tag is closed and its name matches exactly, attributes allowed.
  // Removal leaves the spaces on both sides, hence "a  c", and just the outer ends are trimmed. A
  // message that opens with an agent message or is an interruption becomes empty.
  const Case cases[] = {
      {"hello<system-reminder>secret\nstuff</system-reminder>", "hello"},
      {"hello <system-reminder>open", "hello <system-reminder>open"},
      {"a <system-reminders>x</system-reminders>", "a <system-reminders>x</system-reminders>"},
      {"a <system-reminder kind=x>b</system-reminder> c <task-notification>d</task-notification>", "a  c"},
      {"msg\n\nAttached: photo-ab12.jpg", "msg"},
      {"msg\n\n(Sent from my phone via Tovan.)\nmore", "msg"},
      // The last photo list cuts; a phone's note cuts only when it ends before that.
      {"a\n\nAttached: x\n\nb\n\nAttached: y", "a\n\nAttached: x\n\nb"},
      {"a\n\n\nAttached: y", "a"},
      {"a\n\n(Sent from my phone via Tovan.)\nb\n\nAttached: y", "a"},
      {"a\n\nAttached: y\n\n(Sent from my phone via Tovan.)", "a"},
      {"a\n\n(Sent from my phone via Tovan\n\nAttached: y", "a\n\n(Sent from my phone via Tovan"},
      {"a\n\n(Sent from my phone via\n\n(Sent from my phone via Tovan.", "a\n\n(Sent from my phone via"},
      {"a\n\n", "a"}, {"\n\nAttached: ", ""}, {"\n", ""},
      {"[Request interrupted by user]", ""},
      {"  <agent-message>x</agent-message> after", ""},
      {"x <system-reminder", "x <system-reminder"},
      {"a<command-name>/x</command-name>b<command-args>y</command-args><command-name>z</command-name>c", "abc"},
      {"<system-reminder>one</system-reminder> keep <system-reminder>two</system-reminder> <system-reminder>cut",
       "keep  <system-reminder>cut"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_system_tags(c.in), c.out) << c.in;
  // Thousands of blocks on one line all go, and what lies between them stays in order.
  std::string many, expected;
  for (int i = 0; i < 5000; ++i) {
    // The digit stands before its block, so the expected text is 0123456789 repeated 500 times.
    many += fmt::format("{}<system-reminder>r{}</system-reminder>", i % 10, i);
    expected += static_cast<char>('0' + i % 10);
  }
  EXPECT_EQ(strip_system_tags(many), expected);
}

TEST(SlashCommands, RecogniseTheCommandAsTyped) {
  EXPECT_EQ(slash_command_text("<command-name>/model</command-name><command-args>opus</command-args>"),
            "/model opus");
  // The command-message block may come first and is not part of the result.
  EXPECT_EQ(slash_command_text("<command-message>clear</command-message><command-name>/clear</command-name>"),
            "/clear");
  // Text before the tag, or a name without a slash as on the next line, means an ordinary message.
  EXPECT_EQ(slash_command_text("hi <command-name>/model</command-name>"), std::nullopt);
  EXPECT_EQ(slash_command_text("<command-name>model</command-name>"), std::nullopt);
  EXPECT_EQ(local_command_output("<local-command-stdout> done </local-command-stdout>"), "done");
  // Output that is empty gives no value instead of an empty string.
  EXPECT_EQ(local_command_output("<local-command-stdout></local-command-stdout>"), std::nullopt);
  EXPECT_EQ(local_command_output("x<local-command-stdout>a</local-command-stdout>"), std::nullopt);
  // Takes the first pair alone: the inside is trimmed, and the text before and after it is joined
  // with the second pair left in.
  auto t = take_tagged("a<b> in </b>c<b>2</b>", "b");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->inner, "in");
  EXPECT_EQ(t->rest, "ac<b>2</b>");
}

TEST(WrapUpReply, JoinsRecapAndAskAndKeepsDistinctLabels) {
  // A stray closing tag cuts the recap there, a blank ask adds no paragraph, and of the three
  // labels the repeat and the blank one go.
  auto w = wrap_up_reply(tool_use("x__ccd_turn__wrap_up",
                                  {{"recap", "Done.</recap> extra"},
                                   {"ask", " "},
                                   {"actions", {{{"label", "Ship it"}}, {{"label", "Ship it"}}, {{"label", " "}}}}}));
  EXPECT_EQ(w.text, "Done.");
  EXPECT_EQ(w.choices, std::vector<std::string>{"Ship it"});
  EXPECT_EQ(indent_lines("a\nb"), "   a\n   b");
  // An empty text stays empty and does not become a line of three spaces.
  EXPECT_EQ(indent_lines(""), "");
}

}  // namespace
}  // namespace tovan::histories
