/*
 * Checks how chats of the Codex desktop app are read from its SQLite state file. The tests write
 * real databases into a temporary Codex home, and the code under test picks the file with the
 * highest number, reads its threads and gives them as JSON, newest first. A thread's working
 * folder is matched with the project roots to name its project. A file that is missing, damaged,
 * locked or of another layout gives an empty list instead of an error.
 */
#include "bridges/codex/codex_desktop.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/codex_env.h"
#include "support/sqlite_files.h"
#include "support/test_clock.h"

namespace tovan::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CodexEnv;
using test::CodexStateDb;
using test::Journal;
using test::StateThread;

// Keeps the order of the reply, so comparing these ids checks the sorting as well.
std::vector<std::string> ids(const json& reply) {
  std::vector<std::string> out;
  for (const auto& c : reply.at("chats")) out.push_back(c.at("id"));
  return out;
}

class CodexDesktop : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(env_.codex_home()); }
  fs::path state(const std::string& name) const { return env_.codex_home() / name; }
  CodexEnv env_;
};

TEST_F(CodexDesktop, PicksTheStateFileWithTheHighestNumber) {
  EXPECT_FALSE(codex_state_db().has_value());
  EXPECT_EQ(list_codex_desktop_chats(), json({{"chats", json::array()}}));
  // Each file holds one thread named after it, so the list tells which was read.
  const auto make = [&](const std::string& name) {
    // The database is closed when the helper returns, before the list is read.
    CodexStateDb db(state(name));
    db.thread({.id = name, .title = "t", .updated_at = 1});
  };
  struct Step {
    std::string add;
    std::string read;
  };
  // The files pile up from step to step. A name without a number is still read while it is alone;
  // 12 beats 5 as a number though not as text; "+13" counts as 13. An ending after ".sqlite" rules
  // a file out.
  const Step steps[] = {
      {"state_x.sqlite", "state_x.sqlite"},
      {"state_5.sqlite", "state_5.sqlite"},
      {"state_12.sqlite", "state_12.sqlite"},
      {"state_+13.sqlite", "state_+13.sqlite"},
      {"state_99999999999.sqlite", "state_+13.sqlite"},  // too large: 0
      {"state_7.sqlite.bak", "state_+13.sqlite"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.add);
    make(s.add);
    EXPECT_EQ(ids(list_codex_desktop_chats()), std::vector<std::string>{s.read});
  }
}

