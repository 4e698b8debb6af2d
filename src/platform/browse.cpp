/*
 * Wraps Linux file, mount and network calls so that failures come back as values, mostly a
 * FileResult built from the errno, the action and the path. New data takes one of two routes:
 * NewFile fills a hidden temporary file and renames it into place, while write_file_at() puts
 * pieces straight at their offsets and leaves flushing to flush_file(). Trashing looks for a trash
 * folder on the item's own volume, writes the info file first and then renames the item in, so no
 * content is copied. The mount and address queries look first at two overrides that share one
 * mutex.
 */
#include "platform/browse.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/file_calls.h"
#include "platform/system.h"

namespace tovan::platform {

namespace fs = std::filesystem;

namespace {

using file_calls::failure;
using file_calls::open_retrying;

// Repeats pwrite() because one call may take fewer bytes than asked: of 10 bytes for offset 100
// with 4 accepted, the next call writes 6 at offset 104. A return of zero would keep the loop
// spinning, so it counts as an I/O error. Empty input succeeds without a call.
std::expected<void, int> pwrite_full(int fd, uint64_t offset, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<size_t>(n);
  }
  return {};
}

// A new name is stored in the folder, not in the file, so the file's own fsync() does not make it
// last through a power cut. Errors are dropped: by then the file already has its final name.
void flush_folder(const fs::path& folder) {
  const int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// renameat2 with RENAME_NOREPLACE; link() and unlink() where the file system
// refuses the flag (both keep an existing name intact).
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // link() fails with EEXIST on a taken name, which keeps the same promise as the flag. For a
  // moment the file has both names. Folders can't be hard linked, so for them this way ends in an
  // error.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::mutex g_hooks_mutex;
std::optional<std::vector<std::string>> g_addresses;
std::optional<std::string> g_mountinfo;

std::string user_name() {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return env("USER").value_or("");
}

// "\040" and the like, as mountinfo writes blanks and backslashes.
std::string decode_octal(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // All three digits must lie within the text. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank,
    // and "\134" gives 64 + 24 + 4 = 92, a backslash. A shorter run, such as "\04" at the end, is
    // copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && digit(text[i + 1]) &&
        digit(text[i + 2]) && digit(text[i + 3])) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

// ---- trash ----

std::string percent_encode_path(std::string_view path) {
  std::string out;
  // The bytes are taken as unsigned because isalnum() is undefined for negative values. A blank
  // becomes %20 and the UTF-8 bytes C3 A9 become %C3%A9, while slashes stay so that the path keeps
  // its parts.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

std::optional<dev_t> device_of(const fs::path& path, bool follow) {
  struct stat st{};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return st.st_dev;
}

// The folder where the volume holding path is mounted: the highest folder
// above it on the same device.
fs::path volume_top(const fs::path& path, dev_t device) {
  fs::path top = path.parent_path();
  // Climbs while the parent is still on the same device. For /mnt/usb/a/b.txt it starts at
  // /mnt/usb/a, moves up to /mnt/usb, then finds /mnt on another device and stops with /mnt/usb.
  while (top.has_relative_path()) {
    const fs::path up = top.parent_path();
    const auto dev = device_of(up, true);
    if (!dev || *dev != device) break;
    top = up;
  }
  if (!top.has_relative_path()) {
    const auto dev = device_of(top, true);
    if (!dev || *dev != device) return path.parent_path();
  }
  return top;
}

// A folder of ours for the trash: created 0700 when missing; a link or
// another user's folder is refused.
bool own_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

bool make_trash(const fs::path& trash) {
  return own_folder(trash) && own_folder(trash / "files") && own_folder(trash / "info");
}

fs::path home_trash() {
  if (auto data = env("XDG_DATA_HOME"); data && !data->empty() && fs::path(*data).is_absolute())
    return fs::path(*data) / "Trash";
  return fs::path(env("HOME").value_or("/")) / ".local" / "share" / "Trash";
}

// Creates the item's info file under a name no other item has: the name
// itself, else "name.2", "name.3", ...
std::expected<std::string, int> claim_info(const fs::path& trash, const std::string& name, std::string_view info) {
  for (uint64_t n = 1;; ++n) {
    const std::string entry = n == 1 ? name : fmt::format("{}.{}", name, n);
    const fs::path file = trash / "info" / (entry + ".trashinfo");
    // O_EXCL makes creating the file the claim itself: of two programs trashing items of the same
    // name, one gets it and the other sees EEXIST and tries the next number. A separate test
    // beforehand would leave a gap between the two steps.
    const int fd = open_retrying(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected(errno);
    const auto wrote = pwrite_full(fd, 0, info);
    const int err = wrote ? (::fsync(fd) == 0 ? 0 : errno) : wrote.error();
    ::close(fd);
    if (err != 0) {
      ::unlink(file.c_str());
      return std::unexpected(err);
    }
    return entry;
  }
}

// The info file comes first, because claiming it settles the name the item then takes under
// files/: a second a.txt becomes a.txt.2, described by a.txt.2.trashinfo. shown_path is what gets
// recorded: the path as given for the home trash, one relative to the volume's top for the others.
// If the rename fails, the claim is taken back.
FileResult<void> trash_into(const fs::path& trash, const fs::path& item, const std::string& shown_path) {
  const std::string name = item.filename().string();
  const std::string info =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", percent_encode_path(shown_path), deletion_date());
  auto entry = claim_info(trash, name, info);
  if (!entry) return std::unexpected(failure(entry.error(), "move to the trash", item));
  if (::rename(item.c_str(), (trash / "files" / *entry).c_str()) != 0) {
    const int err = errno;
    ::unlink((trash / "info" / (*entry + ".trashinfo")).c_str());
    return std::unexpected(failure(err, "move to the trash", item));
  }
  return {};
}

}  // namespace

// ---- listing ----

FileResult<std::vector<FolderItem>> list_folder(const fs::path& folder) {
  // A link at the end of the path is listed as a file, so it is not opened
  // as the folder it points to either.
  const int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(failure(errno == ELOOP ? ENOTDIR : errno, "open", folder));
  // On success the stream owns fd, so closedir() closes it and a close() of our own would be a
  // second one. Until then fd also serves fstatat(), which finds the names in the opened folder
  // even if its path changes meanwhile.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(failure(err, "open", folder));
  }
  std::vector<FolderItem> items;
  items.reserve(64);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FolderItem item;
    item.name = std::string(name);
    item.dir = S_ISDIR(st.st_mode);
    item.file = S_ISREG(st.st_mode);
    item.size = item.dir ? 0 : static_cast<uint64_t>(st.st_size);
    item.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    items.push_back(std::move(item));
  }
  ::closedir(dir);
  return items;
}

// ---- new files ----

NewFile::NewFile(int fd, fs::path folder, fs::path temp) : fd_(fd), folder_(std::move(folder)), temp_(std::move(temp)) {}
// fd_ stands for ownership: with -1 the other object has nothing left to close or unlink, so the
// temporary file is removed by one object at most.
NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)), temp_(std::move(other.temp_)) {}
NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    abandon();
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
    temp_ = std::move(other.temp_);
  }
  return *this;
}
NewFile::~NewFile() { abandon(); }

