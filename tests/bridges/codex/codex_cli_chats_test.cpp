/*
 * Checks which Codex sessions are listed as command line chats, with what title and time, in what
 * order and how many. Rollout files and a session index are written into a temporary Codex home,
 * and the list is then read back as JSON. The rollout decides whether a session is listed at all,
 * while an index record can replace its title and time. The last test covers head_lines, which
 * reads the first lines of a file within limits.
 */
#include "bridges/codex/codex_cli_chats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "bridges/codex/codex_stores.h"
#include "support/codex_env.h"

namespace tovan::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CodexEnv;

// The extra fields go into the payload, not the line around it, and replace fields of the same
// name.
json meta(const std::string& id, json extra = json::object()) {
  json line = CodexEnv::session_meta(id, "/w");
  line["payload"].update(extra);
  return line;
}

json user(const std::string& text) { return CodexEnv::message_line("user", text); }

// Keyed by id for the checks that don't depend on order. The object doesn't keep the order of the
// reply, so that is checked on the reply itself.
json by_id(const json& reply) {
  json out = json::object();
  for (const auto& c : reply.at("chats")) out[c.at("id").get<std::string>()] = c;
  return out;
}

TEST(CodexCliChats, WhichSessionsAreListedAndTheirTitles) {
  CodexEnv env;
  EXPECT_EQ(list_codex_cli_chats(), json({{"chats", json::array()}}));
  // Sixty characters fit as they are. The second string is 59 x's, a blank, y and z, 62 in all,
  // and is listed as the 59 x's and an ellipsis, which makes 60 again.
  const std::string sixty(60, 's'), sixty_one = std::string(59, 'x') + " yz";
  std::vector<json> filler(10, CodexEnv::event_line("noise"));
  std::vector<json> late_meta = filler;
  late_meta.insert(late_meta.begin(), meta("other"));
  late_meta.push_back(meta("late", {{"timestamp", "2026-01-01T00:00:09Z"}}));
  env.rollout("late", late_meta);
  std::vector<json> too_late = filler;
  too_late.push_back(CodexEnv::event_line("noise"));
  too_late.push_back(CodexEnv::event_line("noise"));
  too_late.push_back(meta("too-late"));
  env.rollout("too-late", too_late);
  // The id in the file's name and the one in its meta differ, and the session is listed under
  // neither.
  env.rollout("other-id", {meta("someone-else")});
  env.rollout("parent", {meta("parent", {{"parent_thread_id", "p"}})});
  env.rollout("subagent", {meta("subagent", {{"source", {{"subagent", "review"}}}})});
  env.rollout("cli-source", {meta("cli-source", {{"source", "cli"}, {"timestamp", "2026-01-01T00:00:08Z"}})});
  env.rollout("desktop", {meta("desktop", {{"originator", "Codex_Desktop_App"}})});
  // The title skips the environment message, the assistant's line although the word "user" stands
  // in it, and the empty lines in front. What is left is the first line with words, trimmed to
  // "real question".
  env.rollout("context", {meta("context", {{"timestamp", "2026-01-01T00:00:07Z"}}), user("<environment_context>x</environment_context>"),
                          CodexEnv::message_line("assistant", "\"user\" reply"), user("\n\n  real question  \nmore")});
  // A session whose first question is the text Tovan itself sends is not listed as a chat.
  env.rollout("own", {meta("own"), user("Conversation supplied by Tovan as JSON: [...]")});
  env.rollout("sixty", {meta("sixty", {{"timestamp", "2026-01-01T00:00:06Z"}}), user(sixty)});
  env.rollout("sixty-one", {meta("sixty-one", {{"timestamp", "2026-01-01T00:00:05Z"}}), user(sixty_one)});
  env.rollout("indexed", {meta("indexed", {{"timestamp", "2026-01-01T00:00:04Z"}}), user("from the rollout")});
  // Written as a raw string because the JSON library refuses to dump text that isn't valid UTF-8.
  // The lone byte comes back as the replacement character.
  env.rollout("broken", {meta("broken"), std::string("{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\","
                                                     "\"content\":[{\"type\":\"input_text\",\"text\":\"caf\xFF\"}]}}")});
  // Opening a pipe for reading waits for a writer, so the listing would hang here if it did not
  // pass over files that aren't regular.
  ASSERT_EQ(::mkfifo((env.codex_home() / "sessions" / "rollout-fifo.jsonl").c_str(), 0600), 0);
  // The empty name of "indexed" wins over its rollout's words, and its time puts it first. A name
  // that isn't a string is ignored, yet the time 99 is handed on as it is. Records alone list
  // nothing: "gone" has no rollout and "subagent" has one that is ruled out.
  env.session_index({json{{"id", "indexed"}, {"thread_name", ""}, {"updated_at", "2027-01-01T00:00:00Z"}},
                     json{{"id", "subagent"}, {"thread_name", "hidden"}, {"updated_at", "2027-02-01T00:00:00Z"}},
                     json{{"id", "gone"}, {"thread_name", "no rollout"}, {"updated_at", "2027-02-01T00:00:00Z"}},
                     json{{"id", "numbered"}, {"thread_name", 5}, {"updated_at", 99}}});
  env.rollout("numbered", {meta("numbered")});

  const json reply = list_codex_cli_chats();
  const json chats = by_id(reply);
  std::vector<std::string> order;
  for (const auto& c : reply["chats"]) order.push_back(c["id"]);
  const std::vector<std::string> want_first{"indexed", "late", "cli-source", "context", "sixty", "sixty-one"};
  // Must hold before the first six are copied below, as the range would otherwise run past the
  // end.
  ASSERT_GE(order.size(), want_first.size());
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6), want_first);
  // The six in known order, then "broken" and "numbered", whose places are not checked.
  EXPECT_EQ(order.size(), 8u) << reply.dump();
  for (const char* left_out : {"too-late", "other-id", "someone-else", "parent", "subagent", "desktop", "own", "gone"})
    EXPECT_FALSE(chats.contains(left_out)) << left_out;

  const struct {
    const char* id;
    json title;
    json updated_at;
  } want[] = {
      {"indexed", "", "2027-01-01T00:00:00Z"},
      {"late", "Codex chat", "2026-01-01T00:00:09Z"},
      {"context", "real question", "2026-01-01T00:00:07Z"},
      {"sixty", sixty, "2026-01-01T00:00:06Z"},
      {"sixty-one", std::string(59, 'x') + "…", "2026-01-01T00:00:05Z"},
      {"broken", "caf\xEF\xBF\xBD", nullptr},
      {"numbered", "Codex chat", 99},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    EXPECT_EQ(chats[w.id]["title"], w.title);
    EXPECT_EQ(chats[w.id]["updated_at"], w.updated_at);
    EXPECT_EQ(chats[w.id]["running"], false);
  }
}

