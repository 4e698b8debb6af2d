/*
 * Builds a pretend home folder for each test and checks which projects folders, session folders,
 * transcripts and accounts are picked from it. The tests work in steps: create folders or files,
 * override an environment variable, ask, change something and ask again, so an expectation holds
 * only for what exists at that point. Folder lists are compared whole, which checks their order
 * and that nothing extra is in them; account folders are sorted by name first.
 */
#include "histories/chat_folders.h"

#include <gtest/gtest.h>

#include "claude_fixture.h"
#include "support/temp_dir.h"

namespace tovan::histories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ClaudeHome;
using tovan::test::ScopedEnv;
using tovan::test::write_file;
using P = std::vector<fs::path>;

TEST(ChatFolders, ProjectsFoldersFromProfileHomeAndPackages) {
  ClaudeHome h;
  // The projects folder does not exist yet, and a folder that is missing is not listed.
  EXPECT_EQ(cli_projects_dirs(), P{});
  fs::create_directories(h.projects());
  // USERPROFILE and HOME naming one folder give it once.
  ScopedEnv profile("USERPROFILE", h.home().c_str());
  EXPECT_EQ(cli_projects_dirs(), P{h.projects()});

  const fs::path other = h.root() / "profile";
  fs::create_directories(other / ".claude" / "projects");
  // USERPROFILE and HOME now differ, so both are listed, the profile's first and the packages'
  // after them.
  ScopedEnv profile2("USERPROFILE", other.c_str());
  const fs::path pkg = h.local() / "Packages" / "Claude_abc123";
  for (const char* where : {"Roaming", "Local"}) fs::create_directories(pkg / "LocalCache" / where / ".claude" / "projects");
  fs::create_directories(h.local() / "Packages" / "Claude" / "LocalCache" / "Roaming" / ".claude" / "projects");
  // Neither "Claude" nor "claude_x" may show up below, though both hold the same folders inside:
  // the package name has to begin with "Claude_", capital included.
  fs::create_directories(h.local() / "Packages" / "claude_x" / "LocalCache" / "Roaming" / ".claude" / "projects");
  EXPECT_EQ(cli_projects_dirs(), (P{other / ".claude" / "projects", h.projects(),
                                    pkg / "LocalCache" / "Roaming" / ".claude" / "projects",
                                    pkg / "LocalCache" / "Local" / ".claude" / "projects"}));
}

TEST(ChatFolders, SessionFoldersFromAppDataHomeAndLocalData) {
  ClaudeHome h;
  const fs::path config_sessions = h.home() / ".config" / "Claude" / "claude-code-sessions";
  const fs::path mac_sessions = h.home() / "Library" / "Application Support" / "Claude" / "claude-code-sessions";
  const fs::path data_sessions = h.local() / "Claude-Data" / "profile1" / "claude-code-sessions";
  const fs::path pkg_sessions =
      h.local() / "Packages" / "Claude_q" / "LocalCache" / "Roaming" / "Claude" / "claude-code-sessions";
  for (const auto& d : {h.sessions(), config_sessions, mac_sessions, data_sessions, pkg_sessions}) fs::create_directories(d);
  // A plain file and a folder without sessions sit beside profile1; neither may add an entry or
  // end the search.
  write_file(h.local() / "Claude-Data" / "a-file", "x");
  fs::create_directories(h.local() / "Claude-Data" / "empty");
  EXPECT_EQ(desktop_sessions_dirs(), (P{h.sessions(), config_sessions, mac_sessions, data_sessions, pkg_sessions}));

  // Without APPDATA the roaming folder is ~/.config here: it is listed once.
  ScopedEnv appdata("APPDATA", nullptr);
  EXPECT_EQ(desktop_sessions_dirs(), (P{config_sessions, mac_sessions, data_sessions, pkg_sessions}));
}