void NewFile::abandon() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
}

FileResult<NewFile> NewFile::start(const fs::path& folder, unsigned mode) {
  // The temporary file lies in the target folder so that place() can rename it within one file
  // system. mkostemp() writes the random letters into pattern, which then holds the real path, and
  // creates the file as 0600; fchmod() sets the wanted mode without the umask taking part.
  std::string pattern = (folder / ".tovan-incoming-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(errno, "save into", folder));
  ::fchmod(fd, mode & 07777);
  return NewFile(fd, folder, fs::path(pattern));
}

FileResult<void> NewFile::write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(failure(n < 0 ? errno : EIO, "save", temp_));
    done += static_cast<size_t>(n);
  }
  return {};
}

FileResult<std::string> NewFile::place(const std::function<std::string(uint64_t n)>& name_for) {
  // The content goes to disk before the name appears, so a crash can't leave the final name on a
  // file whose data never arrived.
  if (::fsync(fd_) != 0) return std::unexpected(failure(errno, "save", temp_));
  for (uint64_t n = 1;; ++n) {
    const std::string name = name_for(n);
    const int err = rename_noreplace(temp_, folder_ / name);
    // name_for must give a different name for each n, or a taken name would be tried for ever. The
    // error return below leaves fd_ open, so the destructor still removes the temporary file;
    // after success fd_ is -1 and it does nothing.
    if (err == EEXIST) continue;
    if (err != 0) return std::unexpected(failure(err, "save", folder_ / name));
    ::close(fd_);
    fd_ = -1;
    flush_folder(folder_);
    return name;
  }
}

FileResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (const int err = rename_noreplace(from, to); err != 0) return std::unexpected(failure(err, "rename", from));
  return {};
}

FileResult<uint64_t> write_file_at(const fs::path& path, uint64_t offset, std::string_view bytes, unsigned mode) {
  // There is no O_TRUNC, so pieces may arrive in any order and earlier ones stay. Writing 4 bytes
  // at offset 10 of a new file gives a size of 14, the gap reading as zeros. mode matters only on
  // creation and passes through the umask.
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) return std::unexpected(failure(errno, "save", path));
  auto wrote = pwrite_full(fd, offset, bytes);
  struct stat st{};
  const int err = !wrote ? wrote.error() : ::fstat(fd, &st) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return std::unexpected(failure(err, "save", path));
  return static_cast<uint64_t>(st.st_size);
}

FileResult<void> flush_file(const fs::path& path) {
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(errno, "save", path));
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return std::unexpected(failure(err, "save", path));
  return {};
}

