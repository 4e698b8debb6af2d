#pragma once
// What the phone's file browser needs of the system: folder listings without
// following links, new files placed without overwriting, pieces written at
// their offsets, the freedesktop Trash, the user's folders and mounted
// volumes, and this PC's IPv4 addresses.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tovan::platform {

struct FolderItem {
  std::string name;  // as the listing gives it (bytes)
  bool dir = false;   // a folder itself; a link to one is not
  bool file = false;  // a regular file itself; a link to one is not
  uint64_t size = 0;
  int64_t modified_ns = 0;
};

// The folder's entries, each looked at without following links; entries that
// vanish meanwhile are left out. A link at the end of the path is no folder
// (ENOTDIR).
FileResult<std::vector<FolderItem>> list_folder(const std::filesystem::path& folder);

// A new file written in pieces as a hidden temporary file in its folder, then
// placed under the first free name without replacing anything. Dropped
// without place(), it leaves nothing behind.
class NewFile {
 public:
  static FileResult<NewFile> start(const std::filesystem::path& folder, unsigned mode);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  FileResult<void> write(std::string_view bytes);
  // Flushes the file to disk, then gives it the name name_for(1), else
  // name_for(2) when that is taken, and so on: the name it got.
  FileResult<std::string> place(const std::function<std::string(uint64_t n)>& name_for);

 private:
  NewFile(int fd, std::filesystem::path folder, std::filesystem::path temp);
  void abandon() noexcept;
  int fd_ = -1;
  std::filesystem::path folder_;
  std::filesystem::path temp_;
};

// Renames within a folder, failing with EEXIST when the new name is taken.
FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes the bytes at the offset of the file, creating it (never following a
// link at its name); the file's size after the write.
FileResult<uint64_t> write_file_at(const std::filesystem::path& path, uint64_t offset, std::string_view bytes,
                                   unsigned mode = 0600);
// Flushes a file's content to disk.
FileResult<void> flush_file(const std::filesystem::path& path);
// The bytes free to this user on the volume holding the path.
FileResult<uint64_t> free_space(const std::filesystem::path& path);

// Moves a file or folder (a link as itself) to the user's freedesktop Trash:
// the home trash on the same volume, else the volume's own trash folder. An
// item that can't be moved without copying stays where it is.
FileResult<void> move_to_trash(const std::filesystem::path& path);

// The user's own folders from user-dirs.dirs (XDG_DESKTOP_DIR and the like),
// keyed by the variable's name without "XDG_" and "_DIR"; $HOME is the profile.
std::vector<std::pair<std::string, std::filesystem::path>> user_dirs(const std::filesystem::path& profile);
// Mount points under /media/<user>/ and /run/media/<user>/, in mount order.
std::vector<std::filesystem::path> removable_mounts();
// The same from the text of a mountinfo file.
std::vector<std::filesystem::path> removable_mounts_in(std::string_view mountinfo, std::string_view user);

// The IPv4 addresses of the network interfaces, in the system's order; an
// address on two interfaces comes twice. Nothing when they can't be listed.
std::vector<std::string> ipv4_address_texts();

#ifdef TOVAN_TEST_HOOKS
// Replaces what the system would say, until reset with nothing.
void set_ipv4_addresses_for_tests(std::optional<std::vector<std::string>> addresses);
void set_mountinfo_for_tests(std::optional<std::string> text);
#endif

}  // namespace tovan::platform
