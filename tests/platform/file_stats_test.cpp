#include "platform/file_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Many names at once give what file_stat gives one by one, in the order
// asked, with nothing for a name that isn't there; enough names that the
// work is shared out, and a folder reached through a link.
TEST(FileStatsIn, SameAsOneByOneInTheOrderAsked) {
  TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir.path() / "linked");
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "chat-" + std::to_string(i) + ".json";
    if (i % 1000 != 7) std::ofstream(real / name) << std::string(static_cast<size_t>(i % 13), 'x');
    names.push_back(name);
  }
  fs::create_symlink(real / "chat-1.json", real / "link.json");
  names.push_back("link.json");
  for (const fs::path& folder : {real, dir.path() / "linked", dir.path() / "missing"}) {
    SCOPED_TRACE(folder.string());
    const auto stats = file_stats_in(folder, names);
    ASSERT_EQ(stats.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const auto one = file_stat(folder / names[i]);
      ASSERT_EQ(stats[i].has_value(), one.has_value()) << names[i];
      if (!one) continue;
      EXPECT_EQ(stats[i]->info.size, one->info.size) << names[i];
      EXPECT_EQ(stats[i]->info.file_id, one->info.file_id) << names[i];
      EXPECT_EQ(stats[i]->device, one->device) << names[i];
      EXPECT_EQ(stats[i]->changed_ns, one->changed_ns) << names[i];
    }
  }
  EXPECT_FALSE(file_stats_in(real, {"chat-7.json"})[0].has_value());
  EXPECT_EQ(file_stats_in(real, {"link.json"})[0]->info.file_id, file_stat(real / "chat-1.json")->info.file_id);
}

// Every entry but "." and "..", each once, links marked as links (what they
// point to, a folder or nothing, does not matter); a folder that can't be
// read gives nothing.
TEST(FolderNames, EveryEntryOnceWithItsLinksMarked) {
  TempDir dir;
  const fs::path folder = dir.path() / "chats";
  fs::create_directories(folder / "sub.json");
  const std::map<std::string, bool> expected{
      {"a.json", false},        {"b.json.tmp", false},   {".json", false},
      {"\xc3\xa9t\xc3\xa9.json", false}, {"sub.json", false},     {"to-a.json", true},
      {"to-nothing.json", true}, {"to-folder", true},
  };
  for (const auto& [name, link] : expected)
    if (!link && name != "sub.json") std::ofstream(folder / name) << "{}";
  fs::create_symlink(folder / "a.json", folder / "to-a.json");
  fs::create_symlink(folder / "gone.json", folder / "to-nothing.json");
  fs::create_directory_symlink(dir.path(), folder / "to-folder");

  std::map<std::string, bool> got;
  for (const auto& entry : folder_names(folder)) EXPECT_TRUE(got.emplace(entry.name, entry.is_link).second) << entry.name;
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(folder_names(dir.path() / "missing").empty());
  EXPECT_TRUE(folder_names(folder / "a.json").empty());
}

// The entries the filter keeps, in the listing's order, each with what
// file_stats_in gives for it: enough of them that stats run beside the
// listing, with links (to a file, to nothing) and a folder among them.
TEST(FolderEntryStats, TheListingWithItsStats) {
  TempDir dir;
  const fs::path folder = dir.path() / "chats";
  fs::create_directories(folder / "sub.json");
  for (int i = 0; i < 5000; ++i)
    std::ofstream(folder / ("chat-" + std::to_string(i) + ".json")) << std::string(static_cast<size_t>(i % 13), 'x');
  std::ofstream(folder / "chat-1.json.tmp") << "{}";
  fs::create_symlink(folder / "chat-1.json", folder / "to-one.json");
  fs::create_symlink(folder / "gone.json", folder / "to-nothing.json");
  const auto wanted = [](std::string_view name) { return name.ends_with(".json"); };

  std::vector<FolderName> listed;
  std::vector<std::string> names;
  for (auto& entry : folder_names(folder)) {
    if (!wanted(entry.name)) continue;
    names.push_back(entry.name);
    listed.push_back(std::move(entry));
  }
  const auto stats = file_stats_in(folder, names);
  const auto got = folder_entry_stats(folder, wanted);
  ASSERT_EQ(got.size(), names.size());
  std::map<std::string, const FolderEntryStat*> by_name;
  for (size_t i = 0; i < got.size(); ++i) {
    by_name[got[i].name] = &got[i];
    ASSERT_EQ(got[i].name, names[i]);
    EXPECT_EQ(got[i].is_link, listed[i].is_link) << names[i];
    ASSERT_EQ(got[i].stat.has_value(), stats[i].has_value()) << names[i];
    if (!stats[i]) continue;
    EXPECT_EQ(got[i].stat->info.size, stats[i]->info.size) << names[i];
    EXPECT_EQ(got[i].stat->info.file_id, stats[i]->info.file_id) << names[i];
    EXPECT_EQ(got[i].stat->device, stats[i]->device) << names[i];
    EXPECT_EQ(got[i].stat->changed_ns, stats[i]->changed_ns) << names[i];
  }
  EXPECT_EQ(by_name.size(), 5003u);
  EXPECT_EQ(by_name.count("chat-1.json.tmp"), 0u);
  EXPECT_EQ(by_name.at("sub.json")->stat->info.kind, FileKind::folder);
  EXPECT_EQ(by_name.at("to-one.json")->stat->info.file_id, by_name.at("chat-1.json")->stat->info.file_id);
  EXPECT_TRUE(by_name.at("to-nothing.json")->is_link);
  EXPECT_FALSE(by_name.at("to-nothing.json")->stat.has_value());
  EXPECT_TRUE(folder_entry_stats(dir.path() / "missing", wanted).empty());
}

}  // namespace
}  // namespace tovan::platform
