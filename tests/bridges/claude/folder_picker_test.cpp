/*
 * Checks the reply that lets a user walk through folders and choose one for the Claude CLI to work
 * in. cli_folders_job answers a path with its subfolders and parent, and an empty path with a list
 * of starting places that draws on the home folder and on the transcripts of past chats.
 * choose_cli_folder stores the choice in the settings, from where later replies take it as chosen.
 */
#include "bridges/claude/folder_picker.h"

#include <gtest/gtest.h>

#include "support/claude_env.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ClaudeEnv;

// Keeps the order of the reply, so comparing names also checks the sorting.
json names(const json& reply) {
  json out = json::array();
  for (const auto& f : reply["folders"]) out.push_back(f["name"]);
  return out;
}

TEST(FolderPicker, SubfoldersSortedWithoutHiddenOnesOrLinks) {
  ClaudeEnv env;
  const fs::path top = env.root() / "top";
  // The sorting ignores case: "alp" comes before "Alpha" as the shorter of two equal beginnings,
  // while plain byte order would put the capital A first.
  for (const char* d : {".git", "$RECYCLE.BIN", "beta", "Alpha", "alp"}) fs::create_directories(top / d);
  test::write_file(top / "file.txt", "x");
  fs::create_directory_symlink(top / "beta", top / "link");
  env.state().settings.claude_cli_dir = "/chosen/one";

  auto reply = cli_folders_job(env.state(), "  " + top.string() + "\t");
  EXPECT_EQ(names(reply), json({"alp", "Alpha", "beta"}));
  EXPECT_EQ(reply["path"], top.string());
  EXPECT_EQ(reply["parent"], env.root().string());
  EXPECT_EQ(reply["chosen"], "/chosen/one");
  EXPECT_EQ(reply["folders"][1]["path"], (top / "Alpha").string());
  EXPECT_EQ(reply.dump().substr(0, 10), R"({"chosen":)");  // keys in sorted order

  EXPECT_EQ(cli_folders_job(env.state(), "/")["parent"], "");
  // A slash at the end adds no level, so the parent is the same as without it.
  EXPECT_EQ(cli_folders_job(env.state(), top.string() + "/")["parent"], env.root().string());
  // A folder that doesn't exist gives an empty list and its own path back, not an error.
  auto missing = cli_folders_job(env.state(), (top / "missing").string());
  EXPECT_EQ(missing["folders"], json::array());
  EXPECT_EQ(missing["path"], (top / "missing").string());
}

TEST(FolderPicker, StartingPlacesComeOnceEachInOrder) {
  ClaudeEnv env;
  test::PlainDir home, work;
  test::ScopedEnv plain_home("HOME", home.path().c_str());
  for (const char* d : {"Desktop", "Documents"}) fs::create_directories(home.path() / d);
  // Chats that work in Documents (listed already) and in another folder.
  const fs::path projects = home.path() / ".claude" / "projects";
  // Documents is both a standard place and the folder of a chat, so it would appear twice if the
  // list didn't drop repeats.
  for (const auto& [folder, id] : {std::pair{home.path() / "Documents", "s1"}, std::pair{work.path(), "s2"}}) {
    fs::create_directories(projects / test::PlainDir::project_name(folder));
    test::write_file(projects / test::PlainDir::project_name(folder) / (std::string(id) + ".jsonl"),
                     R"({"type":"user","message":{"content":"hello"}})" "\n");
  }
  auto reply = cli_folders_job(env.state(), "");
  EXPECT_EQ(reply["path"], "");
  EXPECT_EQ(reply["parent"], "");
  EXPECT_EQ(names(reply), json({"Home", "Desktop", "Documents", work.path().filename().string(), "/"}))
      << reply.dump();
  EXPECT_EQ(reply["folders"][0]["path"], home.path().string());
}

TEST(FolderPicker, WithoutAProfileTheChatFoldersComeFirst) {
  ClaudeEnv env;
  test::PlainDir work;
  const fs::path projects = env.root() / "local" / "Packages" / "Claude_x" / "LocalCache" / "Roaming" / ".claude" /
                            "projects" / test::PlainDir::project_name(work.path());
  fs::create_directories(projects);
  test::write_file(projects / "s.jsonl", R"({"type":"user","message":{"content":"hi"}})" "\n");
  // A null value takes HOME away, so Home, Desktop and Documents have nothing to stand on. The
  // chat is still found, through the transcripts under the local Packages folder.
  test::ScopedEnv no_home("HOME", nullptr);
  auto reply = cli_folders_job(env.state(), "");
  EXPECT_EQ(names(reply), json({work.path().filename().string(), "/"}));
}

TEST(FolderPicker, ChoosingAFolderSavesItTrimmed) {
  ClaudeEnv env;
  test::TempDir folder;
  test::write_file(folder / "file.txt", "x");
  ASSERT_TRUE(choose_cli_folder(env.state(), "  " + folder.path().string() + " "));
  EXPECT_EQ(settings_snapshot(env.state()).claude_cli_dir, folder.path().string());
  EXPECT_EQ(cli_folders_job(env.state(), "")["chosen"], folder.path().string());
  EXPECT_NE(test::read_file(env.state().settings_path).find(folder.path().string()), std::string::npos);
  EXPECT_EQ(log_ring_copy(env.state()).back().text, "The Claude CLI works in " + folder.path().string() + " now");

  const std::string file = (folder.path() / "file.txt").string();
  // A file is refused, and the check after it shows that the earlier choice stays in place.
  EXPECT_EQ(choose_cli_folder(env.state(), file).error().text, file + " isn't a folder on this PC.");
  EXPECT_EQ(settings_snapshot(env.state()).claude_cli_dir, folder.path().string());

  // Nothing but spaces trims to an empty path, which clears the choice instead of failing as a
  // missing folder.
  ASSERT_TRUE(choose_cli_folder(env.state(), "   "));
  EXPECT_EQ(settings_snapshot(env.state()).claude_cli_dir, "");
  EXPECT_EQ(log_ring_copy(env.state()).back().text, "The Claude CLI has no folder now");
}

}  // namespace
}  // namespace tovan
