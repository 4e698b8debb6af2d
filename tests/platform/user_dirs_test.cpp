/*
 * Checks where downloads go, from the text of a user-dirs.dirs file and from the environment, and
 * how the zenity file dialogs are called or why they can't open. The environment is changed
 * through ScopedEnv objects, so the order in which a test declares them decides what each check
 * sees.
 */
#include <gtest/gtest.h>

#include "platform/file_dialogs.h"
#include "platform/user_dirs.h"
#include <filesystem>

#include "support/temp_dir.h"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;

TEST(UserDirs, TheDownloadEntryIsReadAgainstHome) {
  const fs::path home = "/home/ann";
  // A value counts only if it is in closed quotes and is absolute or starts with "$HOME/";
  // "$HOMEWORK/x" shows that the slash matters. Escaped quotes inside the value are unescaped.
  const std::pair<std::string_view, std::optional<fs::path>> cases[] = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       fs::path("/home/ann/Téléchargements")},
      {"XDG_DOWNLOAD_DIR=\"/data/dl\"\n", fs::path("/data/dl")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", fs::path("/home/ann/My \"Files\"")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},  // the home folder itself: switched off
      {"XDG_DOWNLOAD_DIR=\"/home/ann\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/open\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/bare\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(user_dirs_download(text, home), want) << text;
}

TEST(UserDirs, DownloadsFallsBackToTheProfilesDownloads) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", (dir / "home").c_str());
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  // Cleared so that it can't stand in for HOME in the last check.
  test::ScopedEnv profile("USERPROFILE", nullptr);
  // Neither the config file nor the Downloads folder exists yet, so the answer doesn't depend on
  // the folder being there.
  EXPECT_EQ(downloads_dir(), dir / "home" / "Downloads");
  std::filesystem::create_directories(dir / "config");
  test::write_file(dir / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // The same call now gives another answer, so the file must be read anew each time.
  EXPECT_EQ(downloads_dir(), dir / "home" / "Fetched");
  test::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(downloads_dir(), std::nullopt);
}

TEST(FileDialogs, AreZenityFileSelectionsWithTheirTitles) {
  using V = std::vector<std::string>;
  // The separator is a real newline, so names with spaces or "|" in them stay whole.
  EXPECT_EQ(file_dialog_argv(FileDialog::files),
            (V{"zenity", "--file-selection", "--multiple", "--separator=\n", "--title=Send files"}));
  EXPECT_EQ(file_dialog_argv(FileDialog::folder),
            (V{"zenity", "--file-selection", "--directory", "--title=The folder the Claude CLI works in"}));
  EXPECT_EQ(file_dialog_argv(FileDialog::picture),
            (V{"zenity", "--file-selection", "--title=Send a picture to this chat",
               "--file-filter=Pictures | *.png *.jpg *.jpeg *.gif *.webp *.bmp"}));
}

TEST(FileDialogs, SayWhyTheyCannotOpen) {
  test::TempDir empty_bin;
  // With an empty folder as PATH no zenity is found, so no dialog opens even where it is
  // installed.
  test::ScopedEnv path("PATH", empty_bin.path().c_str());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  {
    test::ScopedEnv display("DISPLAY", nullptr);
    // Both the session and zenity are missing here, and the session is the one named, so it is
    // checked first.
    EXPECT_EQ(run_file_dialog(FileDialog::files).error(),
              "Choosing files isn't available on this system: there is no desktop session.");
  }
  // A display that is merely set passes the session check; the missing zenity is reported next.
  test::ScopedEnv display("DISPLAY", ":99");
  EXPECT_EQ(run_file_dialog(FileDialog::folder).error(),
            "Choosing files isn't available on this system: zenity isn't installed.");
}

}  // namespace
}  // namespace tovan::platform
