/*
 * Reads whole files and replaces them through a temporary file, straight on the system calls. A
 * replacement goes write, fsync, close, rename, folder fsync, and ends at the first failure up to
 * the rename, so the target never gets partial bytes. On early returns errno becomes text before
 * the descriptor's owner closes it and could change errno.
 */
#include "chats/store_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tovan::chats {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_fail_renames{false};

std::string system_text(int error) { return std::system_category().message(error); }

// Closes a descriptor on every way out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

void sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent, which means the working folder.
  Descriptor dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_store_file(const fs::path& file) {
  Descriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(system_text(errno));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_text(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

std::expected<void, std::string> replace_store_file(const fs::path& target, const fs::path& temp,
                                                    std::string_view bytes) {
  {
    Descriptor out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (out.fd < 0) return std::unexpected(system_text(errno));
    size_t done = 0;
    while (done < bytes.size()) {
      // A write may take only part: with 4 of 10 bytes taken, the next call starts at byte 4 with
      // 6 left.
      const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(system_text(errno));
      if (n == 0) return std::unexpected(system_text(EIO));
      done += static_cast<size_t>(n);
    }
    if (::fsync(out.fd) != 0) return std::unexpected(system_text(errno));
    // Taken out of the owner first, or its destructor would close the same number a second time.
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) return std::unexpected(system_text(errno));
  }
  if (g_fail_renames.load()) return std::unexpected(system_text(EIO));
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(system_text(errno));
  // Flushes the new name itself to disk; a failure here goes unreported, as the target is already
  // replaced.
  sync_folder(target.parent_path());
  return {};
}

#ifdef TOVAN_TEST_HOOKS
void fail_store_renames_for_tests(bool fail) { g_fail_renames.store(fail); }
#endif

}  // namespace tovan::chats
