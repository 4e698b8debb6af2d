#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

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
