/*
 * Reads file metadata from the system, one name at a time or for a whole folder, and keeps an
 * append-only descriptor tied to the file it opened. The folder functions look names up relative
 * to one open descriptor and share large folders out over threads, yet return results in listing
 * or request order. Worker threads must be joined before that descriptor is closed or their
 * results are read. The appending side records device and inode at opening, so a later stat of the
 * path can tell whether it still leads to the same file.
 */
#include "platform/file_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <utility>

#include "platform/file_calls.h"

namespace tovan::platform {

namespace fs = std::filesystem;
using file_calls::failure;
using file_calls::open_retrying;

namespace {

FileStat stat_of(const struct stat& st) {
  const auto kind = S_ISREG(st.st_mode)   ? FileKind::file
                    : S_ISDIR(st.st_mode) ? FileKind::folder
                    : S_ISLNK(st.st_mode) ? FileKind::link
                                          : FileKind::other;
  FileStat out;
  // Times become one count of nanoseconds: 2 s and 5 ns give 2,000,000,005. The mask drops the
  // file type bits from the mode and keeps the permission, set-id and sticky bits.
  out.info = FileInfo{kind, static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      static_cast<unsigned>(st.st_mode & 07777), static_cast<uint64_t>(st.st_ino)};
  out.device = static_cast<uint64_t>(st.st_dev);
  out.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  out.links = static_cast<uint64_t>(st.st_nlink);
  return out;
}

// The folder opened for listing; null when it can't be read.
DIR* open_listing(const fs::path& folder) {
  // An empty path means the current folder here, because open() rejects an empty string.
  const int fd = open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; on failure it
  // is still ours to close.
  if (!dir) ::close(fd);
  return dir;
}

// Whether a listed entry is a link (asked of the file system where the
// listing doesn't say); nothing when the entry is gone meanwhile.
std::optional<bool> entry_is_link(int dir_fd, const dirent& d) {
  // Most listings carry the type, which saves a stat per entry; some file systems report
  // DT_UNKNOWN.
  if (d.d_type != DT_UNKNOWN) return d.d_type == DT_LNK;
  struct stat st {};
  if (::fstatat(dir_fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return S_ISLNK(st.st_mode);
}

}  // namespace

FileResult<FileStat> file_stat(const fs::path& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::unexpected(failure(errno, "read", path));
  return stat_of(st);
}

std::vector<FolderName> folder_names(const fs::path& folder) {
  std::vector<FolderName> out;
  DIR* dir = open_listing(folder);
  if (!dir) return out;
  const int fd = ::dirfd(dir);
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    const auto link = entry_is_link(fd, *d);
    if (!link) continue;
    out.push_back({std::string(name), *link});
  }
  ::closedir(dir);
  return out;
}

// The calling thread lists and fills batches while helpers stat the ones already handed over.
// After the listing it works through the remaining batches too, so the result is complete even
// with no helper at all.
std::vector<FolderEntryStat> folder_entry_stats(const fs::path& folder,
                                                const std::function<bool(std::string_view)>& wanted) {
  std::vector<FolderEntryStat> out;
  DIR* dir = open_listing(folder);
  if (!dir) return out;
  // The listing reads through the descriptor's position; the stats look
  // names up from it and never move it, so both share it.
  const int fd = ::dirfd(dir);
  // Names are handed out for their stats in batches as they are listed.
  constexpr size_t k_batch = 1024;
  constexpr size_t k_most_helpers = 3;
  using Batch = std::vector<FolderEntryStat>;
  // The mutex guards these fields while helpers run. Batches sit behind pointers so that a
  // worker's batch stays put when the vector grows.
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<std::unique_ptr<Batch>> batches;  // in the listing's order
    size_t taken = 0;
    bool listed = false;
  } shared;
  const auto stat_all = [fd](Batch& batch) {
    for (auto& entry : batch) {
      struct stat st {};
      // Flag 0 follows links, so a link to nothing keeps its entry with an empty stat.
      if (::fstatat(fd, entry.name.c_str(), &st, 0) == 0) entry.stat = stat_of(st);
    }
  };
  // Stats batches until the listing is done and none is left.
  const auto work = [&shared, &stat_all] {
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(shared.mutex);
        shared.ready.wait(lock, [&] { return shared.taken < shared.batches.size() || shared.listed; });
        // The wait ends with nothing left to take only once the listing is over, so this is the
        // workers' exit.
        if (shared.taken == shared.batches.size()) return;
        batch = shared.batches[shared.taken++].get();
      }
      // Runs without the lock: raising `taken` has already made this batch the worker's own.
      stat_all(*batch);
    }
  };
  const auto hand_over = [&shared](std::unique_ptr<Batch> batch, bool last) {
    {
      std::lock_guard lock(shared.mutex);
      shared.batches.push_back(std::move(batch));
      shared.listed = last;
    }
    if (last)
      shared.ready.notify_all();
    else
      shared.ready.notify_one();
  };
  // The calling thread counts as one: 8 cores give 3 helpers, 2 give 1. An unknown core count is
  // reported as 0 and treated as 1, giving none.
  const size_t most_helpers = std::min<size_t>(k_most_helpers, std::max(1u, std::thread::hardware_concurrency()) - 1);
  std::vector<std::jthread> helpers;
  // However the listing ends, the helpers are told so before they are joined.
  struct EndListing {
    // Declared after `helpers`, so it is destroyed first even when an exception leaves the block;
    // otherwise joining would wait forever on workers still waiting for batches.
    Shared& shared;
    ~EndListing() {
      {
        std::lock_guard lock(shared.mutex);
        shared.listed = true;
      }
      shared.ready.notify_all();
    }
  };
  {
    EndListing end{shared};
    auto batch = std::make_unique<Batch>();
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      // The filter runs on the calling thread only, and before any stat, so unwanted names cost no
      // system call.
      if (name == "." || name == ".." || !wanted(name)) continue;
      const auto link = entry_is_link(fd, *d);
      if (!link) continue;
      batch->push_back({std::string(name), *link, std::nullopt});
      // With 2,500 kept entries, two batches of 1,024 go out here and the last 452 after the loop.
      // A folder with fewer than 1,024 never starts a thread.
      if (batch->size() < k_batch) continue;
      hand_over(std::move(batch), false);
      batch = std::make_unique<Batch>();
      if (helpers.size() < most_helpers) {
        try {
          helpers.emplace_back(work);
        } catch (const std::system_error&) {  // no thread to be had: this one stats them after the listing
        }
      }
    }
    hand_over(std::move(batch), true);
    work();
    // Joins the helpers, which may still be filling their last batches. Only then may the
    // descriptor be closed and the batches be read without the lock.
    helpers.clear();
  }
  ::closedir(dir);
  size_t count = 0;
  for (const auto& batch : shared.batches) count += batch->size();
  out.reserve(count);
  for (auto& batch : shared.batches) std::move(batch->begin(), batch->end(), std::back_inserter(out));
  return out;
}

