#include "platform/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"

namespace tovan::platform {

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The name's folders and file, or nothing when it is absolute or climbs out.
std::optional<Names> split_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  Names parts;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t slash = std::min(name.find('/', start), name.size());
    const auto part = name.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

bool starts_with(const Names& name, const Names& prefix) {
  return name.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), name.begin());
}

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text && *text ? text : "the archive is damaged";
}

// Makes the folders of rel below the destination, refusing any that is there
// as a link (or as anything but a folder).
std::expected<void, std::string> make_folders(const fs::path& destination, const Names& rel, size_t count) {
  fs::path at = destination;
  for (size_t i = 0; i < count; ++i) {
    at /= rel[i];
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return std::unexpected("The archive writes through a link, so it wasn't unpacked.");
      if (!S_ISDIR(st.st_mode)) return std::unexpected("The archive puts a folder where a file is, so it wasn't unpacked.");
      continue;
    }
    if (errno != ENOENT || (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST))
      return std::unexpected(fmt::format("Couldn't unpack into the folder: {}", system_error_text(errno)));
  }
  return {};
}

// Clears the place of a new file or link: an old file or link goes, a folder stays and refuses.
std::expected<void, std::string> clear_place(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return std::unexpected("The archive puts a file where a folder is, so it wasn't unpacked.");
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(fmt::format("Couldn't unpack into the folder: {}", system_error_text(errno)));
  return {};
}

}  // namespace

std::expected<void, std::string> unpack_archive(const fs::path& archive_path, const fs::path& destination,
                                                const UnpackOptions& options) {
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return std::unexpected("Couldn't start unpacking.");
  archive* a = reader.get();
  archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, archive_path.c_str(), 1 << 20) != ARCHIVE_OK)
    return std::unexpected(fmt::format("Couldn't read the archive: {}", archive_text(a)));

  std::vector<Names> members;
  for (const auto& m : options.members)
    if (auto parts = split_name(m)) members.push_back(std::move(*parts));

  uint64_t entries = 0;
  uint64_t bytes = 0;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(fmt::format("Couldn't read the archive: {}", archive_text(a)));
    if (++entries > options.max_entries) return std::unexpected("The archive holds too many files, so it wasn't unpacked.");

    const char* raw_name = archive_entry_pathname(entry);
    const auto name = split_name(raw_name ? raw_name : "");
    if (!name) return std::unexpected("The archive holds a file outside its folder, so it wasn't unpacked.");
    if (!members.empty() && std::none_of(members.begin(), members.end(),
                                         [&](const Names& m) { return starts_with(*name, m); }))
      continue;
    // The skipped folder itself is left out as well as what it holds.
    const bool is_folder = archive_entry_filetype(entry) == AE_IFDIR;
    bool skipped = false;
    for (size_t i = 1; i < name->size(); ++i)
      if ((i + 1 < name->size() || is_folder) &&
          std::find(options.skip_folders.begin(), options.skip_folders.end(), (*name)[i]) != options.skip_folders.end())
        skipped = true;
    if (skipped || name->size() <= options.strip_components) continue;
    const Names rel(name->begin() + options.strip_components, name->end());

    if (archive_entry_hardlink(entry)) return std::unexpected("The archive holds a hard link, so it wasn't unpacked.");
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (auto made = make_folders(destination, rel, rel.size()); !made) return made;
      continue;
    }
    if (type != AE_IFREG && type != AE_IFLNK)
      return std::unexpected("The archive holds a device or a pipe, so it wasn't unpacked.");
    if (auto made = make_folders(destination, rel, rel.size() - 1); !made) return made;
    fs::path target = destination;
    for (const auto& part : rel) target /= part;
    if (auto cleared = clear_place(target); !cleared) return cleared;

    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      const std::string to = link ? link : "";
      if (to.empty() || to.front() == '/')
        return std::unexpected("The archive holds a link that leads out of it, so it wasn't unpacked.");
      // Where the link leads, from the folder it sits in, must stay inside.
      fs::path inside;
      for (size_t i = 0; i + 1 < rel.size(); ++i) inside /= rel[i];
      const auto lead = (inside / to).lexically_normal();
      if (lead.empty() || *lead.begin() == "..")
        return std::unexpected("The archive holds a link that leads out of it, so it wasn't unpacked.");
      if (::symlink(to.c_str(), target.c_str()) != 0)
        return std::unexpected(fmt::format("Couldn't unpack into the folder: {}", system_error_text(errno)));
      continue;
    }

    const auto declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (declared < 0 || bytes + static_cast<uint64_t>(declared) > options.max_bytes)
      return std::unexpected("The archive is larger than expected, so it wasn't unpacked.");
    const mode_t mode = (archive_entry_perm(entry) & 0100) ? 0700 : 0600;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(fmt::format("Couldn't unpack into the folder: {}", system_error_text(errno)));
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        ::close(fd);
        return std::unexpected(fmt::format("Couldn't read the archive: {}", archive_text(a)));
      }
      bytes += static_cast<uint64_t>(n);
      if (bytes > options.max_bytes) {
        ::close(fd);
        return std::unexpected("The archive is larger than expected, so it wasn't unpacked.");
      }
      if (auto written = write_all(fd, std::string_view(buffer.data(), static_cast<size_t>(n))); !written) {
        ::close(fd);
        return std::unexpected(fmt::format("Couldn't unpack into the folder: {}", written.error()));
      }
    }
    if (::close(fd) != 0)
      return std::unexpected(fmt::format("Couldn't unpack into the folder: {}", system_error_text(errno)));
  }
  return {};
}

}  // namespace tovan::platform
