/*
 * Feeds transcript lines one by one into a TranscriptState and checks the items, pending pictures
 * and read pictures it gathers. The state links lines to each other: replies in a row merge, tool
 * calls and their results share a step, and pictures or questions wait for a later reply. The
 * order of the lines therefore matters, and several tests go on parsing into an earlier state. The
 * last two tests run parse_transcript_file_line beside parse_transcript_line and demand equal
 * states after every line.
 */
#include "histories/transcript_parser.h"

#include <gtest/gtest.h>

#include <fstream>

#include "histories/picture_names.h"
#include "core/utf8.h"
#include "claude_fixture.h"
#include "support/temp_dir.h"

namespace tovan::histories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::assistant_line;
using test::image_part;
using test::line;
using test::text_part;
using test::tool_result;
using test::tool_use;
using test::user_line;
using V = std::vector<std::string>;

// Starts from a fresh state, for tests that need just the end result; those that look in between
// call parse_transcript_line on the returned state themselves.
TranscriptState parse(const std::vector<std::string>& lines) {
  TranscriptState st;
  for (const auto& l : lines) parse_transcript_line(st, l);
  return st;
}

TEST(TranscriptParser, IgnoresLinesItDoesNotShow) {
  // Broken JSON, an empty line, values that are no objects and an object without a type must all
  // pass quietly, as must valid lines of kinds that are not shown. A user line marked isMeta is
  // hidden although it has content.
  const auto st = parse({"not json", "", "[1,2]", "{}",
                         line({{"type", "user"}, {"isMeta", true}, {"message", {{"content", "hidden"}}}}),
                         line({{"type", "summary"}, {"summary", "x"}}),
                         line({{"type", "system"}, {"subtype", "other"}, {"content", "x"}})});
  EXPECT_TRUE(st.items.empty());
  EXPECT_TRUE(st.pending_pictures.empty());
}

TEST(TranscriptParser, MergesRepliesAndSteps) {
  const auto st = parse({
      user_line("hi"),
      assistant_line(json::array({text_part("one")}), "model-a"),
      assistant_line(json::array({text_part("two")}), "model-b"),
      assistant_line(json::array({text_part("three"), tool_use("Read", {{"file_path", "/a/b.md"}}, "t1"),
                                  tool_use("Bash", {{"command", "ls"}}, "t2")})),
      user_line(json::array({tool_result("t1", "ok"), tool_result("t2", "")})),
      assistant_line(json::array({text_part("four")})),
  });
  // The three replies before the tool calls become one item, and both calls with their results
  // another. The step ends the merging, so "four" starts an item of its own.
  ASSERT_EQ(st.items.size(), 4u);
  EXPECT_EQ(st.items[0]->role, "user");
  EXPECT_EQ(st.items[0]->at, "2025-01-01T10:00:00.000Z");
  EXPECT_EQ(st.items[1]->role, "assistant");
  EXPECT_EQ(st.items[1]->text, "one\n\ntwo\n\nthree");
  // The third line names no model in the call, so this is the helper's default: the last merged
  // line's model replaces those before it.
  EXPECT_EQ(st.items[1]->model, "claude-x");
  EXPECT_EQ(st.items[2]->role, "step");
  // The empty result of t2 adds no line, so three lines come from two calls and two results.
  EXPECT_EQ(st.items[2]->text, "Read b.md\nRan a command\n→ ok");
  // Details and sizes run parallel to the lines of the text, one entry for each line, empty where
  // there is nothing to show. Whoever adds a line to a step must add to both lists.
  EXPECT_EQ(st.items[2]->details, (V{"file_path: /a/b.md", "ls", "ok"}));
  EXPECT_EQ(st.items[2]->sizes, (V{"", "", ""}));
  EXPECT_EQ(st.items[3]->text, "four");
  EXPECT_EQ(st.items[3]->role, "assistant");
}

