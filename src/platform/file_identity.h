#pragma once
// A file's identity as a cache kept across runs needs it, and a file kept
// open for appending. Apart from files.h, which nearly everything includes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tovan::platform {

// What stat tells of a file, with the file system it is on and the time of
// its last change (of its contents or its entry, which no program can set back).
struct FileStat {
  FileInfo info;
  uint64_t device = 0;
  int64_t changed_ns = 0;  // since the Unix epoch
  uint64_t links = 0;      // names the file has (hard links)
};
// What the path names (what a link points to, unless follow_links is off).
FileResult<FileStat> file_stat(const std::filesystem::path& path, bool follow_links = true);
// The same for many names in one folder, in the order given (nothing for a
// name that can't be read): the folder is opened once and each name looked up
// from it, instead of walking the folder's whole path again for every file.
std::vector<std::optional<FileStat>> file_stats_in(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& names);
// The names of a folder's entries (not "." and ".."), in the order the system
// lists them, without a path built for each (a large folder's listing spent
// most of its time making paths); empty when the folder can't be read.
struct FolderName {
  std::string name;
  bool is_link = false;
};
std::vector<FolderName> folder_names(const std::filesystem::path& folder);
// One entry of a folder with what stat tells of what it names (nothing when
// that can't be had: a link to nothing, a file removed meanwhile).
struct FolderEntryStat {
  std::string name;
  bool is_link = false;
  std::optional<FileStat> stat;
};
// folder_names and file_stats_in in one: the entries `wanted` keeps, in the
// order the system lists them, each with its stat. A large folder's stats
// start while it is still being listed, shared out over a few threads (the
// first listing of ten thousand chats after a start waited for the whole
// listing before its first stat).
std::vector<FolderEntryStat> folder_entry_stats(const std::filesystem::path& folder,
                                                const std::function<bool(std::string_view)>& wanted);

// A file kept open for adding to its end (a log): opening it per write costs
// an open, a stat and a close each time. Whoever moves it aside or removes it
// leaves this one writing to the old file, so the owner asks named_size()
// before a burst and opens the name again when it no longer leads here.
class AppendingFile {
 public:
  // Opens (or creates, with the mode) the file.
  static FileResult<AppendingFile> open(const std::filesystem::path& path, unsigned mode = 0600);
  AppendingFile() = default;
  AppendingFile(AppendingFile&& other) noexcept;
  AppendingFile& operator=(AppendingFile&& other) noexcept;
  AppendingFile(const AppendingFile&) = delete;
  AppendingFile& operator=(const AppendingFile&) = delete;
  ~AppendingFile();

  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  // The file's size now while its path still names this open file (one stat);
  // nothing once it was moved aside, removed or replaced, or when closed.
  std::optional<uint64_t> named_size() const;
  FileResult<void> append(std::string_view bytes);

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

}  // namespace tovan::platform
