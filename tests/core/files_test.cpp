#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

TEST(WriteFileAtomically, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto target = dir / "settings.json";
  test::write_file(target, "old");
  write_file_atomically(target, "new content");
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(atomic_temp_path(dir / "queue-typed.json"), dir / "queue-typed.json.tmp");
  EXPECT_EQ(atomic_temp_path(dir / "noext"), dir / "noext.json.tmp");
}

TEST(WriteFileAtomically, FallsBackToWritingInPlaceWhenTheRenameFails) {
  TempDir dir;
  const auto target = dir / "settings.json";
  test::write_file(target, "old");
  fail_atomic_renames_for_tests(true);
  write_file_atomically(target, "direct");
  fail_atomic_renames_for_tests(false);
  EXPECT_EQ(read_file(target), "direct");
  EXPECT_TRUE(fs::exists(dir / "settings.json.tmp"));
}

TEST(WriteFileAtomically, ChangesNothingWhenTheTemporaryFileCannotBeWritten) {
  TempDir dir;
  write_file_atomically(dir / "missing" / "settings.json", "x");  // no such folder: no error, nothing made
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // A folder in the way of the temporary file.
  test::write_file(dir / "devices.json", "kept");
  fs::create_directories(dir / "devices.json.tmp" / "blocker");
  write_file_atomically(dir / "devices.json", "lost");
  EXPECT_EQ(read_file(dir / "devices.json"), "kept");
}

TEST(WriteFileAtomically, ConcurrentWritersNeverLeaveAGarbledFile) {
  TempDir dir;
  const auto target = dir / "store.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(4096 + t * 1000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) write_file_atomically(target, body);
    });
  }
  for (auto& th : threads) th.join();
  const auto text = read_file(target);
  ASSERT_FALSE(text.empty());
  const char c = text.front();
  EXPECT_EQ(text.size(), 4096u + (c - 'a') * 1000u);
  EXPECT_EQ(text.find_first_not_of(c), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "store.json.tmp"));
}

TEST(CreatePrivateDir, MakesParentsAndAnOwnerOnlyFolder) {
  TempDir dir;
  ASSERT_TRUE(create_private_dir(dir / "a" / "b"));
  EXPECT_EQ(fs::status(dir / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
}

class FakeLp : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_.path());
    path_env_ = std::make_unique<test::ScopedEnv>("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str());
  }
  void script(const std::string& body) {
    test::write_file(bin_ / "lp", "#!/bin/sh\n" + body);
    fs::permissions(bin_ / "lp", fs::perms::owner_all);
  }
  TempDir bin_;
  std::unique_ptr<test::ScopedEnv> path_env_;
};

TEST_F(FakeLp, PassesThePathAsOneArgumentAfterDashes) {
  const auto record = bin_ / "argv";
  script("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() + "'; done\n");
  EXPECT_TRUE(send_to_printer("/tmp/my file; $(rm -rf x).pdf").has_value());
  EXPECT_EQ(read_file(record), "--\n/tmp/my file; $(rm -rf x).pdf\n");
}

TEST_F(FakeLp, ReportsTheErrorOutputOfAFailure) {
  script("echo '  no printer  ' >&2; exit 1\n");
  EXPECT_EQ(send_to_printer("/tmp/a").error(), "The printer wouldn't take it: no printer");
  script("exit 3\n");
  EXPECT_EQ(send_to_printer("/tmp/a").error(), "The printer wouldn't take it: ");
}

TEST(SendToPrinter, ReportsAMissingPrintCommand) {
  TempDir empty;
  test::ScopedEnv path("PATH", empty.path().c_str());
  const auto result = send_to_printer("/tmp/a");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Couldn't start printing: ")) << result.error();
}

}  // namespace
}  // namespace tovan

namespace tovan {
namespace {

TEST(ReplaceFile, ReplacesWholeAndReportsFailures) {
  test::TempDir dir;
  const auto target = dir / "chat.json";
  test::write_file(target, "old");
  ASSERT_TRUE(replace_file(target, "new").has_value());
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
  // A folder where the file should be: the rename fails, the error comes back, nothing is left behind.
  fs::create_directories(dir / "taken" / "inside");
  auto r = replace_file(dir / "taken", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_FALSE(replace_file(dir / "missing" / "x.json", "x").has_value());
}

}  // namespace
}  // namespace tovan
