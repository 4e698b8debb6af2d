#pragma once
// The lists' indexes kept on disk between runs, so that the first list after a
// start reads only the files that changed while the program was away. One
// SQLite file in the data folder holds every list's rows: per file its
// identity (device, inode, size, change time) and what the list took from it.
//
// It is never the record: a row counts only while the file's identity still
// matches it, a cache missing, damaged or of another version is started
// afresh, and a crash while it is written (SQLite's journal rolls the write
// back) costs at most a re-read.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_identity.h"

namespace tovan {

inline constexpr std::string_view k_list_cache_name = "list-index.cache";

// What tells a file's contents apart without reading them: a file saved by
// renaming a new one into place has a new inode, one written in place a new
// change time (which no program can set back).
struct CachedFileKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t changed_ns = 0;
  bool operator==(const CachedFileKey&) const = default;
};
CachedFileKey cached_file_key(const platform::FileStat& stat);

struct CachedListItem {
  CachedFileKey key;
  std::optional<std::string> value;  // none: the file is not one the list shows
  int64_t order = 0;                 // what the list sorts by
};

// The rows of one list ("chats", "transcripts") of one folder, by file path.
// Empty when there is no cache, or it is damaged or of another version (then
// it is removed, to be written afresh).
std::unordered_map<std::string, CachedListItem> load_list_cache(const std::filesystem::path& cache_file,
                                                                std::string_view list,
                                                                const std::filesystem::path& folder);

// The rows of a list of the files directly in `folder`, each handed to `take`
// (its path, which starts with folder_prefix(folder), and what it holds) as
// it is read, so that the caller builds its own index beside its listing
// instead of a map of rows to be looked up and freed. The paths of rows of
// any other place (which such a list never matches) are returned, to be
// dropped. Nothing when the cache is missing, damaged or of another version:
// whatever was handed over must then be thrown away.
std::optional<std::vector<std::string>> read_folder_list_cache(
    const std::filesystem::path& cache_file, std::string_view list, const std::filesystem::path& folder,
    const std::function<void(std::string_view path, CachedListItem&& item)>& take);
// The folder as the start of its files' paths in the cache ("<folder>/").
std::string folder_prefix(const std::filesystem::path& folder);

struct ListCacheChange {
  std::vector<std::pair<std::string, CachedListItem>> changed;  // by path
  std::vector<std::string> gone;                                // paths
  bool whole = false;  // the changed rows are the whole list: older rows of it go
  bool empty() const { return changed.empty() && gone.empty() && !whole; }
};

// Writes the change in one transaction; a cache that cannot be written is
// started afresh once, then given up on (the lists work without it).
void update_list_cache(const std::filesystem::path& cache_file, std::string_view list,
                       const std::filesystem::path& folder, const ListCacheChange& change);

// The same later, on the blocking pool, in the order asked, once
// k_list_cache_write_delay has passed: a list's reply neither waits for the
// disk nor shares the processor with the writes. A crash before then costs
// the cache those rows only: the next list reads those files again.
inline constexpr std::chrono::milliseconds k_list_cache_write_delay{1'000};
void update_list_cache_later(std::filesystem::path cache_file, std::string list, std::filesystem::path folder,
                             ListCacheChange change);
// Writes what is waiting at once and returns when the writes asked for so far
// are done (tests, and the end of the program).
void wait_for_list_cache_writes();

}  // namespace tovan
