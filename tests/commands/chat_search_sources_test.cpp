// The chat search over this PC's real Claude chat readers: each source is
// walked once per search, and the transcripts read leave the phone's
// transcript cache as it was.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chats/chat_search.h"
#include "chats/claude_sources.h"
#include "commands/commands.h"
#include "histories/transcript_reader.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds one transcript line as JSONL: a user message carries its content as a plain string, an
// assistant message as an array with one text block. The newline at the end lets calls be joined
// with += into a whole transcript.
std::string line(const std::string& role, const std::string& text) {
  json content = role == "user" ? json(text) : json::array({{{"type", "text"}, {"text", text}}});
  return json{{"type", role}, {"timestamp", "2025-01-01T10:00:00.000Z"}, {"message", {{"role", role}, {"content", content}}}}
             .dump() +
         "\n";
}

// Lays out 300 command-line transcripts, 20 desktop sessions that point at the first of them, and
// one synced chat, then runs a single search over everything. A chat known to two sources has to
// come back as one hit, and the walk counters must not grow with the number of files.
TEST(ChatSearchSources, EachSourceIsWalkedOncePerSearch) {
  test::TempDir root;
  // The home and application data variables of both Windows and Unix point into the temp folder,
  // so the readers find these files and not the chats of whoever runs the test. They must be set
  // before claude_chat_sources_here() is called.
  test::ScopedEnv home("HOME", (root / "home").c_str());
  test::ScopedEnv profile("USERPROFILE", (root / "home").c_str());
  test::ScopedEnv appdata("APPDATA", (root / "appdata").c_str());
  test::ScopedEnv local("LOCALAPPDATA", (root / "local").c_str());
  test::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").c_str());
  const fs::path projects = root / "home" / ".claude" / "projects" / "-work-p";
  fs::create_directories(projects);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // Even n is a user line and odd n an assistant line, so the needle at n == 3 sits in a reply,
    // in the middle of the transcript. It is there for i = 0, 30, 60 up to 270, which makes ten
    // matching transcripts out of 300.
    for (int n = 0; n < 6; ++n)
      text += line(n % 2 ? "assistant" : "user", n == 3 && i % 30 == 0 ? "the Needle is here" : "nothing much");
    test::write_file(projects / fmt::format("s{}.jsonl", i), text);
  }
  // Claude Desktop holds the first 20 of them.
  const fs::path sessions = root / "appdata" / "Claude" / "claude-code-sessions" / "acc" / "ws";
  fs::create_directories(sessions);
  // cliSessionId is what ties a desktop session to a transcript: local_0.json names s0,
  // local_19.json names s19. Of the ten matching transcripts only s0 falls in this range.
  for (int i = 0; i < 20; ++i)
    test::write_file(sessions / fmt::format("local_{}.json", i),
                     json{{"cliSessionId", fmt::format("s{}", i)}, {"title", fmt::format("Desk {}", i)}, {"lastActivityAt", 100 + i}}
                         .dump());
  // The synced chat sits in the chats folder beside settings.json, and the search is given only
  // the settings path.
  const fs::path data = root / "data";
  fs::create_directories(data / "chats");
  test::write_file(data / "chats" / "c1.json",
                   json{{"id", "c1"}, {"updatedAt", 1}, {"messages", {{{"role", "user"}, {"text", "a needle"}}}}}.dump());

  chats::use_claude_chat_sources(claude_chat_sources_here());
  // The cache size and the walk counters belong to the whole test program, so the checks below
  // compare with these values instead of with zero.
  const size_t cached = histories::transcript_cache_size_for_tests();
  const auto before = chats::search_walks_for_tests();
  // The query is in capitals while the files hold "Needle" and "needle", so hits come back only if
  // case is ignored.
  const json hits = chats::search_all_chats(data / "settings.json", "NEEDLE")["hits"];
  const auto after = chats::search_walks_for_tests();
  // Empty sources are put back before the checks, so that later tests in this program don't search
  // through the readers set here.
  chats::use_claude_chat_sources({});

  EXPECT_EQ(after.synced - before.synced, 1u);
  EXPECT_EQ(after.desktop - before.desktop, 1u);
  EXPECT_EQ(after.cli - before.cli, 1u);
  EXPECT_EQ(histories::transcript_cache_size_for_tests(), cached);
  std::map<std::string, int> kinds;
  for (const auto& hit : hits) ++kinds[hit["kind"].get<std::string>()];
  // s0 is counted under the desktop and not a second time as a command-line chat. The other nine,
  // s30 to s270, are command-line hits, and with the synced chat that makes 1 + 9 + 1 = 11.
  EXPECT_EQ(kinds["claude-desktop"], 1) << hits;
  EXPECT_EQ(kinds["claude-cli"], 9) << hits;
  EXPECT_EQ(hits.size(), 11u) << hits;
}

// A transcript handed over entry by entry gives the very entries it gives
// read whole: replies merged across lines, thinking and tool steps, a
// picture, and a last line still being written left out of both.
TEST(ChatSearchSources, EntriesOneAtATimeAreTheEntriesReadWhole) {
  test::TempDir root;
  const fs::path transcript = root / "t.jsonl";
  // Takes the content blocks as they are, unlike line(), so thinking and tool steps can be written
  // as well as text.
  const auto assistant = [](const json& content) {
    return json{{"type", "assistant"}, {"timestamp", "2025-01-01T10:00:01.000Z"},
                {"message", {{"role", "assistant"}, {"content", content}}}}
               .dump() +
           "\n";
  };
  std::string text = line("user", "plan a trip");
  // Four assistant lines follow each other with no user line between them, which is the case where
  // one reply is spread over several lines.
  text += assistant(json::array({{{"type", "thinking"}, {"thinking", "where to"}}}));
  text += assistant(json::array({{{"type", "text"}, {"text", "First part."}}}));
  text += assistant(json::array({{{"type", "text"}, {"text", "Second part."}}}));
  text += assistant(json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}}));
  text += json{{"type", "user"}, {"timestamp", "2025-01-01T10:00:02.000Z"},
               {"message", {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "see this"}},
                                                                        {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}}})}}}}
              .dump() +
          "\n";
  for (int i = 0; i < 50; ++i) text += line(i % 2 ? "assistant" : "user", fmt::format("turn {}", i));
  // Thirty characters end inside the JSON object and drop the newline too, as when a program is
  // still writing its last line.
  text += line("user", "half written").substr(0, 30);
  test::write_file(transcript, text);

  const auto sources = claude_chat_sources_here();
  const auto whole = sources.transcript_entries(transcript);
  ASSERT_TRUE(whole);
  chats::ClaudeEntries one_by_one;
  ASSERT_TRUE(sources.each_transcript_entry(transcript, [&](chats::ClaudeEntry&& e) { one_by_one.push_back(std::move(e)); }));
  // Two empty lists would also be equal, so the size is checked first. The 50 turns added above,
  // with the lines before them, must give more than 50 entries.
  ASSERT_GT(whole->size(), 50u);
  ASSERT_EQ(one_by_one.size(), whole->size());
  for (size_t i = 0; i < whole->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(one_by_one[i].role, (*whole)[i].role);
    EXPECT_EQ(one_by_one[i].text, (*whole)[i].text);
    EXPECT_EQ(one_by_one[i].pictures, (*whole)[i].pictures);
  }
  // A file that can't be found gives false, which a caller can tell apart from a transcript
  // without entries.
  EXPECT_FALSE(sources.each_transcript_entry(root / "missing.jsonl", [](chats::ClaudeEntry&&) {}));
}

}  // namespace
}  // namespace tovan