TEST(TranscriptParser, ModelOfTheLaterLineWinsWhenItHasOne) {
  const auto st = parse({
      assistant_line(json::array({text_part("one")}), "model-a"),
      assistant_line(json::array({text_part("two")}), "model-b"),
      line({{"type", "assistant"}, {"message", {{"content", json::array({text_part("three")})}}}}),
  });
  // The third line has no model, and a missing one does not erase model-b.
  ASSERT_EQ(st.items.size(), 1u);
  EXPECT_EQ(st.items[0]->model, "model-b");
}

TEST(TranscriptParser, InterruptionsAndStepLineBreaks) {
  // An interruption is recognised as a one-part array and as a plain string, also with spaces
  // before it and text after it. Both join the running step as "Stopped." instead of becoming user
  // messages.
  const auto st = parse({
      assistant_line(json::array({tool_use("mcp__x__y", "a\nb")})),
      user_line(json::array({text_part("[Request interrupted by user for tool use]")})),
      user_line("  [Request interrupted by user] more"),
  });
  ASSERT_EQ(st.items.size(), 1u);
  EXPECT_EQ(st.items[0]->text, "x › y\nStopped.\nStopped.");
  // The line break in the first detail stays inside its entry, so the three entries still match
  // the three lines of text.
  EXPECT_EQ(st.items[0]->details, (V{"a\nb", "", ""}));
  const auto multi = parse({assistant_line(json::array({tool_use("Bash", {{"description", "x"}})})),
                            user_line(json::array({tool_result("toolu_1", "line one\nline two")}))});
  // A result of several lines takes one line in the step, its first line with a count of the rest;
  // otherwise the lines would no longer match the details.
  EXPECT_EQ(multi.items[0]->text, "x\n→ line one  (+1 more)");
}

TEST(TranscriptParser, CompactionNotices) {
  // Builds the system line that marks a compaction; the saving shown is preTokens less postTokens.
  auto compaction = [](int64_t pre, int64_t post) {
    return line({{"type", "system"},
                 {"subtype", "compact_boundary"},
                 {"timestamp", "t"},
                 {"compactMetadata", {{"preTokens", pre}, {"postTokens", post}}}});
  };
  struct Case {
    int64_t pre, post;
    std::string text;
  };
  // Savings under 1000 are shown in full, then in k, then in M, with one decimal. 1999 - 1000 =
  // 999 stays plain and 2000 - 1000 gives 1.0k. 1000999 - 1000 = 999999 is shown as 1000.0k and
  // not 1.0M, because the unit follows the number before rounding.
  const Case cases[] = {{150000, 20000, "Compacted session · saved 130.0k tokens"},
                        {1999, 1000, "Compacted session · saved 999 tokens"},
                        {2000, 1000, "Compacted session · saved 1.0k tokens"},
                        {1000999, 1000, "Compacted session · saved 1000.0k tokens"},
                        {3000000, 0, "Compacted session · saved 3.0M tokens"}};
  for (const auto& c : cases) {
    const auto st = parse({user_line("hi"), compaction(c.pre, c.post)});
    // After a user message there is no step to join, so the notice becomes an item of its own.
    ASSERT_EQ(st.items.size(), 2u);
    EXPECT_EQ(st.items[1]->text, c.text);
    EXPECT_EQ(st.items[1]->details, V{""});
    EXPECT_EQ(st.items[1]->at, "t");
  }
  // A compaction that saved nothing gives no notice.
  EXPECT_EQ(parse({compaction(5, 5)}).items.size(), 0u);
  // 1.5 less 0 would be a saving, but a count that is no whole number gives no notice either.
  EXPECT_EQ(parse({line({{"type", "system"}, {"subtype", "compact_boundary"},
                         {"compactMetadata", {{"preTokens", 1.5}, {"postTokens", 0}}}})})
                .items.size(),
            0u);
  // After a step entry the notice joins it.
  const auto st = parse({assistant_line(json::array({tool_use("TodoWrite", json::object())})), compaction(10, 1)});
  ASSERT_EQ(st.items.size(), 1u);
  EXPECT_EQ(st.items[0]->text, "Updated the to-do list\nCompacted session · saved 9 tokens");
  // The joined notice brings its own empty size, so the sizes stay level with the two lines.
  EXPECT_EQ(st.items[0]->sizes, (V{"", ""}));
}

