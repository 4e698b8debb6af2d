// The freedesktop Trash on another volume: a tmpfs mounted in a mount
// namespace of a child process, so nothing outside the test sees it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/browse.h"
#include "support/temp_dir.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each step is a check; the child ends with the number of the first that failed.
int trash_on_a_volume(const fs::path& root) {
  if (::unshare(CLONE_NEWNS) != 0) return 100;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 100;
  const fs::path vol = root / "vol";
  if (::mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=4m") != 0) return 100;
  ::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
  const std::string uid = std::to_string(::getuid());

  // No .Trash folder: the volume's own .Trash-<uid>, with the path relative to the volume.
  fs::create_directories(vol / "dir");
  std::ofstream(vol / "dir" / "a b.txt") << "a";
  if (!platform::move_to_trash(vol / "dir" / "a b.txt")) return 1;
  if (read_all(vol / (".Trash-" + uid) / "files" / "a b.txt") != "a") return 2;
  if (read_all(vol / (".Trash-" + uid) / "info" / "a b.txt.trashinfo").find("\nPath=dir/a%20b.txt\n") ==
      std::string::npos)
    return 3;
  if (fs::exists(root / "home" / "Trash")) return 4;  // never copied to the home trash

  // A shared .Trash that is a link is passed over.
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", vol / ".Trash");
  std::ofstream(vol / "b.txt") << "b";
  if (!platform::move_to_trash(vol / "b.txt")) return 5;
  if (!fs::exists(vol / (".Trash-" + uid) / "files" / "b.txt") || !fs::is_empty(root / "elsewhere")) return 6;

  // A real, sticky .Trash gets a folder for the user.
  fs::remove(vol / ".Trash");
  fs::create_directory(vol / ".Trash");
  ::chmod((vol / ".Trash").c_str(), 01777);
  std::ofstream(vol / "c.txt") << "c";
  if (!platform::move_to_trash(vol / "c.txt")) return 7;
  if (read_all(vol / ".Trash" / uid / "files" / "c.txt") != "c") return 8;

  // A volume where no trash can be made: the item stays.
  fs::create_directories(root / "ro");
  if (::mount("tmpfs", (root / "ro").c_str(), "tmpfs", 0, "size=1m") != 0) return 100;
  std::ofstream(root / "ro" / "d.txt") << "d";
  if (::mount(nullptr, (root / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 100;
  const auto refused = platform::move_to_trash(root / "ro" / "d.txt");
  if (refused || read_all(root / "ro" / "d.txt") != "d") return 9;
  return 0;
}

TEST(Trash, AnotherVolumeUsesItsOwnTrashAndNeverCopies) {
  TempDir dir;
  fs::create_directories(dir.path() / "vol");
  fs::create_directories(dir.path() / "home");
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(trash_on_a_volume(dir.path()));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "mount namespaces are not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed";
}

}  // namespace
}  // namespace tovan::test