TEST(ChatFolders, FindsTheNewestTranscriptOfASession) {
  ClaudeHome h;
  const auto a = h.transcript("s1", {"{}"}, "proj-a");
  const auto b = h.transcript("s1", {"{}"}, "proj-b");
  // Times are set by hand, since two files written one after the other could get the same time.
  // Here b is one second newer.
  test::set_file_time_ms(a, 1'700'000'000'000);
  test::set_file_time_ms(b, 1'700'000'001'000);
  EXPECT_EQ(find_cli_transcript("s1"), b);
  // Now a is the newest by one second, so the answer has to change with the file times.
  test::set_file_time_ms(a, 1'700'000'002'000);
  EXPECT_EQ(find_cli_transcript("s1"), a);
  EXPECT_EQ(find_cli_transcript("s2"), std::nullopt);

  // With equal times the earlier projects folder wins.
  const fs::path other = h.root() / "profile";
  const auto c = other / ".claude" / "projects" / "p" / "s3.jsonl";
  fs::create_directories(c.parent_path());
  write_file(c, "{}");
  const auto d = h.transcript("s3", {"{}"}, "proj-a");
  test::set_file_time_ms(c, 1'700'000'000'000);
  test::set_file_time_ms(d, 1'700'000'000'000);
  // From here the USERPROFILE folder comes before the one under HOME, which puts c ahead of d.
  ScopedEnv profile("USERPROFILE", other.c_str());
  EXPECT_EQ(find_cli_transcript("s3"), c);
}

TEST(ChatFolders, SessionIdsThatCouldLeaveTheProjectsFolderFindNothing) {
  ClaudeHome h;
  h.transcript("ok", {"{}"});
  // Seen from a project folder, "../outside" with .jsonl added is exactly this file, so only
  // refusing the id keeps it from being found.
  write_file(h.projects() / "outside.jsonl", "{}");
  write_file(h.root() / "x.jsonl", "{}");
  EXPECT_TRUE(find_cli_transcript("ok"));
  for (const char* bad : {"", ".", "..", "../outside", "../../x", "a/b", "a\\b", "c:x"})
    EXPECT_EQ(find_cli_transcript(bad), std::nullopt) << bad;
  // The length of 3 keeps the zero byte in the id. Cut at that byte it would read "ok", which has
  // a transcript.
  EXPECT_EQ(find_cli_transcript(std::string("ok\0", 3)), std::nullopt);
  // Dots inside a longer name are fine; ".." is refused as a whole id.
  EXPECT_TRUE(is_safe_session_id("3f2a-..-b"));
}

TEST(ChatFolders, LastKnownAccountAndAccountFolders) {
  ClaudeHome h;
  // This needs a file system that tells upper from lower case; elsewhere acc-1 and ACC-1 would be
  // one folder.
  for (const char* acc : {"acc-1", "acc-2", "ACC-1"}) fs::create_directories(h.sessions() / acc);
  // Sorted, because a directory is listed in no fixed order.
  auto names = [](const P& folders) {
    std::vector<std::string> out;
    for (const auto& f : folders) out.push_back(f.filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  // No config and nothing picked: every account.
  EXPECT_EQ(names(account_folders(h.sessions(), {})), (V{"ACC-1", "acc-1", "acc-2"}));
  // A picked account without a folder, "nope", is left out.
  EXPECT_EQ(names(account_folders(h.sessions(), {"acc-2", "nope"})), V{"acc-2"});
  // A number, a null and an array in place of the object all name no account, so the picked ones
  // count again.
  for (const json& no_account : {json{{"lastKnownAccountUuid", 5}}, json{{"lastKnownAccountUuid", nullptr}}, json::array()}) {
    h.config(no_account);
    EXPECT_EQ(last_known_account(h.sessions()), std::nullopt);
    EXPECT_EQ(names(account_folders(h.sessions(), {"acc-2"})), V{"acc-2"});
  }
  // The account Claude Desktop names wins, case-sensitively, even without a folder.
  h.config({{"lastKnownAccountUuid", "acc-1"}});
  EXPECT_EQ(last_known_account(h.sessions()), "acc-1");
  EXPECT_EQ(names(account_folders(h.sessions(), {"acc-2"})), V{"acc-1"});
  h.config({{"lastKnownAccountUuid", "acc-9"}});
  // The result is empty: it does not fall back to the picked acc-2, which does have a folder.
  EXPECT_EQ(names(account_folders(h.sessions(), {"acc-2"})), V{});
  // The config lies beside the sessions folder, in its parent. Broken JSON there reads as no
  // account known.
  write_file(h.sessions().parent_path() / "config.json", "{broken");
  EXPECT_EQ(last_known_account(h.sessions()), std::nullopt);
}

}  // namespace
}  // namespace tovan::histories