TEST(TranscriptParser, UserPicturesAndPhoneNotes) {
  // Two text parts give two user entries, each with all the line's pictures.
  const std::string data = "iVBORw0KGgo=";
  // An embedded picture has no path, so its key is made from its inline reference in the same way
  // as from a path.
  const std::string key = picture_key(*inline_picture_ref(image_part(data)));
  auto st = parse({user_line(json::array({text_part("first"), image_part(data), text_part("second")}))});
  ASSERT_EQ(st.items.size(), 2u);
  EXPECT_EQ(st.items[0]->images, V{key});
  EXPECT_EQ(st.items[1]->images, V{key});

  // A picture alone gives a user entry with an empty text.
  st = parse({user_line(json::array({image_part(data)}))});
  // The empty text does not lead to the item being dropped, since the picture would go with it.
  ASSERT_EQ(st.items.size(), 1u);
  EXPECT_EQ(st.items[0]->text, "");
  EXPECT_EQ(st.items[0]->images, V{key});

  // A phone note naming a photo shows the photo and hides the line.
  st = parse({user_line("Look at this\nSent from the phone, saved on this PC: C:\\Users\\x\\Tovan\\attachments\\photo-ab12.jpg\n"
                        "\n\nAttached: photo-zz9.jpg")});
  ASSERT_EQ(st.items.size(), 1u);
  EXPECT_EQ(st.items[0]->text, "Look at this");
  // Names from the "Attached:" list come before those from the note lines, whatever their order in
  // the text. Photos keep their bare file name, even when the note gives a full path, and get no
  // pc: key.
  EXPECT_EQ(st.items[0]->images, (V{"photo-zz9.jpg", "photo-ab12.jpg"}));
}

TEST(TranscriptParser, PicturesOfToolResultsWaitForTheNextReply) {
  tovan::test::TempDir dir;
  const std::string shot = (dir.path() / "shot.png").string();
  // The file has to exist, because paths of missing files are not taken for pictures.
  tovan::test::write_file(shot, "png");
  const std::string key = picture_key(shot);
  auto st = parse({
      assistant_line(json::array({tool_use("Read", {{"file_path", shot}}, "r1")})),
      user_line(json::array({tool_result("r1", "read " + shot)})),
  });
  // Both the call and its result mention the file, yet it waits once. It is not shown on the step
  // but held for the next reply.
  EXPECT_EQ(st.pending_pictures, V{key});
  EXPECT_TRUE(st.pictures_read.contains(key));
  // The first reply with text takes the waiting pictures and empties the list, so a later reply
  // does not show them again.
  parse_transcript_line(st, assistant_line(json::array({text_part("Here it is")})));
  EXPECT_TRUE(st.pending_pictures.empty());
  EXPECT_EQ(st.items.back()->images, V{key});
}