std::vector<std::optional<FileStat>> file_stats_in(const fs::path& folder, const std::vector<std::string>& names) {
  std::vector<std::optional<FileStat>> out(names.size());
  const int dir = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  const auto stat_range = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      struct stat st {};
      // Opening a folder for listing needs read permission, while a stat by full path needs only
      // search permission, so names can still be found when the open failed.
      const bool found = dir >= 0 ? ::fstatat(dir, names[i].c_str(), &st, 0) == 0
                                  : ::stat((folder / names[i]).c_str(), &st) == 0;
      if (found) out[i] = stat_of(st);
    }
  };
  // Each stat is a system call that waits on nothing but the kernel: a large
  // folder's share out over a few threads (the first listing after a start
  // of ten thousand chats spent most of its time here).
  constexpr size_t k_names_per_thread = 2048;
  constexpr size_t k_most_threads = 4;
  // 5,000 names give 2 threads and 10,000 give 4, cores permitting; below 4,096 the calling thread
  // does it alone.
  const size_t threads = std::clamp<size_t>(names.size() / k_names_per_thread, 1,
                                            std::min<size_t>(k_most_threads, std::max(1u, std::thread::hardware_concurrency())));
  // Rounded up so no name is left over: 8,193 names on 4 threads make chunks of 2,049, the last
  // one holding 2,046.
  const size_t chunk = (names.size() + threads - 1) / threads;
  {
    std::vector<std::jthread> helpers;
    for (size_t k = 1; k < threads; ++k) {
      const size_t from = std::min(names.size(), k * chunk), to = std::min(names.size(), (k + 1) * chunk);
      try {
        helpers.emplace_back(stat_range, from, to);
      } catch (const std::system_error&) {  // no thread to be had: this one does it
        stat_range(from, to);
      }
    }
    // The calling thread takes the first chunk. Ranges don't overlap and `out` is never resized,
    // so no lock is needed; the end of this block joins the helpers before the folder is closed.
    stat_range(0, std::min(names.size(), chunk));
  }
  if (dir >= 0) ::close(dir);
  return out;
}

FileResult<AppendingFile> AppendingFile::open(const fs::path& path, unsigned mode) {
  // The mode matters only when the file is created, and the process's umask still applies to it.
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode & 07777);
  if (fd < 0) return std::unexpected(failure(errno, "write to", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(failure(err, "write to", path));
  }
  AppendingFile file;
  file.fd_ = fd;
  file.path_ = path;
  file.device_ = static_cast<uint64_t>(st.st_dev);
  file.inode_ = static_cast<uint64_t>(st.st_ino);
  return file;
}

// The source is left with -1, so its destructor doesn't close the descriptor that now belongs
// here.
AppendingFile::AppendingFile(AppendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_) {}

AppendingFile& AppendingFile::operator=(AppendingFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

AppendingFile::~AppendingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint64_t> AppendingFile::named_size() const {
  if (fd_ < 0) return std::nullopt;
  struct stat st {};
  // An inode number is unique only within its file system, so both numbers must match.
  if (::stat(path_.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != device_ ||
      static_cast<uint64_t>(st.st_ino) != inode_)
    return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// O_APPEND puts each write at the file's current end. After a failure, part of the bytes may
// already be in the file; empty input succeeds without a write.
FileResult<void> AppendingFile::append(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(failure(EBADF, "write to", path_));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would repeat forever, so it is reported as EIO.
    if (n <= 0) return std::unexpected(failure(n < 0 ? errno : EIO, "write to", path_));
    // A write may take only part: if 60 of 100 bytes went out, the next round sends the other 40.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tovan::platform
