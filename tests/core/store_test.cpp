/*
 * Exercises two layers of file storage with a single counter as the content. StoreFile is the
 * lower one: a caller takes the lock, loads with load_store, and saves under the same lock through
 * a temporary file that is renamed into place. KeptStore holds the value in memory, loads it on
 * first use and writes changes out at once or behind the caller's back, remembering a write that
 * failed. Both keep a damaged file aside as a ".bad" copy and refuse to write over one they cannot
 * read. Failures are staged by putting a folder where a file should be.
 */
#include "core/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A store holding one counter, written as its decimal digits; anything else is damaged.
std::optional<int> parse_count(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that does not fit, so "7 and more" yields 7 with text
  // left over. Requiring the end to be reached turns that into damage; "twelve" already fails on
  // the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// One load-change-save of the counter; false when the cycle failed.
bool add_one(const fs::path& file) {
  const StoreFile store(file);
  // Held until the function returns. If the lock covered only the save, two threads could both
  // load 5 and both write 6, losing a change.
  const auto held = store.lock();
  // Two levels of result: an error means the file could not be read and the cycle must stop, while
  // an empty optional means missing or damaged, which counts as 0 below.
  auto loaded = load_store<int>(store, held, parse_count);
  if (!loaded) return false;
  return store.save(held, std::to_string(loaded->value_or(0) + 1)).has_value();
}

class Stores : public testing::Test {
 protected:
  TempDir dir;
  test::ScopedEnv appdata{"APPDATA", dir.path().c_str()};  // the file log goes here
  fs::path file = dir / "count.json";

  std::string file_log_text() {
    file_log_flush();
    return read_file(*data_dir() / "tovan-desktop.log");
  }
};

TEST_F(Stores, ConcurrentCyclesNeverLoseAChange) {
  constexpr int k_threads = 8;
  constexpr int k_each = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  // The folder must exist for the detour "./x/../count.json" to resolve. All 8 threads with 40
  // cycles each then meet on one file, which must end at 320.
  fs::create_directories(dir / "x");
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread names the file its own way: one path, one lock.
      const fs::path mine = t % 2 ? file : dir / "." / "x" / ".." / "count.json";
      for (int i = 0; i < k_each; ++i)
        if (!add_one(mine)) ++failed;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(read_file(file), std::to_string(k_threads * k_each));
  EXPECT_FALSE(fs::exists(StoreFile(file).temp_path()));
}

TEST_F(Stores, SavesThroughTheJsonTemporarySiblingOwnerOnly) {
  const StoreFile store(dir / "settings.json");
  EXPECT_EQ(store.temp_path(), dir / "settings.json.tmp");
  ASSERT_TRUE(store.save(store.lock(), "{}"));
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.read().value(), "{}");
  // A missing file is not an error: the read succeeds and holds no text.
  EXPECT_EQ(StoreFile(dir / "none.json").read().value(), std::nullopt);
}

TEST_F(Stores, ADamagedStoreIsKeptAsideBeforeASaveReplacesIt) {
  // Two rounds, so the second finds the ".bad" copy of "twelve" already there and has to replace
  // it with "7 and more".
  for (const std::string damaged : {"twelve", "7 and more"}) {
    write_file(file, damaged);
    const StoreFile store(file);
    const auto held = store.lock();
    auto loaded = load_store<int>(store, held, parse_count);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::nullopt) << "read as missing";
    EXPECT_EQ(read_file(dir / "count.json.bad"), damaged) << "an older copy is replaced";
    ASSERT_TRUE(store.save(held, "1"));
    EXPECT_EQ(read_file(dir / "count.json.bad"), damaged);
  }
  EXPECT_NE(file_log_text().find("count.json could not be read; it was kept as count.json.bad."), std::string::npos);
  // A store that reads keeps no copy.
  fs::remove(dir / "count.json.bad");
  EXPECT_TRUE(add_one(file));
  EXPECT_FALSE(fs::exists(dir / "count.json.bad"));
}

TEST_F(Stores, AStoreThatCannotBeReadIsNeverOverwritten) {
  fs::create_directories(file / "inside");  // a folder where the store should be
  {
    // The block releases the lock before add_one below asks for the lock on the same path.
    const StoreFile store(file);
    const auto held = store.lock();
    auto loaded = load_store<int>(store, held, parse_count);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, "Couldn't read count.json: Is a directory");
  }
  EXPECT_FALSE(fs::exists(dir / "count.json.bad"));
  EXPECT_FALSE(add_one(file));
  EXPECT_TRUE(fs::exists(file / "inside"));
}

TEST_F(Stores, AFailedSaveIsReportedAndTheOldFileStays) {
  write_file(file, "5");
  fs::create_directories(dir / "count.json.tmp" / "x");  // the temporary file cannot be made
  const StoreFile store(file);
  auto saved = store.save(store.lock(), "6");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "Couldn't save count.json: Is a directory");
  EXPECT_EQ(read_file(file), "5");
  fs::remove_all(dir / "count.json.tmp");

  platform::fail_renames_for_tests(true);
  saved = store.save(store.lock(), "6");
  // Switched off before the first ASSERT, since a failing one leaves the test at once and later
  // saves would then run with renames still failing.
  platform::fail_renames_for_tests(false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "Couldn't save count.json: Input/output error");
  EXPECT_EQ(read_file(file), "5");
  EXPECT_FALSE(fs::exists(store.temp_path()));
}