TEST(TranscriptParser, QuestionsMoveToTheNextReply) {
  // Label B occurs in both questions and one label is blank, so the choices come out as A and B.
  const json ask = tool_use("AskUserQuestion",
                            {{"questions",
                              {{{"question", " Which one? "}, {"options", {{{"label", "A"}}, {{"label", "B"}}}}},
                               {{"question", "Sure?"}, {"options", {{{"label", "B"}}, {{"label", " "}}}}}}}},
                            "ask1");
  auto st = parse({assistant_line(json::array({ask}))});
  ASSERT_EQ(st.items.size(), 1u);
  // The questions are trimmed and set apart by a blank line, like merged replies.
  EXPECT_EQ(st.items[0]->text, "Which one?\n\nSure?");
  EXPECT_EQ(st.items[0]->choices, (V{"A", "B"}));
  // The id of the tool call is kept with the choices, which ties them to that question.
  EXPECT_EQ(st.items[0]->ask_id, "ask1");

  // Its answer shown in the next-step box is no step; the next text carries the question.
  parse_transcript_line(st, user_line(json::array({tool_result("ask1", "→ Shown in the next-step box: A")})));
  parse_transcript_line(st, assistant_line(json::array({text_part("Then A.")})));
  ASSERT_EQ(st.items.size(), 2u);
  // The question moves and is not copied: the earlier item loses its choices and id, so it stands
  // on the latest reply alone.
  EXPECT_TRUE(st.items[0]->choices.empty());
  EXPECT_EQ(st.items[0]->ask_id, "");
  EXPECT_EQ(st.items[1]->text, "Then A.");
  EXPECT_EQ(st.items[1]->choices, (V{"A", "B"}));
  EXPECT_EQ(st.items[1]->ask_id, "ask1");

  // Without options the text shows and no question is set.
  st = parse({assistant_line(json::array({tool_use("AskUserQuestion", {{"questions", {{{"question", "Why?"}}}}})}))});
  ASSERT_EQ(st.items.size(), 1u);
  EXPECT_EQ(st.items[0]->text, "Why?");
  // A question without options is just text; there is nothing to choose from.
  EXPECT_TRUE(st.items[0]->choices.empty());

  // The wrap-up tool offers its actions the same way.
  st = parse({assistant_line(json::array({tool_use("mcp__ccd__ccd_turn__wrap_up",
                                                   {{"recap", "Done"}, {"ask", "Next?"}, {"actions", {{{"label", "Go"}}}}},
                                                   "w1")}))});
  // The recap and the ask form the text as two paragraphs, and the id again comes from the tool
  // call.
  EXPECT_EQ(st.items[0]->text, "Done\n\nNext?");
  EXPECT_EQ(st.items[0]->choices, V{"Go"});
  EXPECT_EQ(st.items[0]->ask_id, "w1");
}

TEST(TranscriptParser, SidechainsThinkingAndCommands) {
  auto st = parse({
      line({{"type", "assistant"},
            {"isSidechain", true},
            {"message", {{"content", json::array({{{"type", "thinking"}, {"thinking", "hmm"}},
                                                   tool_use("Grep", {{"pattern", "x"}})})}}}}),
      assistant_line(json::array({{{"type", "thinking"}, {"thinking", " ponder "}}})),
  });
  // The thinking inside the sidechain is dropped and its tool call stays, so two lines give two
  // items.
  ASSERT_EQ(st.items.size(), 2u);
  EXPECT_EQ(st.items[0]->role, "step");
  // The three spaces mark a step as belonging to a sidechain; the words after them are those of
  // any Grep call.
  EXPECT_EQ(st.items[0]->text, "   Searched for x");
  // Thinking on the main line becomes an item of its own with its text trimmed.
  EXPECT_EQ(st.items[1]->role, "thinking");
  EXPECT_EQ(st.items[1]->text, "ponder");

  // A command is shown as it was typed, without a trailing space when its arguments are empty, and
  // what it printed is shown as a reply.
  st = parse({user_line("<command-name>/cost</command-name><command-args></command-args>"),
              user_line("<local-command-stdout>$0.12</local-command-stdout>")});
  ASSERT_EQ(st.items.size(), 2u);
  EXPECT_EQ(st.items[0]->text, "/cost");
  EXPECT_EQ(st.items[1]->role, "assistant");
  EXPECT_EQ(st.items[1]->text, "$0.12");

  // A queued prompt is a user message; a compact summary is a handoff.
  st = parse({line({{"type", "attachment"}, {"attachment", {{"type", "queued_command"}, {"prompt", "later"}}}}),
              line({{"type", "user"}, {"isCompactSummary", true}, {"message", {{"content", "summary"}}}}),
              line({{"type", "attachment"},
                    {"attachment", {{"type", "queued_command"}, {"commandMode", "bash"}, {"prompt", "ls"}}}})});
  // The third line is a queued command with a commandMode of "bash", which is not shown as a user
  // message, so two items remain.
  ASSERT_EQ(st.items.size(), 2u);
  EXPECT_EQ(st.items[0]->role, "user");
  EXPECT_EQ(st.items[0]->text, "later");
  EXPECT_EQ(st.items[1]->role, "handoff");
}