TEST(CodexCliChats, TheNewestTwoHundredAndRunningSessions) {
  CodexEnv env;
  // The times are one second apart, but the files are spread over nine day folders by i % 9. The
  // order of the folders therefore differs from the order of the times, and the list must follow
  // the times.
  for (int i = 0; i < 250; ++i) {
    const std::string id = fmt::format("s{:03}", i);
    env.rollout(id, {meta(id, {{"timestamp", fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60)}}), user("hi")},
                fmt::format("2026/01/{:02}", 1 + i % 9));
  }
  auto slot = begin_codex_run("s249", [] { return std::expected<pid_t, std::string>(999'996); });
  ASSERT_TRUE(slot.has_value());
  const json chats = list_codex_cli_chats()["chats"];
  // Done before the assertions, since one that fails leaves the test at once and the run would
  // stay marked.
  remove_codex_run_keys({"s249"}, *slot);
  ASSERT_EQ(chats.size(), 200u);
  EXPECT_EQ(chats.front()["id"], "s249");
  EXPECT_EQ(chats.front()["running"], true);
  EXPECT_EQ(chats[1]["running"], false);
  // From s249 down to s050 is 200 sessions; the fifty oldest fall away.
  EXPECT_EQ(chats.back()["id"], "s050");
}

TEST(CodexCliChats, HeadLinesStopsAndSkipsHugeLines) {
  test::TempDir dir;
  const auto file = dir / "a.jsonl";
  // The second line is one byte over 16 MiB. It comes back as an empty string and so still takes
  // one of the lines asked for. The carriage return is cut off, and the last line counts without a
  // line end.
  test::write_file(file, "one\r\n" + std::string((16u << 20) + 1, 'x') + "\nthree\nfour");
  EXPECT_EQ(head_lines(file, 3), (std::vector<std::string>{"one", "", "three"}));
  EXPECT_EQ(head_lines(file, 10), (std::vector<std::string>{"one", "", "three", "four"}));
  fs::create_symlink(file, dir / "link.jsonl");
  // A link is not followed, even to a file that can be read.
  EXPECT_TRUE(head_lines(dir / "link.jsonl", 10).empty());
}

}  // namespace
}  // namespace tovan::codex
