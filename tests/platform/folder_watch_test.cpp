#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

// watch() is asked again at every look that finds nothing kept: it tells of
// folders whose path changed under them, which their notices never do.
TEST(FolderWatch, WatchTellsOfAFolderFoundUnderAnotherPath) {
  TempDir dir;
  const fs::path up = dir / "up", w = up / "w";
  fs::create_directories(w);
  FolderWatch watch;
  ASSERT_TRUE(watch.watch(w));
  EXPECT_FALSE(watch.changed());
  EXPECT_TRUE(watch.watch(w));  // again: nothing new
  EXPECT_FALSE(watch.changed());

  // The folder above renamed: nothing told, until the folder is watched
  // under its new path; its notices come under that path from then on.
  fs::rename(up, dir / "up2");
  EXPECT_FALSE(watch.changed());
  EXPECT_TRUE(watch.watch(dir / "up2" / "w"));
  auto changes = watch.changes();
  EXPECT_TRUE(changes.any);
  EXPECT_FALSE(changes.only_files);
  write_file(dir / "up2" / "w" / "a.json", "a");
  changes = watch.changes();
  EXPECT_TRUE(changes.only_files);
  EXPECT_EQ(changes.files, std::vector<fs::path>{dir / "up2" / "w" / "a.json"});

  // Renamed back: under the old path again.
  fs::rename(dir / "up2", up);
  EXPECT_TRUE(watch.watch(w));
  EXPECT_FALSE(watch.changes().only_files);
  write_file(w / "b.json", "b");
  EXPECT_EQ(watch.changes().files, std::vector<fs::path>{w / "b.json"});

  // The folder above moved away and another folder made at the path: the
  // old folder is let go, the new one watched.
  fs::rename(up, dir / "away");
  fs::create_directories(w);
  EXPECT_FALSE(watch.changed());
  EXPECT_TRUE(watch.watch(w));
  EXPECT_FALSE(watch.changes().only_files);
  write_file(dir / "away" / "w" / "c.json", "c");
  EXPECT_FALSE(watch.changed());
  write_file(w / "d.json", "d");
  EXPECT_EQ(watch.changes().files, std::vector<fs::path>{w / "d.json"});

  // A folder that can't be watched is left out; the others stay watched.
  EXPECT_FALSE(watch.watch(dir / "missing"));
  EXPECT_FALSE(watch.changed());
  write_file(w / "e.json", "e");
  EXPECT_EQ(watch.changes().files, std::vector<fs::path>{w / "e.json"});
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