TEST(TranscriptParser, ContextComesFromTheUsageOfReplies) {
  auto st = parse({assistant_line(json::array({text_part("a")}), "m", "t",
                                  {{"usage",
                                    {{"input_tokens", 10},
                                     {"cache_read_input_tokens", 100},
                                     {"cache_creation_input_tokens", 5},
                                     {"output_tokens", 7},
                                     {"other", 1000}}}})});
  // The four known counts are added up: 10 + 100 + 5 + 7 = 122. The key "other" is left out,
  // although its 1000 would be plain to see in the sum.
  EXPECT_EQ(st.items[0]->context, 122u);
  // This reply merges into the same item, so its usage could overwrite the 122. Counts of 0 and -4
  // hold nothing to add, and the earlier value stays.
  parse_transcript_line(st, assistant_line(json::array({text_part("b")}), "m", "t",
                                           {{"usage", {{"input_tokens", 0}, {"output_tokens", -4}}}}));
  EXPECT_EQ(st.items[0]->context, 122u);
  parse_transcript_line(st, assistant_line(json::array({text_part("c")}), "m", "t",
                                           {{"usage", {{"input_tokens", 1.5}, {"output_tokens", 3}}}}));
  // The 1.5 is no whole number and is skipped, leaving 3. That 3 replaces the larger 122 shows
  // that the latest usable value counts, not the highest.
  EXPECT_EQ(st.items[0]->context, 3u);
}

TEST(TranscriptParser, PhoneNoteHelpers) {
  // Mixes what real messages may hold: a CRLF, spaces before the note and around the path, and a
  // second note without a path.
  const std::string text = "Hi\r\n  Sent from the phone, saved on this PC:  /p/photo-a.jpg \nSent from the phone, saved on this PC:\nend  \n";
  // The second note names no path and so gives no entry, not even an empty one.
  EXPECT_EQ(phone_note_paths(text), V{"/p/photo-a.jpg"});
  // Both note lines go, the one without a path too. The carriage return and the white space at the
  // end go with them.
  EXPECT_EQ(strip_phone_note_lines(text), "Hi\nend");
  // Without a note line the text comes back untouched, so the trimming above is part of removing
  // notes and not done to every text.
  EXPECT_EQ(strip_phone_note_lines("plain \n"), "plain \n");
  // A path is cut down to its file name, and other.png is no photo name. The list ends with its
  // line, so photo-c.jpg on the next one is not part of it.
  EXPECT_EQ(attached_photo_names("x\n\nAttached: photo-a.jpg, C:\\p\\photo-b.jpg, other.png\nphoto-c.jpg"),
            (V{"photo-a.jpg", "photo-b.jpg"}));
  // The word must follow a blank line; at the very start of a message it is ordinary text.
  EXPECT_EQ(attached_photo_names("Attached: photo-a.jpg"), V{});
}