TEST_F(CodexDesktop, ListsTheDesktopThreadsWithTitlesTimesAndProjects) {
  for (const Journal journal : {Journal::rollback, Journal::wal}) {
    SCOPED_TRACE(journal == Journal::wal ? "wal" : "rollback");
    // The second round must not find the first one's database, so the folder is emptied for each
    // journal kind.
    fs::remove_all(env_.codex_home());
    fs::create_directories(env_.codex_home());
    CodexStateDb db(state("state_3.sqlite"), journal);
    db.project("p1", "Tovan");
    db.project("p2", "Linux");
    // The root carries the long path prefix twice, capitals and a separator at the end. It must
    // still hold the lower-case folders of the threads below.
    db.root("\\\\?\\\\\\?\\C:\\Users\\Me\\Code\\App\\", "p1");
    db.root("/home/me/src/", "p2");
    // No project has this id; the list has to come out whole all the same.
    db.root("/home/me/unnamed", "p-missing");
    // The name wins over the title, and the folder below the root belongs to the root's project.
    db.thread({.id = "named", .name = "My name", .title = "auto", .recency_at_ms = 9000, .pinned = 1,
               .cwd = "c:\\users\\me\\code\\app\\sub"});
    // The empty name gives way to the title, of which only the first line is shown.
    db.thread({.id = "two-lines", .name = "", .title = "first\nsecond", .updated_at_ms = 8000, .cwd = "C:\\Users\\Me\\Code\\App"});
    // Its time is in seconds and is listed as 7000 ms. The folder "apple" begins with the letters
    // of "app" but is not inside it, so it has no project.
    db.thread({.id = "sibling", .title = "s", .updated_at = 7, .cwd = "c:\\users\\me\\code\\apple"});
    db.thread({.id = "linux", .title = "l", .updated_at = 6, .cwd = "/home/me/src/tovan"});
    // 81 characters, cut to 80. The limit counts characters and not bytes, so the first é stays
    // whole.
    db.thread({.id = "long", .title = std::string(79, 'a') + "éé", .updated_at = 5, .pinned = 0});
    db.thread({.id = "bad-utf8", .title = std::string("x\xFFy"), .updated_at = 4});
    db.thread({.id = "no-time", .title = "n"});
    // With neither name nor title there is nothing to show, and the thread is left out. One that
    // lacks only the time is kept, with 0.
    db.thread({.id = "nulls"});
    // This and the three threads below are newer than all the others at 20 s, which is 20000 ms.
    // If one were let through it would stand at the top.
    db.thread({.id = "archived", .title = "a", .updated_at = 20, .archived = 1});
    db.thread({.id = "exec", .title = "a", .updated_at = 20, .source = "exec"});
    db.thread({.id = "sub", .title = "a", .updated_at = 20, .source = R"({"subagent":{"thread_spawn":{}}})"});
    db.thread({.id = "null-source", .title = "a", .updated_at = 20, .source = std::nullopt});
    const json chats = list_codex_desktop_chats().at("chats");
    const json want = json::parse(fmt::format(R"([
      {{"id":"named","title":"My name","when":9000,"pinned":true,"project":"Tovan"}},
      {{"id":"two-lines","title":"first","when":8000,"pinned":false,"project":"Tovan"}},
      {{"id":"sibling","title":"s","when":7000,"pinned":false,"project":""}},
      {{"id":"linux","title":"l","when":6000,"pinned":false,"project":"Linux"}},
      {{"id":"long","title":"{}é","when":5000,"pinned":false,"project":""}},
      {{"id":"bad-utf8","title":"x\ufffdy","when":4000,"pinned":false,"project":""}},
      {{"id":"no-time","title":"n","when":0,"pinned":false,"project":""}}
    ])", std::string(79, 'a')));
    EXPECT_EQ(chats, want);
  }
}

TEST_F(CodexDesktop, ListsTheNewestHundredInTheDatabasesOrder) {
  CodexStateDb db(state("state_1.sqlite"));
  // One transaction for all rows, which spares a commit for each of the 150.
  db.writer().exec("BEGIN");
  for (int i = 0; i < 150; ++i)
    db.thread({.id = fmt::format("t{:03}", i), .title = "x", .updated_at_ms = 1000 + i, .pinned = i % 7 == 0});
  db.writer().exec("COMMIT");
  const auto listed = ids(list_codex_desktop_chats());
  ASSERT_EQ(listed.size(), 100u);
  // Some threads are pinned, such as t147, but that doesn't lift them over newer ones. From t149
  // down to t050 is a hundred.
  EXPECT_EQ(listed.front(), "t149");
  EXPECT_EQ(listed.back(), "t050");
}

TEST_F(CodexDesktop, UnreadableDatabasesGiveNoChats) {
  // Shortens the wait for the locked database further down.
  test::ScopedTimings timings{{"sqlite_busy_limit", 100}};
  const auto file = state("state_1.sqlite");
  test::write_file(file, std::string(4096, 'z'));
  EXPECT_EQ(list_codex_desktop_chats(), json({{"chats", json::array()}}));
  fs::remove(file);
  test::make_sqlite(file, "CREATE TABLE unrelated(v)");
  EXPECT_EQ(list_codex_desktop_chats(), json({{"chats", json::array()}}));
  fs::remove(file);
  {
    // Threads without projects still list.
    test::SqliteWriter w(file);
    w.exec("CREATE TABLE threads(id, name, title, rollout_path, recency_at_ms, updated_at_ms, updated_at, is_pinned,"
           " cwd, archived, source); INSERT INTO threads VALUES ('a', NULL, 't', NULL, 1, NULL, NULL, NULL, '/x', 0, 'cli')");
  }
  EXPECT_EQ(ids(list_codex_desktop_chats()), std::vector<std::string>{"a"});
  test::SqliteWriter locker(file);
  // In this journal mode an exclusive lock keeps readers out. The list gives up after the busy
  // limit and is empty; once the lock is gone the same file lists again, so the failure is not
  // remembered.
  locker.exec("BEGIN EXCLUSIVE; UPDATE threads SET title = 'u'");
  EXPECT_EQ(list_codex_desktop_chats(), json({{"chats", json::array()}}));
  locker.exec("ROLLBACK");
  EXPECT_EQ(ids(list_codex_desktop_chats()), std::vector<std::string>{"a"});
}

