/*
 * Drives a shared AppState through its log and settings calls, then checks the result in memory,
 * in the files under a temporary folder and in the events sent to the window. The fixture points
 * APPDATA at that folder, so the log file lands beside the settings. change_settings alters the
 * live settings, saves them by way of a temporary file and announces the change, while
 * persist_settings saves the live settings as they stand. A save can fail and leave memory ahead
 * of the file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "core/store.h"
#include "core/identity.h"
#include "core/state.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

struct StateFixture : testing::Test {
  // Members are built in declaration order, so the folder has to come before appdata and state,
  // which take their paths from it.
  TempDir dir;
  test::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  std::shared_ptr<AppState> state = [this] {
    auto s = std::make_shared<AppState>();
    s->settings_path = dir / "com.kemro.tovan.desktop" / "settings.json";
    s->settings = default_settings();
    return s;
  }();
  std::vector<std::pair<std::string, std::string>> events;
  std::mutex events_mutex;
  void record_events() {
    state->emit_event = [this](const std::string& n, const std::string& p) {
      std::lock_guard g(events_mutex);
      events.emplace_back(n, p);
    };
  }
};

TEST_F(StateFixture, TheLogRingKeepsTheNewest300AndTellsTheWindow) {
  record_events();
  // One more than the ring holds: "entry 1" falls out and "entry 2" becomes the oldest. The window
  // is still told of all 301, so the event count is not capped at 300.
  for (int i = 1; i <= 301; ++i) app_log(*state, "info", "entry " + std::to_string(i));
  auto ring = log_ring_copy(*state);
  ASSERT_EQ(ring.size(), 300u);
  EXPECT_EQ(ring.front().text, "entry 2");
  EXPECT_EQ(ring.back().text, "entry 301");
  ASSERT_EQ(events.size(), 301u);
  EXPECT_EQ(events.back().first, "log");
  EXPECT_NE(events.back().second.find("\"kind\":\"info\",\"text\":\"entry 301\""), std::string::npos);
  app_log(*state, "err", "two\nlines");
  EXPECT_EQ(log_ring_copy(*state).back().text, "two\nlines");
  clear_log_ring(*state);
  EXPECT_TRUE(log_ring_copy(*state).empty());
  // Flush before reading, so the entry has reached the file. Clearing the ring did not touch that
  // copy, in which the line break becomes " | " to hold one entry to one line.
  file_log_flush();
  EXPECT_NE(read_file(dir / "com.kemro.tovan.desktop" / "tovan-desktop.log").find("err   two | lines"),
            std::string::npos);
}

TEST_F(StateFixture, ConcurrentChangesLeaveTheNewestRecordAndNoTemporaryFile) {
  record_events();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each change sets an email no other change uses, such as "t3-57", so comparing file and
      // memory shows which record was saved last.
      for (int i = 0; i < 100; ++i)
        change_settings(*state, [&](Settings& s) { s.email = "t" + std::to_string(t) + "-" + std::to_string(i); });
    });
  }
  for (auto& th : threads) th.join();
  const auto text = read_file(state->settings_path);
  auto parsed = parse_settings(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, settings_snapshot(*state));  // the newest record is the one on disk
  EXPECT_FALSE(fs::exists(StoreFile(state->settings_path).temp_path()));
  // Eight threads times 100 changes make 800. The count goes by name because log entries arrive
  // through the same callback.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.first == "state-changed"; }), 800);
  EXPECT_EQ(fs::status(state->settings_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StateFixture, AFailedSaveIsReportedAndLoggedAndTheOldFileStays) {
  ASSERT_TRUE(persist_settings(*state));
  const auto before = read_file(state->settings_path);
  fs::create_directories(StoreFile(state->settings_path).temp_path() / "x");  // the temporary file cannot be made
  const auto saved = change_settings(*state, [](Settings& s) { s.email = "lost@example.invalid"; });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Couldn't save settings.json: Is a directory");
  EXPECT_EQ(log_ring_copy(*state).back().text, saved.error());
  EXPECT_EQ(read_file(state->settings_path), before);
  EXPECT_EQ(settings_snapshot(*state).email, "lost@example.invalid") << "the live settings keep the change";

  fs::remove_all(StoreFile(state->settings_path).temp_path());
  // No new change is needed: persist_settings writes the live settings, which still hold the email
  // the failed save left out.
  ASSERT_TRUE(persist_settings(*state));  // the next save writes it
  EXPECT_NE(read_file(state->settings_path).find("lost@example.invalid"), std::string::npos);
}

TEST_F(StateFixture, ASaveRewritesIdentityOnlyWhenItsValuesChange) {
  persist_settings(*state);
  const auto folder = state->settings_path.parent_path();
  auto stored = load_identity(folder);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, identity_of(settings_snapshot(*state)));

  // This text is no valid identity, so it serves as a marker that any rewrite would erase. The
  // email is not among the identity values and leaves it alone; the access code is, and must
  // replace it.
  test::write_file(folder / "identity.json", "untouched");
  change_settings(*state, [](Settings& s) { s.email = "a@b.c"; });
  EXPECT_EQ(read_file(folder / "identity.json"), "untouched");

  change_settings(*state, [](Settings& s) { s.access_code = "tovan-aaaa-bbbb-cccc"; });
  EXPECT_EQ(load_identity(folder)->access_code, "tovan-aaaa-bbbb-cccc");
}

// An unchanged record is not written again (a start and every model refresh
// save it), but only where the file is one private to the user holding exactly
// those bytes; anything else is replaced as before.
TEST_F(StateFixture, AnUnchangedSaveLeavesOnlyAnIdenticalPrivateFileInPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const std::string& text)> prepare;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"identical, 0600", [](const fs::path&, const std::string&) {}, true},
      {"identical, 0644",
       [](const fs::path& file, const std::string&) {
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
       },
       false},
      {"same size, one byte differs",
       [](const fs::path& file, const std::string& text) {
         auto changed = text;
         // Putting 'x' in the middle, or 'y' where an 'x' already stands, guarantees a difference
         // at the same size, so comparing sizes alone would not pass.
         changed[changed.size() / 2] = changed[changed.size() / 2] == 'x' ? 'y' : 'x';
         test::write_file(file, changed);
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
       },
       false},
      {"a link to an identical file",
       [](const fs::path& file, const std::string& text) {
         const auto target = file.parent_path() / "elsewhere.json";
         test::write_file(target, text);
         fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
         fs::remove(file);
         fs::create_symlink(target, file);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(persist_settings(*state));
    const auto text = read_file(state->settings_path);
    c.prepare(state->settings_path, text);
    // Taken after prepare, so only the second save can change the id. A save that replaces moves a
    // new file into place, which brings a new id.
    const auto before = platform::file_info(state->settings_path, false);
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(persist_settings(*state));
    const auto after = platform::file_info(state->settings_path, false);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->file_id == before->file_id, c.kept) << "kept in place or replaced";
    EXPECT_EQ(after->kind, platform::FileKind::file);
    EXPECT_EQ(after->mode, 0600u);
    EXPECT_EQ(read_file(state->settings_path), text);
  }
}

TEST_F(StateFixture, PickedClaudeAccountsFollowEachSave) {
  const struct {
    std::vector<std::string> picked;
    std::string account;
    std::vector<std::string> want;
  } cases[] = {
      {{}, "acc-1", {"acc-1"}},
      {{}, "", {}},
      {{"a", "b"}, "c", {"a", "b"}},
  };
  // A non-empty pick list wins: {"a", "b"} with account "c" gives a and b. Without picks the
  // account stands alone, and an empty account gives an empty list. picked_claude_accounts takes
  // no state, so change_settings must have passed the values on.
  for (const auto& c : cases) {
    change_settings(*state, [&](Settings& s) {
      s.claude_accounts_picked = c.picked;
      s.claude_account = c.account;
    });
    EXPECT_EQ(picked_claude_accounts(), c.want);
  }
}

TEST_F(StateFixture, ASnapshotIsACopy) {
  auto snapshot = settings_snapshot(*state);
  change_settings(*state, [](Settings& s) { s.port = 9999; });
  EXPECT_NE(snapshot.port, 9999);
}

}  // namespace
}  // namespace tovan