// Lines as files hold them are read in simdjson's own document; each must
// change the state exactly as the whole value read by nlohmann's road does
// (with broken UTF-8 replaced first).
TEST(TranscriptParser, FileLinesGiveWhatWholeValuesGive) {
  tovan::test::TempDir dir;
  const fs::path picture = dir.path() / "shot.png";
  // The unnamed stream closes at the end of the statement, so the file is complete before a line
  // mentions it.
  std::ofstream(picture) << "png";
  const std::string cwd = dir.path().string();
  // Members in extra replace those of the same name in the base value, so a case can override a
  // field as well as add one.
  auto with = [](json value, const json& extra) {
    value.update(extra);
    return line(value);
  };
  // The working folder is the temporary one, which lets a line name shot.png by its relative path.
  auto user = [&](const json& content, const json& extra = json::object()) {
    return with({{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}, {"cwd", cwd},
                 {"timestamp", "t1"}, {"uuid", "u"}},
                extra);
  };
  auto reply = [&](const json& content, const json& usage = json::object(), const json& extra = json::object()) {
    return with({{"type", "assistant"},
                 {"message", {{"role", "assistant"}, {"model", "m"}, {"content", content}, {"usage", usage}}},
                 {"cwd", cwd},
                 {"timestamp", "t2"}},
                extra);
  };
  // With the line's own object around it, the first string reaches k_json_depth_limit levels and
  // the second goes one further. They are put in a member that is not shown, to see that depth
  // there is judged alike on both roads.
  const std::string deep_unused = std::string(k_json_depth_limit - 1, '[') + std::string(k_json_depth_limit - 1, ']');
  const std::string too_deep = std::string(k_json_depth_limit, '[') + std::string(k_json_depth_limit, ']');
  // The cases gather what two parsers could read differently: escapes, lone surrogates, broken
  // UTF-8, a byte order mark, repeated keys, text after the value and members of the wrong kind.
  // Of the numbers, 18446744073709551616 is one more than an unsigned 64-bit integer holds, 1e400
  // is beyond a double, and the two token counts of the compaction differ by more than a signed
  // 64-bit integer can hold. No outcome is written down here; the other road supplies it.
  const std::vector<std::string> lines = {
      user("escapes \" \\ / \b\f\n\r\t " + std::string(1, '\0') + " \x1f end"),
      R"({"type":"user","message":{"content":"pair \ud83d\ude00 \u00e9 \u4e2d"},"timestamp":"t"})",
      R"({"type":"user","message":{"content":"lone \ud800 surrogate"},"timestamp":"t"})",
      "{\"type\":\"user\",\"message\":{\"content\":\"broken \xff \xc0\xaf \xe2\x82 cut\"},\"timestamp\":\"t\"}",
      "{\"type\":\"assistant\",\"message\":{\"model\":\"\xed\xa0\x80x\",\"content\":[{\"type\":\"text\",\"text\":\"b\xf5\"}]}}",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"big"}],"usage":{"input_tokens":18446744073709551616,"output_tokens":2}}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"inf"}],"usage":{"input_tokens":1e400}}})",
      reply(json::array({text_part("numbers")}), {{"input_tokens", -5}, {"output_tokens", 1.5},
                                                  {"cache_read_input_tokens", UINT64_MAX}}),
      "\xEF\xBB\xBF" + user("after a byte order mark"),
      R"({"type":"user","message":{"content":"unused deep"},"toolUseResult":)" + deep_unused + "}",
      R"({"type":"user","message":{"content":"unused too deep"},"toolUseResult":)" + too_deep + "}",
      R"({"type":"user","type":"assistant","message":{"content":"x"},"message":{"content":[{"type":"text","text":"second"}],"model":"m2"}})",
      R"({"type":"user","message":{"content":"after the value"}} x)",
      "  " + user("spaces and a return") + " \r",
      "{\"type\":\"user\"}", "{\"type\":\"user\",\"message\":\"text\"}", "{\"message\":{\"content\":\"no type\"}}",
      "[1,2]", "null", "", "{",
      R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"preTokens":9223372036854775807,"postTokens":-9223372036854775807},"timestamp":"c"})",
      user("meta", {{"isMeta", true}}), user("meta as text", {{"isMeta", "true"}}),
      reply(json::array({tool_use("Read", {{"file_path", picture.string()}}, "t1"),
                         tool_use("AskUserQuestion",
                                  {{"questions", json::array({{{"question", "Which?"},
                                                               {"options", json::array({{{"label", "A"}}})}}})}},
                                  "t2")})),
      user(json::array({tool_result("t2", "\u2192 Shown in the next-step box: A")})),
      user(json::array({image_part("iVBORw0KGgo="), text_part("see `shot.png`\n\nAttached: photo-abc123.jpg")})),
      user(json::array({tool_result("t1", json::array({text_part("<system-reminder>x</system-reminder>result\nmore")}))}),
           {{"toolUseResult", {{"file", {{"content", std::string(5000, 'x')}}}}}}),
      reply(json::array({{{"type", "thinking"}, {"thinking", "  hmm  "}}, text_part("side")}), {{"input_tokens", 10}},
            {{"isSidechain", true}}),
      line({{"type", "attachment"}, {"attachment", {{"type", "queued_command"}, {"prompt", "queued"}}}}),
      line({{"type", "user"}, {"isCompactSummary", true}, {"message", {{"content", "summary"}}}}),
      user("/model opus\n<command-name>/model</command-name>"),
      R"({"type":"user","message":{"content":"odd members","model":1e5,"usage":{"a":1}},"timestamp":1.0,"cwd":12345678901234567890123})",
  };
  // Both states live through the whole list, so each line meets whatever the earlier ones left,
  // such as an open step, waiting pictures or an unanswered question. Moving a line can change
  // what the later ones test.
  TranscriptState fast, whole;
  for (const auto& text : lines) {
    SCOPED_TRACE(text.substr(0, 80));
    parse_transcript_file_line(fast, text);
    // nlohmann's parser treats invalid UTF-8 as an error, so such a line is repaired for this
    // road, while the other is given the raw bytes.
    parse_transcript_line(whole, utf8_valid(text) ? text : utf8_lossy(text));
    // Has to stop the test on a difference, because the loop below uses one index for both lists.
    ASSERT_EQ(fast.items.size(), whole.items.size());
    // The items are held through pointers; without the dereference this would compare addresses,
    // which differ between two states.
    for (size_t i = 0; i < fast.items.size(); ++i) EXPECT_EQ(*fast.items[i], *whole.items[i]) << i;
    EXPECT_EQ(fast.pending_pictures, whole.pending_pictures);
    EXPECT_EQ(fast.pictures_read, whole.pictures_read);
  }
  // Two states that ignored every line would be equal as well, so this makes sure that lines were
  // really read.
  EXPECT_GE(fast.items.size(), 10u);
}