TEST_F(CodexDesktop, AWalDatabaseListsWhileCodexWrites) {
  CodexStateDb db(state("state_2.sqlite"), Journal::wal);
  db.thread({.id = "first", .title = "f", .updated_at = 1});
  // In WAL mode a reader sees the last committed state and isn't held up by the open transaction.
  // The second thread therefore appears only after the commit.
  db.writer().exec("BEGIN");
  db.thread({.id = "pending", .title = "p", .updated_at = 2});
  EXPECT_EQ(ids(list_codex_desktop_chats()), std::vector<std::string>{"first"});
  db.writer().exec("COMMIT");
  EXPECT_EQ(ids(list_codex_desktop_chats()), (std::vector<std::string>{"pending", "first"}));
}

TEST(CodexProjectRoots, Keys) {
  struct Case {
    std::string root, cwd;
    bool holds;
  };
  // Roots and folders are compared by key: without prefix, in lower case, without separators at
  // the end. A root holds itself and what follows a separator, so "c:\work" doesn't hold
  // "c:\workshop". Case is ignored for paths with forward slashes too.
  const Case cases[] = {
      {"\\\\?\\C:\\Work\\", "c:\\work", true},
      {"C:\\Work", "c:\\work\\a\\b", true},
      {"C:\\Work", "c:\\workshop", false},
      {"/home/me/src/", "/home/me/src/app", true},
      {"/home/me/src", "/home/me/srcs", false},
      {"/Home/Me", "/home/me", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.cwd);
    EXPECT_EQ(project_root_holds(project_root_key(c.root), project_root_key(c.cwd)), c.holds);
  }
  // Both prefixes go, and so do all the separators at the end, whichever way they lean.
  EXPECT_EQ(project_root_key("\\\\?\\\\\\?\\D:\\X\\/\\"), "d:\\x");
}

TEST_F(CodexDesktop, ThreadRowsNeedThreeTextColumns) {
  CodexStateDb db(state("state_1.sqlite"));
  db.thread({.id = "a", .name = "", .title = "Title", .rollout_path = "/r/a.jsonl", .updated_at = 1});
  db.thread({.id = "b", .title = "No path", .updated_at = 2});
  auto reader = codex_state_db();
  ASSERT_TRUE(reader.has_value());
  // The query gives id, path and title in that order, and the id is bound to ?1. NULLIF turns the
  // empty name into null, so COALESCE falls through to the title.
  const char* by_id = "SELECT id, rollout_path, COALESCE(NULLIF(name, ''), title) FROM threads WHERE id = ?1";
  auto a = query_thread_row(*reader, by_id, "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->rollout_path, "/r/a.jsonl");
  EXPECT_EQ(a->title, "Title");
  // The thread exists but its path is null, and a row with a missing text counts as no row. An
  // unknown id and a query that can't be prepared give the same result.
  EXPECT_FALSE(query_thread_row(*reader, by_id, "b").has_value());
  EXPECT_FALSE(query_thread_row(*reader, by_id, "zzz").has_value());
  EXPECT_FALSE(query_thread_row(*reader, "SELECT nonsense FROM nowhere", "a").has_value());
}

}  // namespace
}  // namespace tovan::codex