// Pairs the parser with its inverse, so what the store writes it can also load again.
KeptStore<int> counter_store(const fs::path& file) {
  return KeptStore<int>(file, parse_count, [](const int& n) { return std::to_string(n); });
}

TEST_F(Stores, AKeptStoreLoadsOnceAndWritesThrough) {
  write_file(file, "41");
  auto store = counter_store(file);
  EXPECT_EQ(store.read([](const int& n) { return n; }), 41);
  write_file(file, "1000");  // not read again: the store in memory is the truth
  EXPECT_EQ(store.read([](const int& n) { return n; }), 41);
  ASSERT_TRUE(store.change([](int& n) { ++n; }));
  EXPECT_EQ(read_file(file), "42");

  // A change that changes nothing writes nothing.
  write_file(file, "untouched");
  // Returning false tells the store that nothing changed, so it skips the write. The lambda above
  // returns nothing and counts as a change.
  ASSERT_TRUE(store.change([](int&) { return false; }));
  EXPECT_EQ(read_file(file), "untouched");
}

TEST_F(Stores, AKeptStoreRetriesAFailedWriteWithTheNextChange) {
  write_file(file, "damaged!");
  auto store = counter_store(file);
  EXPECT_EQ(store.read([](const int& n) { return n; }), 0) << "a damaged file reads as the empty store";
  EXPECT_EQ(read_file(dir / "count.json.bad"), "damaged!");

  fs::create_directories(dir / "count.json.tmp" / "x");
  auto failed = store.change([](int& n) { n = 7; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Couldn't save count.json: Is a directory");
  EXPECT_TRUE(store.unsaved());
  EXPECT_EQ(store.read([](const int& n) { return n; }), 7) << "the change stays in memory";
  // The damaged text is still in place because it was copied aside, not moved, and the failed save
  // never reached the file.
  EXPECT_EQ(read_file(file), "damaged!");

  fs::remove_all(dir / "count.json.tmp");
  ASSERT_TRUE(store.change([](int&) { return false; }));  // nothing new, but the last write is owed
  EXPECT_FALSE(store.unsaved());
  EXPECT_EQ(read_file(file), "7");
}

TEST_F(Stores, TheStopFlushFinishesWritesLeftBehindAndRetriesAFailedOne) {
  using namespace std::chrono_literals;
  // The writer is held until the test lets it go, so the flush meets it mid-write.
  std::promise<void> gate;
  // A shared future can be copied into the callback and waited on more than once. After the gate
  // opens, later writes pass through it without delay.
  auto open = gate.get_future().share();
  KeptStore<int> store(file, parse_count, [open](const int& n) {
    open.wait();
    return std::to_string(n);
  });
  ASSERT_TRUE(store.change_behind([](int& n) { n = 3; }));
  EXPECT_FALSE(flush_kept_stores(std::chrono::steady_clock::now() + 50ms)) << "the write has not finished";
  gate.set_value();
  // Other tests' stores are flushed too, so only this store's file and state tell.
  (void)flush_kept_stores(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(read_file(file), "3");

  // A write behind that failed is owed; the flush writes it without a next change.
  fs::create_directories(dir / "count.json.tmp" / "x");
  ASSERT_TRUE(store.change_behind([](int& n) { n = 4; }));
  // Lets the background write run and fail first; checking unsaved() earlier could not tell a
  // failed write from a pending one.
  store.wait_for_writes();
  ASSERT_TRUE(store.unsaved());
  EXPECT_FALSE(store.flush(std::chrono::steady_clock::now() + 10s)) << "still cannot be written";
  EXPECT_EQ(read_file(file), "3");
  fs::remove_all(dir / "count.json.tmp");
  (void)flush_kept_stores(std::chrono::steady_clock::now() + 10s);
  EXPECT_FALSE(store.unsaved());
  EXPECT_EQ(read_file(file), "4");
  EXPECT_TRUE(store.flush(std::chrono::steady_clock::now() + 10s)) << "nothing is owed";
}

TEST_F(Stores, AKeptStoreNeverWritesOverAFileItCouldNotRead) {
  fs::create_directories(file / "inside");
  auto store = counter_store(file);
  EXPECT_EQ(store.read([](const int& n) { return n; }), 0);
  // Unlike a failed write, which keeps the change in memory, a change on an unreadable file is
  // dropped: the store does not know what it would be changing.
  auto refused = store.change([](int& n) { n = 5; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Couldn't read count.json: Is a directory");
  EXPECT_TRUE(fs::exists(file / "inside"));
  EXPECT_EQ(store.read([](const int& n) { return n; }), 0) << "the refused change is not applied";

  // Once the file reads, the store loads it and goes on.
  fs::remove_all(file);
  write_file(file, "9");
  EXPECT_EQ(store.read([](const int& n) { return n; }), 9);
  ASSERT_TRUE(store.change([](int& n) { ++n; }));
  EXPECT_EQ(read_file(file), "10");
}

TEST_F(Stores, AKeptStoreKeepsEveryConcurrentChange) {
  auto store = counter_store(file);
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    int last = 0;
    while (!done) {
      const int now = store.read([](const int& n) { return n; });
      // Writers only add, so a reader must never see the number fall. Six writers with 50 changes
      // each bring it from 0, for the missing file, to 300.
      if (now < last) ++bad_reads;
      last = now;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(store.change([](int& n) { ++n; }));
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(store.read([](const int& n) { return n; }), 300);
  EXPECT_EQ(read_file(file), "300");
}

}  // namespace
}  // namespace tovan