// Lines simdjson takes are read in its own document rather than as nlohmann
// values; what reads them there must agree with nlohmann's values on repeated
// keys (the last counts, everywhere), member order where a text is built from
// the members, numbers, NULs, nesting, and lines too long for the shared parser.
TEST(TranscriptParser, LinesReadWhereTheyLieGiveWhatNlohmannValuesGive) {
  tovan::test::TempDir dir;
  // Two real files, so that the cases with repeated or nested paths find pictures and the order
  // and choice of paths can make a difference.
  const fs::path a = dir.path() / "a.png", b = dir.path() / "b.jpg";
  std::ofstream(a) << "png";
  std::ofstream(b) << "jpg";
  const std::string pa = a.string(), pb = b.string();
  // Five MiB of text, for the case of a line longer than the shared parser keeps.
  const std::string long_text(5 * 1024 * 1024, 'y');
  // The raw strings are closed and reopened to put in paths and nesting. In the first deep case
  // four levels lie around the brackets: the line, its message, the content array and the tool
  // result. With k_json_depth_limit - 4 arrays inside, the nesting comes to exactly the limit. The
  // second puts the full limit inside and so goes four beyond it.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"repeated keys in a tool's input, out of order",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Mystery","input":{"z":1,"a":"first","m":[1,{"q":2,"b":3}],"a":"second"}}]}})"},
      {"repeated picture paths, the last counts",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":")" + pb +
           R"(","file_path":")" + pa + R"("}}]}})"},
      {"pictures under nested keys and files lists",
       R"({"type":"user","cwd":"/nowhere","message":{"content":[{"type":"tool_result","tool_use_id":"x","content":[{"type":"text","text":"see )" +
           pb + R"("}],"zeta":{"path":")" + pa + R"(","files":[")" + pb + R"(",3]}}]}})"},
      {"repeated parts and a repeated content",
       R"({"type":"user","message":{"content":"gone","content":[{"type":"text","text":"one","text":"two"},{"type":"text","text":"three"}]}})"},
      {"repeated message, model and usage",
       R"({"type":"assistant","message":{"model":"a","content":"x"},"message":{"model":"b","model":"c","content":[{"type":"text","text":"y"}],"usage":{"input_tokens":1,"input_tokens":7}}})"},
      {"numbers of every kind in a to-do list",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"TodoWrite","input":{"todos":[{"n":-0,"f":1.5,"e":1e3,"big":18446744073709551615,"neg":-9223372036854775808}]}}]}})"},
      {"an edit without texts shows its input",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"b":"\u0000nul","a":null}}]}})"},
      {"edits of a multi-edit",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"MultiEdit","input":{"edits":[{"old_string":"a\nb","new_string":"c"},{"new_string":"d\ne\nf"},7]}}]}})"},
      {"a wrap-up with repeated actions",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"w","name":"mcp__x__ccd_turn__wrap_up","input":{"recap":"done</recap>tail","ask":" next? ","actions":[{"label":"Go"},{"label":" Go "},{"label":""},{"label":"Stop"}]}}]}})"},
      {"an interruption as a one-part array",
       R"({"type":"user","message":{"content":[{"type":"text","text":"  [Request interrupted by user for tool use]"}]}})"},
      {"a key with a NUL and escapes",
       R"({"type":"user","message":{"content":[{"type":"text","text":"a\u0000b","te\u0000xt":"no"}]},"time\u0000stamp":"x"})"},
      {"values of the wrong kinds",
       R"({"type":"assistant","isMeta":"yes","isSidechain":1,"message":{"model":["m"],"content":[{"type":"text","text":5},{"type":"tool_use","name":7,"input":"plain input"},{"type":"thinking","thinking":{"a":1}}],"usage":[1]}})"},
      {"a queued prompt of an array",
       R"({"type":"attachment","attachment":{"type":"queued_command","commandMode":5,"prompt":[{"type":"text","text":"queued"}]}})"},
      {"a line longer than the shared parser keeps",
       R"({"type":"user","message":{"content":")" + long_text + R"("}})"},
      {"deep but within the limit in the content",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"d","content":)" +
           std::string(k_json_depth_limit - 4, '[') + std::string(k_json_depth_limit - 4, ']') + "}]}}"},
      {"too deep in the content",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"d","content":)" +
           std::string(k_json_depth_limit, '[') + std::string(k_json_depth_limit, ']') + "}]}}"},
  };
  // The states are shared by all cases, so pictures found by one case can still be waiting when a
  // later reply comes.
  TranscriptState fast, whole;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    parse_transcript_file_line(fast, c.text);
    // Takes the same text as the line above without repair, since these cases hold valid UTF-8 and
    // write their odd characters as escapes.
    parse_transcript_line(whole, c.text);
    ASSERT_EQ(fast.items.size(), whole.items.size());
    for (size_t i = 0; i < fast.items.size(); ++i) EXPECT_EQ(*fast.items[i], *whole.items[i]) << i;
    EXPECT_EQ(fast.pending_pictures, whole.pending_pictures);
    EXPECT_EQ(fast.pictures_read, whole.pictures_read);
  }
  EXPECT_GE(fast.items.size(), 10u);
  // Equal but empty sets would also pass in the loop, so this proves that at least one picture
  // path was found and read.
  EXPECT_FALSE(fast.pictures_read.empty());
}

}  // namespace
}  // namespace tovan::histories
