/*
 * Checks how a Codex session's rollout file is turned into a chat history: messages with their
 * pictures, model, folder, running state and error. A test writes a rollout into a temporary Codex
 * home, reads the history, and often changes the file and reads again. Between reads the parsed
 * part of a file is cached, so the later tests check when just the new bytes are read and when the
 * file is read from its start. Tests that count bytes or depend on a cold cache reset it first.
 */
#include "bridges/codex/codex_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "bridges/codex/codex_stores.h"
#include "core/text_utils.h"
#include "support/codex_env.h"

namespace tovan::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CodexEnv;

// Builds a message of several parts with chosen types; the extra fields go into the payload, where
// the channel is looked for.
json assistant_parts(const std::vector<std::pair<std::string, std::string>>& parts, json extra = json::object()) {
  json content = json::array();
  for (const auto& [type, text] : parts) content.push_back({{"type", type}, {"text", text}});
  json payload = {{"type", "message"}, {"role", "assistant"}, {"content", content}};
  payload.update(extra);
  return {{"type", "response_item"}, {"payload", payload}};
}

json image_event(const std::string& id) {
  return {{"type", "event_msg"},
          {"payload", {{"type", "item_completed"}, {"item", {{"kind", "image_gen.generation"}, {"status", "completed"}, {"id", id}}}}}};
}

// Adds bytes to the file as it stands, without a line end of its own, so a test can leave a line
// unfinished.
void append(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app | std::ios::binary) << text; }

TEST(CodexPictureLinks, Table) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "my pics");
  const std::string chart = (dir.path() / "chart.PNG").string();
  const std::string spaced = (dir.path() / "my pics" / "a.png").string();
  test::write_file(chart, "png");
  test::write_file(spaced, "png");
  // A link is taken out only if it leads to a picture that is there; others stay in the text word
  // for word. The path may stand in angle brackets or be a file URL with %20 for a blank. What is
  // left is tidied: a line with just a full stop goes, several empty lines become one, and blanks
  // at the end are cut.
  const struct {
    std::string text;
    std::string clean;
    std::vector<std::string> pictures;
  } cases[] = {
      {fmt::format("See ![chart]({}).", chart), "See .", {chart}},
      {fmt::format("See\n![chart]({})\n.\n", chart), "See", {chart}},
      {"See ![chart](/missing/chart.png) .", "See ![chart](/missing/chart.png) .", {}},
      {fmt::format("[a](<{}>)", spaced), "", {spaced}},
      {"x [a](file://" + replace_all(spaced, " ", "%20") + ")", "x", {spaced}},
      {"[not a link] (x)", "[not a link] (x)", {}},
      {fmt::format("[doc]({})", (dir.path() / "notes.txt").string()), fmt::format("[doc]({})", (dir.path() / "notes.txt").string()), {}},
      {"a\n\n\n\nb  ", "a\n\nb", {}},
      {"[half](no end", "[half](no end", {}},
  };
  for (const auto& c : cases) {
    auto [clean, pictures] = split_picture_links(c.text);
    EXPECT_EQ(clean, c.clean) << c.text;
    EXPECT_EQ(pictures, c.pictures) << c.text;
  }
}

TEST(CodexHistory, MessagesModelCwdAndTheNewest200) {
  CodexEnv env;
  // The first meta line belongs to another session, so its folder must not be taken: the history's
  // cwd is "/w".
  std::vector<json> lines{CodexEnv::session_meta("other", "/elsewhere"), CodexEnv::session_meta("s1", "/w"),
                          {{"type", "turn_context"}, {"payload", {{"model", "gpt-x"}}}}};
  for (int i = 0; i < 250; ++i) lines.push_back(CodexEnv::message_line(i % 2 ? "assistant" : "user", fmt::format("m{}", i)));
  // The analysis channel is hidden from the chat, and the message of blanks below is dropped as
  // well. Neither may count towards the 200.
  lines.push_back(assistant_parts({{"output_text", "hidden"}}, {{"channel", "analysis"}}));
  lines.push_back(CodexEnv::message_line("user", "  \n "));
  // The reasoning part is left out and the other two are joined by a line end, giving "a\nb".
  lines.push_back(assistant_parts({{"output_text", "a"}, {"reasoning", "x"}, {"input_text", "b"}}));
  lines.push_back("not json");
  lines.push_back(json{{"type", "response_item"}, {"payload", {{"type", "message"}, {"role", "system"}, {"content", json::array()}}}});
  env.rollout("s1", lines);
  auto history = read_codex_history("s1");
  ASSERT_TRUE(history.has_value()) << history.error();
  const auto& messages = (*history)["messages"];
  ASSERT_EQ(messages.size(), 200u);
  // 250 numbered messages and the one with parts make 251. The newest 200 leave out 51, m0 to m50.
  EXPECT_EQ(messages[0]["text"], "m51");
  EXPECT_EQ(messages[199], json({{"role", "assistant"}, {"text", "a\nb"}, {"model", "gpt-x"}}));
  EXPECT_EQ((*history)["model"], "gpt-x");
  EXPECT_EQ((*history)["cwd"], "/w");
  EXPECT_EQ((*history)["running"], false);
  EXPECT_EQ((*history)["error"], "");
  // A malformed id and an unknown one get different messages.
  EXPECT_EQ(read_codex_history("-x").error(), "That isn't a Codex session id.");
  EXPECT_EQ(read_codex_history("s9").error(), "That Codex session isn't on this computer.");
}

