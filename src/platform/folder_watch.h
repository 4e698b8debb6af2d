#pragma once
// Change notices for a set of folders: whether anything in them was added,
// removed, renamed, written or touched since the last look. Lists that keep
// an index of many files ask this first and walk the files only when it says
// something changed.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tovan::platform {

struct FolderChanges {
  bool any = false;        // something changed, or it cannot be told
  // All of it was about the files named below (written, touched, made,
  // removed or renamed), none about folders.
  bool only_files = true;
  std::vector<std::filesystem::path> files;
};

class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  // Closing a watch of folders waits for the kernel to let them go (tens of
  // milliseconds on a busy machine): an owner in a hurry moves the old one
  // to where it may wait, and starts a new one.
  FolderWatch(FolderWatch&& other) noexcept;
  FolderWatch& operator=(FolderWatch&& other) noexcept;

  // Watches the folder's own entries (not its subfolders') from now on. A
  // folder that cannot be watched makes every later look say "changed".
  void add(const std::filesystem::path& folder);
  // Watches the folder as add does, and tells whether its notices are told
  // under this path from now on. A folder that cannot be watched (gone, or
  // the system's limit of watches reached) is left out, false, while the
  // others stay watched. When the path names another folder than the one
  // watched under it before, or the folder was watched under another path
  // (it or a folder above it was renamed), the next look says changed and
  // not only files: what was known under either path may be of the other.
  bool watch(const std::filesystem::path& folder);
  // What the notices since the last call tell, the notices used up; all
  // changed and not only files when the watch is not whole.
  FolderChanges changes();
  bool changed() { return changes().any; }
  // For changes no notice covers (a linked file whose target lies
  // elsewhere): every later look says "changed".
  void give_up() { failed_ = true; }
  // Forgets every folder; the next look says "changed".
  void clear();

 private:
  int fd_ = -1;
  bool failed_ = false;
  bool moved_ = false;  // a folder found under another path than before
  std::map<std::string, int> watches_;
  std::map<int, std::filesystem::path> folders_;  // by watch
};

}  // namespace tovan::platform