FileResult<uint64_t> free_space(const fs::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(failure(errno, "measure", path));
  // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1000 blocks
  // of 4096 bytes give 4096000.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// ---- trash ----

FileResult<void> move_to_trash(const fs::path& path) {
  const auto item_dev = device_of(path, false);
  if (!item_dev) return std::unexpected(failure(errno, "move to the trash", path));
  const fs::path home = home_trash();
  // The home trash's volume: the nearest folder of it that exists.
  fs::path probe = home;
  // A trash folder that doesn't exist yet has no device, so its nearest existing parent answers
  // for it: without ~/.local/share/Trash that may be ~/.local/share, or in the end the root.
  std::optional<dev_t> home_dev;
  while (!(home_dev = device_of(probe, true)) && probe.has_relative_path()) probe = probe.parent_path();
  if (home_dev && *home_dev == *item_dev) {
    std::error_code ec;
    fs::create_directories(home.parent_path(), ec);
    if (!make_trash(home)) return std::unexpected(failure(errno ? errno : EACCES, "move to the trash", path));
    return trash_into(home, path, path.string());
  }
  const fs::path top = volume_top(path, *item_dev);
  const std::string uid = std::to_string(::getuid());
  const std::string relative = path.lexically_relative(top).string();
  struct stat st{};
  const fs::path shared = top / ".Trash";
  // The shared folder counts only when it is a real folder with the sticky bit, which keeps users
  // from removing each other's entries. When the user's folder inside it can't be made, the search
  // goes on to .Trash-<uid>.
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    if (make_trash(shared / uid)) return trash_into(shared / uid, path, relative);
  }
  const fs::path own = top / (".Trash-" + uid);
  if (make_trash(own)) return trash_into(own, path, relative);
  return std::unexpected(FileError{EXDEV, "there's no trash folder on that drive"});
}

// ---- places ----

std::vector<std::pair<std::string, fs::path>> user_dirs(const fs::path& profile) {
  std::vector<std::pair<std::string, fs::path>> out;
  fs::path file = profile / ".config" / "user-dirs.dirs";
  if (auto config = env("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute())
    file = fs::path(*config) / "user-dirs.dirs";
  const auto text = read_small_file(file);
  if (!text) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("XDG_")) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // In XDG_DESKTOP_DIR="$HOME/Desktop" the equals sign is at 15, so 11 characters from position
    // 4 give DESKTOP_DIR, and cutting the last 4 leaves DESKTOP.
    std::string_view key = line.substr(4, eq - 4);
    if (!key.ends_with("_DIR")) continue;
    key.remove_suffix(4);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    fs::path folder;
    if (value.starts_with("$HOME")) {
      // $HOME counts alone or before a slash; "$HOMEwork" is skipped. The leading slashes are then
      // cut, because joining an absolute path would replace the profile instead of extending it.
      std::string_view rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      folder = rest.empty() ? profile : profile / std::string(rest);
    } else if (value.starts_with("/")) {
      folder = std::string(value);
    } else {
      continue;
    }
    out.emplace_back(std::string(key), std::move(folder));
  }
  return out;
}

std::vector<fs::path> removable_mounts_in(std::string_view mountinfo, std::string_view user) {
  std::vector<fs::path> out;
  if (user.empty()) return out;
  const std::string media = fmt::format("/media/{}/", user);
  const std::string run_media = fmt::format("/run/media/{}/", user);
  size_t start = 0;
  while (start < mountinfo.size()) {
    size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::string_view line = mountinfo.substr(start, end - start);
    start = end + 1;
    // id, parent, device, root, then the mount point.
    size_t field = 0, pos = 0;
    std::string_view point;
    // A field that would start at the line's end is empty anyway; stopping
    // there also keeps g++ 12 from taking the search for an unbounded one.
    while (pos < line.size() && field <= 4) {
      size_t next = line.find(' ', pos);
      if (next == std::string_view::npos) next = line.size();
      if (field == 4) point = line.substr(pos, next - pos);
      pos = next + 1;
      ++field;
    }
    if (point.empty()) continue;
    // Decoded only after the line is split, since a decoded blank would look like the end of the
    // field. In "36 35 8:17 / /media/u/MY\040DISK rw" the fifth field becomes "/media/u/MY DISK".
    const std::string decoded = decode_octal(point);
    for (const auto& prefix : {media, run_media}) {
      if (decoded.size() > prefix.size() && decoded.starts_with(prefix)) {
        out.emplace_back(decoded);
        break;
      }
    }
  }
  return out;
}

std::vector<fs::path> removable_mounts() {
  std::optional<std::string> text;
  {
    std::lock_guard lock(g_hooks_mutex);
    text = g_mountinfo;
  }
  if (!text) text = read_small_file("/proc/self/mountinfo");
  if (!text) return {};
  return removable_mounts_in(*text, user_name());
}

std::vector<std::string> ipv4_address_texts() {
  {
    std::lock_guard lock(g_hooks_mutex);
    if (g_addresses) return *g_addresses;
  }
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr. Nothing else is filtered by interface,
    // so the loopback address is listed as well.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

#ifdef TOVAN_TEST_HOOKS
void set_ipv4_addresses_for_tests(std::optional<std::vector<std::string>> addresses) {
  std::lock_guard lock(g_hooks_mutex);
  g_addresses = std::move(addresses);
}
void set_mountinfo_for_tests(std::optional<std::string> text) {
  std::lock_guard lock(g_hooks_mutex);
  g_mountinfo = std::move(text);
}
#endif

}  // namespace tovan::platform