TEST(CodexHistory, GeneratedPicturesJoinTheirWords) {
  CodexEnv env;
  const auto p1 = env.generated_image("s1", "ig_1");
  const auto p2 = env.generated_image("s1", "ig_2");
  // This picture exists so that the event with the id "../x" is left out for its id and not for
  // want of a file.
  test::write_file(env.codex_home() / "generated_images" / "x.png", "png");
  // Pictures finished before the assistant speaks wait for its next words and are shown with them.
  // The id without a file adds nothing.
  env.rollout("s1", {CodexEnv::session_meta("s1", "/w"), CodexEnv::message_line("user", "draw"), image_event("ig_1"),
                     image_event("ig_2"), image_event("ig_missing"), image_event("../x"),
                     CodexEnv::message_line("assistant", "Here they are"), image_event("ig_1"),
                     CodexEnv::message_line("assistant", fmt::format("again ![p]({})", p1.string()))});
  auto history = read_codex_history("s1");
  ASSERT_TRUE(history.has_value());
  const auto& m = (*history)["messages"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1]["text"], "Here they are");
  EXPECT_EQ(m[1]["images"], json({p1.string(), p2.string()}));
  // The dropped message's pictures join the kept one, once each.
  EXPECT_EQ(m[2]["text"], "again");
  EXPECT_EQ(m[2]["images"], json({p1.string()}));

  // Tagging changes the JSON it is given, so it works on a copy. The user's message has no
  // pictures and gets none; the others have the session put in front of the path.
  json tagged = *history;
  tag_codex_pictures(tagged, "s1");
  EXPECT_TRUE(tagged["messages"][0]["images"].is_null());
  EXPECT_EQ(tagged["messages"][1]["images"][0], "codex:s1|" + p1.string());
}

