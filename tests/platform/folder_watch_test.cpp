#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Notices are queued by the change's own system call, so a look right after
// it sees them: no waiting.
TEST(FolderWatch, SaysChangedOnlyAfterAChangeInAWatchedFolder) {
  TempDir dir;
  const fs::path watched = dir / "w";
  fs::create_directories(watched / "sub");
  write_file(watched / "a.json", "a");
  FolderWatch watch;
  EXPECT_TRUE(watch.changed());  // nothing watched yet
  watch.add(watched);
  EXPECT_FALSE(watch.changed());
  const struct Case {
    const char* what;
    std::function<void()> change;
    bool changed;
  } cases[] = {
      {"nothing", [] {}, false},
      {"a file created", [&] { write_file(watched / "b.json", "b"); }, true},
      {"a file appended to", [&] { std::ofstream(watched / "a.json", std::ios::app) << "more"; }, true},
      {"a file's time set", [&] { fs::last_write_time(watched / "a.json", fs::file_time_type{}); }, true},
      {"a file renamed over another", [&] { fs::rename(watched / "b.json", watched / "a.json"); }, true},
      {"a file removed", [&] { fs::remove(watched / "a.json"); }, true},
      {"a file in a folder below, which is not watched", [&] { write_file(watched / "sub" / "c.json", "c"); }, false},
      {"a file outside", [&] { write_file(dir / "d.json", "d"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(watch.changed(), c.changed);
    EXPECT_FALSE(watch.changed());  // the notices are used up
  }

  // The folder removed and made again: the new one is watched once added.
  fs::remove_all(watched);
  EXPECT_TRUE(watch.changed());
  fs::create_directories(watched);
  watch.add(watched);
  EXPECT_FALSE(watch.changed());
  write_file(watched / "e.json", "e");
  EXPECT_TRUE(watch.changed());

  // Given up on, or asked to watch a folder that is not there: always changed.
  watch.give_up();
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.changed());
  watch.clear();
  watch.add(dir / "missing");
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.changed());
}

// A watch moved to a new owner keeps its folders and the notices not yet
// looked at; one moved into takes them over.
TEST(FolderWatch, AMovedWatchKeepsItsFoldersAndNotices) {
  TempDir dir;
  const fs::path first = dir / "first", second = dir / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  FolderWatch watch;
  watch.add(first);
  EXPECT_FALSE(watch.changed());
  write_file(first / "a.json", "a");
  FolderWatch moved(std::move(watch));
  EXPECT_TRUE(moved.changed());
  EXPECT_FALSE(moved.changed());
  write_file(first / "b.json", "b");
  EXPECT_TRUE(moved.changed());

  FolderWatch other;
  other.add(second);
  other = std::move(moved);  // the second folder's watch is closed
  write_file(second / "c.json", "c");
  EXPECT_FALSE(other.changed());
  write_file(first / "c.json", "c");
  EXPECT_TRUE(other.changed());
}

}  // namespace
}  // namespace tovan::platform
