/*
 * Checks which folders the program picks from the environment and what it refuses there. The tests
 * set the variables through ScopedEnv first, since the calls under test read them to choose the
 * folder.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(PrivateScratchDir, MadePrivateInTheRuntimeFolder) {
  TempDir run;
  ScopedEnv env("XDG_RUNTIME_DIR", run.path().c_str());
  auto dir = private_scratch_dir("pics");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, run.path() / "pics");
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder left wider than private is narrowed.
  ::chmod(dir->c_str(), 0755);
  ASSERT_TRUE(private_scratch_dir("pics"));
  ::stat(dir->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The link leads to a real folder of the same user, so a check that followed it would pass; the
// refusal has to come from the link itself.
TEST(PrivateScratchDir, RefusesALinkPlantedInItsPlace) {
  TempDir run, elsewhere;
  ScopedEnv env("XDG_RUNTIME_DIR", run.path().c_str());
  fs::create_directory_symlink(elsewhere.path(), run / "pics");
  EXPECT_FALSE(private_scratch_dir("pics"));
}

TEST(PrivateScratchDir, FallsBackToTheTemporaryFolderWithTheUid) {
  TempDir tmp;
  ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv t("TMPDIR", tmp.path().c_str());
  auto dir = private_scratch_dir("pics");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp.path() / ("pics-" + std::to_string(::getuid())));
}

// The byte 0xff never occurs in UTF-8; 0xc3, further down, opens a two-byte character that is cut
// off.
TEST(HomeDir, IgnoresTextThatIsNotUnicode) {
  {
    ScopedEnv home("HOME", "/home/\xff");
    EXPECT_EQ(home_dir(), std::nullopt);
  }
  ScopedEnv home("HOME", "/home/ana");
  EXPECT_EQ(home_dir(), fs::path("/home/ana"));
  EXPECT_EQ(unicode_folder(fs::path("/x/\xc3")), std::nullopt);
}

}  // namespace
}  // namespace tovan::platform