TEST(CodexHistory, RunningAndRecordedError) {
  CodexEnv env;
  const auto file = env.rollout("s1", {CodexEnv::session_meta("s1", "/w"), CodexEnv::event_line("task_started")});
  EXPECT_EQ((*read_codex_history("s1"))["running"], true);  // last marker
  // The saved record describes the file as it is now, so it outweighs the start marker that has no
  // end: not running, and with the error.
  ASSERT_EQ(save_codex_run_state("s1", "it broke"), std::nullopt);
  auto h = *read_codex_history("s1");
  EXPECT_EQ(h["running"], false);
  EXPECT_EQ(h["error"], "it broke");
  append(file, CodexEnv::message_line("user", "more").dump() + "\n");
  h = *read_codex_history("s1");
  EXPECT_EQ(h["running"], true);  // the record no longer matches the file
  EXPECT_EQ(h["error"], "");
  // The marker for an aborted turn ends the run that task_started opened.
  append(file, CodexEnv::event_line("turn_aborted").dump() + "\n");
  EXPECT_EQ((*read_codex_history("s1"))["running"], false);
  // A run held by this program counts as running although the last marker in the file says the
  // turn is over. It is removed again at the end.
  auto slot = begin_codex_run("s1", [] { return std::expected<pid_t, std::string>(999'997); });
  EXPECT_EQ((*read_codex_history("s1"))["running"], true);
  remove_codex_run_keys({"s1"}, *slot);
}

TEST(CodexHistory, OnlyAppendedBytesAreReadAndAReplacedFileIsReadAnew) {
  CodexEnv env;
  // Sets the count of bytes read back to zero, which the exact sums below rely on.
  reset_rollout_cache_for_tests();
  const auto file = env.rollout("s1", {CodexEnv::session_meta("s1", "/w"), CodexEnv::message_line("user", "one")});
  const auto size = fs::file_size(file);
  ASSERT_EQ((*read_codex_history("s1"))["messages"].size(), 1u);
  EXPECT_EQ(rollout_bytes_read_for_tests(), size);
  const std::string more = CodexEnv::message_line("assistant", "two").dump() + "\n";
  append(file, more.substr(0, 10));  // half a line waits for its end
  ASSERT_EQ((*read_codex_history("s1"))["messages"].size(), 1u);
  append(file, more.substr(10));
  auto h = *read_codex_history("s1");
  ASSERT_EQ(h["messages"].size(), 2u);
  // The ten bytes of the half line are read twice: once when no line end was found, and again with
  // the rest, since reading resumes at the start of the unfinished line. Hence size + 10 + the
  // whole line.
  EXPECT_EQ(rollout_bytes_read_for_tests(), size + 10 + more.size());
  // Replaced by a different, longer file: read from the start.
  env.rollout("s1", {CodexEnv::session_meta("s1", "/v"), CodexEnv::message_line("user", "fresh start, longer text"),
                     CodexEnv::message_line("user", "and more")});
  h = *read_codex_history("s1");
  EXPECT_EQ(h["cwd"], "/v");
  ASSERT_EQ(h["messages"].size(), 2u);
  EXPECT_EQ(h["messages"][0]["text"], "fresh start, longer text");
  // Shrunk: read anew as well.
  env.rollout("s1", {CodexEnv::session_meta("s1", "/u")});
  EXPECT_EQ((*read_codex_history("s1"))["messages"].size(), 0u);
}

TEST(CodexHistory, BrokenBytesLongLinesAndPipes) {
  CodexEnv env;
  const auto file = env.rollout("s1", {CodexEnv::session_meta("s1", "/w")});
  // The lone byte is not valid UTF-8. It becomes the replacement character and the message is
  // kept.
  append(file, "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"caf\xe9\"}]}}\n");
  // At 17 MiB the line is over the limit and is skipped; the message after it must still be found.
  append(file, "{\"type\":\"x\",\"pad\":\"" + std::string(17 * 1024 * 1024, 'a') + "\"}\n");
  append(file, CodexEnv::message_line("user", "after").dump() + "\n");
  auto h = read_codex_history("s1");
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ((*h)["messages"].size(), 2u);
  EXPECT_EQ((*h)["messages"][0]["text"], "caf\xef\xbf\xbd");
  EXPECT_EQ((*h)["messages"][1]["text"], "after");
  // A pipe named like a rollout is never opened (it would block).
  fs::create_directories(env.codex_home() / "sessions" / "p");
  ::mkfifo((env.codex_home() / "sessions" / "p" / "rollout-p1.jsonl").c_str(), 0600);
  EXPECT_EQ(read_codex_history("p1").error(), "That Codex session isn't on this computer.");
}

// A message line is kept up to 16 MiB, its line end not counted, and passed
// over from one byte more, wherever the reads split it.
TEST(CodexHistory, MessageLinesUpToTheLimitAreKeptAndLongerOnesSkipped) {
  CodexEnv env;
  reset_rollout_cache_for_tests();
  constexpr size_t k_limit = 16 * 1024 * 1024;
  // Makes a line of exactly the given length. The frame is the length of a message with empty
  // text, and the rest is filled up. This needs a fill character that JSON doesn't escape and a
  // length not below the frame.
  const auto line_of = [](char fill, size_t bytes) {
    const size_t frame = CodexEnv::message_line("user", "").dump().size();
    return CodexEnv::message_line("user", std::string(bytes - frame, fill)).dump();
  };
  // Each line has its own letter, so a failure shows which one got through.
  const std::string at_limit = line_of('k', k_limit), one_over = line_of('o', k_limit + 1),
                    far_over = line_of('f', 20'866'662);  // about 19.9 MiB
  ASSERT_EQ(at_limit.size(), k_limit);
  ASSERT_EQ(one_over.size(), k_limit + 1);
  env.rollout("s1", {CodexEnv::session_meta("s1", "/w"), at_limit, one_over, far_over,
                     CodexEnv::message_line("user", "after")});
  const auto h = read_codex_history("s1");
  ASSERT_TRUE(h.has_value());
  // Just the line at the limit and the last one remain, so one byte more is enough to be skipped,
  // and reading picks up again at the next line.
  ASSERT_EQ((*h)["messages"].size(), 2u);
  EXPECT_EQ((*h)["messages"][0]["text"].get_ref<const std::string&>().size(),
            k_limit - CodexEnv::message_line("user", "").dump().size());
  EXPECT_EQ((*h)["messages"][1]["text"], "after");
}

// A rollout copied over in place (the same inode) with the same first bytes
// and a larger size is read anew, not answered from what was cached.
TEST(CodexHistory, ARolloutRewrittenInPlaceIsReadAnew) {
  CodexEnv env;
  reset_rollout_cache_for_tests();
  const auto meta = CodexEnv::session_meta("s1", "/" + std::string(300, 'w'));  // the head compared before
  env.rollout("s1", {meta, CodexEnv::message_line("user", "first")});
  ASSERT_EQ((*read_codex_history("s1"))["messages"][0]["text"], "first");
  // "other" is as long as "first", so the old end of the file still falls on the end of a line.
  // Reading on from there would look right but would keep "first" in the history.
  env.rollout("s1", {meta, CodexEnv::message_line("user", "other"), CodexEnv::message_line("user", "and more")});
  const auto h = *read_codex_history("s1");
  ASSERT_EQ(h["messages"].size(), 2u);
  EXPECT_EQ(h["messages"][0]["text"], "other");
  EXPECT_EQ(h["messages"][1]["text"], "and more");
}

}  // namespace
}  // namespace tovan::codex
