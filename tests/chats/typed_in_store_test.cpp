/*
 * Checks the list of recently typed texts, which lives in memory and in a JSON file of [time,
 * text] pairs. The file is loaded at the first use after a reset, so tests write it before asking
 * for a snapshot, and reset again to prove that a text survives on disk. A frozen clock sets the
 * age of each entry.
 */
#include "chats/typed_in.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan::chats {
namespace {

namespace fs = std::filesystem;

constexpr int64_t k_now = 1'700'000'000'000;

// A data folder of the test's own (through APPDATA) and a fresh list.
class TypedInStore : public testing::Test {
 protected:
  // The list is shared by the whole process, so it is emptied before and after each test. The
  // destructor's reset runs while the folder, APPDATA and clock are still in place.
  TypedInStore() { reset_typed_in_for_tests(); }
  ~TypedInStore() override { reset_typed_in_for_tests(); }
  void SetUp() override {
    ASSERT_TRUE(data_dir());
    // A failed ASSERT in SetUp skips the test body, so no test writes into a folder other than its
    // own.
    ASSERT_EQ(data_dir()->parent_path(), dir_.path()) << "another test recorded the data folder";
    fs::create_directories(*data_dir());
  }
  fs::path file() const { return *typed_in_path(); }
  void write(std::string_view text) { ASSERT_TRUE(platform::replace_file(file(), text)); }
  std::string read() const { return platform::read_file(file()).value_or("<none>"); }

  tovan::test::TempDir dir_;
  tovan::test::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  tovan::test::FrozenClock clock_{k_now};
};

TEST_F(TypedInStore, OnlyEntriesUnderAnHourOldAreLoaded) {
  // Two hours old is dropped; half an hour old and five seconds ahead of the clock are kept, in
  // file order.
  write(R"([[)" + std::to_string(k_now - 7'200'000) + R"(,"old"],[)" + std::to_string(k_now - 1'800'000) +
        R"(,"half an hour"],[)" + std::to_string(k_now + 5'000) + R"(,"future"]])");
  EXPECT_EQ(typed_in_snapshot(),
            (std::vector<TypedIn>{{k_now - 1'800'000, "half an hour"}, {k_now + 5'000, "future"}}));
}

TEST_F(TypedInStore, AFileThatIsNotReadIsReplacedByTheNextRecordingAndKeptAside) {
  // No JSON, a time with a fraction, time and text swapped, three values in an entry, and an
  // object where a list belongs.
  const char* bad_files[] = {"not json", R"([[1.5,"fraction"]])", R"([["text",1]])", R"([[1,"a","b"]])", "{}"};
  for (const char* bad : bad_files) {
    SCOPED_TRACE(bad);
    reset_typed_in_for_tests();
    write(bad);
    EXPECT_TRUE(typed_in_snapshot().empty());
    // Not read again in this run, even when it becomes good.
    write(R"([[)" + std::to_string(k_now) + R"(,"good"]])");
    EXPECT_TRUE(typed_in_snapshot().empty());
    // Holds the bad text and not the good one, so it was set aside at the first snapshot, before
    // the second write.
    EXPECT_EQ(platform::read_file(fs::path(file().native() + ".bad")).value_or(""), bad);
    record_typed_in("  fresh\n");
    EXPECT_EQ(read(), R"([[)" + std::to_string(k_now) + R"(,"fresh"]])");
  }
}

TEST_F(TypedInStore, QuotesAndLineBreaksReadBackUnchanged) {
  record_typed_in("say \"hi\"\nand\tgo");
  EXPECT_EQ(read(), R"([[)" + std::to_string(k_now) + R"(,"say \"hi\"\nand\tgo"]])");
  reset_typed_in_for_tests();
  EXPECT_EQ(typed_in_snapshot(), (std::vector<TypedIn>{{k_now, "say \"hi\"\nand\tgo"}}));
  // A text is found up to 14,999 ms after its recording and no longer at 15,000.
  EXPECT_EQ(typed_in_lookup()(k_now + 14'999), "say \"hi\"\nand\tgo");
  EXPECT_EQ(typed_in_lookup()(k_now + 15'000), std::nullopt);
}

TEST_F(TypedInStore, ARecordingAnHourLaterDropsTheFirst) {
  record_typed_in("first");
  clock_.advance(3'599'999);
  record_typed_in("second");
  EXPECT_EQ(typed_in_snapshot().size(), 2u);
  // "first" is now exactly 3,600,000 ms old and goes; one millisecond earlier it was still kept.
  clock_.advance(1);
  record_typed_in("third");
  EXPECT_EQ(typed_in_snapshot(), (std::vector<TypedIn>{{k_now + 3'599'999, "second"}, {k_now + 3'600'000, "third"}}));
  EXPECT_EQ(read(), typed_in_json(typed_in_snapshot()));
  auto info = platform::file_info(file());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
}

TEST_F(TypedInStore, WithoutADataFolderTextsStayInMemory) {
  // A null value unsets the variable. file() must not be used from here on, as there may be no
  // path to dereference.
  tovan::test::ScopedEnv no_appdata("APPDATA", nullptr);
  tovan::test::ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
  tovan::test::ScopedEnv no_home("HOME", nullptr);
  if (data_dir()) GTEST_SKIP() << "this system still names a data folder";
  record_typed_in("kept");
  EXPECT_EQ(typed_in_snapshot(), (std::vector<TypedIn>{{k_now, "kept"}}));
}

}  // namespace
}  // namespace tovan::chats
