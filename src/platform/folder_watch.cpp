#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tovan::platform {

namespace {

// Everything that can change what a listing of the folder shows or what its
// files hold.
constexpr uint32_t k_notices = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

FolderWatch::FolderWatch() { fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

FolderWatch::FolderWatch(FolderWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      failed_(other.failed_),
      moved_(other.moved_),
      watches_(std::move(other.watches_)),
      folders_(std::move(other.folders_)) {
  other.watches_.clear();
  other.folders_.clear();
}

FolderWatch& FolderWatch::operator=(FolderWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    failed_ = other.failed_;
    moved_ = other.moved_;
    watches_ = std::move(other.watches_);
    folders_ = std::move(other.folders_);
    other.watches_.clear();
    other.folders_.clear();
  }
  return *this;
}

void FolderWatch::add(const std::filesystem::path& folder) {
  if (fd_ < 0) failed_ = true;
  if (fd_ < 0 || watches_.contains(folder.native())) return;
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), k_notices);
  if (wd < 0) {
    failed_ = true;
    return;
  }
  watches_.emplace(folder.native(), wd);
  folders_[wd] = folder;
}

bool FolderWatch::watch(const std::filesystem::path& folder) {
  if (fd_ < 0) return false;
  // Asked again each time: the system gives the watch of the folder now at
  // the path, the same one for a folder already watched under any path.
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), k_notices);
  if (wd < 0) return false;
  const auto by_path = watches_.find(folder.native());
  const auto by_watch = folders_.find(wd);
  const bool known_here = by_path != watches_.end() && by_path->second == wd;
  const bool known_as_this = by_watch != folders_.end() && by_watch->second == folder;
  if (known_here && known_as_this) return true;
  if (by_path != watches_.end() || by_watch != folders_.end()) moved_ = true;
  if (by_path != watches_.end() && by_path->second != wd) {
    // The folder once at this path is elsewhere now: let go.
    ::inotify_rm_watch(fd_, by_path->second);
    folders_.erase(by_path->second);
  }
  if (by_watch != folders_.end() && by_watch->second != folder) watches_.erase(by_watch->second.native());
  watches_[folder.native()] = wd;
  folders_[wd] = folder;
  return true;
}

FolderChanges FolderWatch::changes() {
  FolderChanges out;
  if (fd_ < 0) return {true, false, {}};
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more waiting
    out.any = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const auto folder = folders_.find(event->wd);
      const bool about_a_file =
          event->len > 0 && !(event->mask & (IN_ISDIR | IN_Q_OVERFLOW)) && folder != folders_.end();
      if (about_a_file) {
        out.files.push_back(folder->second / std::string(event->name));
        continue;
      }
      out.only_files = false;
      // A folder removed or moved away is no longer watched: forgotten, so
      // the next add watches whatever stands at its path then.
      if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) && folder != folders_.end()) {
        watches_.erase(folder->second.native());
        folders_.erase(folder);
        if (!(event->mask & IN_IGNORED)) ::inotify_rm_watch(fd_, event->wd);
      }
    }
  }
  if (failed_ || watches_.empty() || std::exchange(moved_, false)) return {true, false, {}};
  std::sort(out.files.begin(), out.files.end());
  out.files.erase(std::unique(out.files.begin(), out.files.end()), out.files.end());
  return out;
}

void FolderWatch::clear() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watches_.clear();
  folders_.clear();
  failed_ = false;
  moved_ = false;
}

}  // namespace tovan::platform
