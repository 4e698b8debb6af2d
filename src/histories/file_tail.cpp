#include "histories/file_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/utf8.h"

namespace tovan::histories {

namespace fs = std::filesystem;

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int err) { return std::strerror(err); }
}  // namespace

std::expected<std::string, std::string> read_file_tail(const fs::path& path, uint64_t size, uint64_t limit) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno_text(errno));
  uint64_t pos = size > limit ? size - limit : 0;
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = ::pread(f.fd, buf, sizeof buf, static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    pos += static_cast<uint64_t>(n);
  }
  return utf8_lossy(bytes);
}

std::expected<std::string, std::string> read_file_range(const fs::path& path, uint64_t offset, uint64_t length) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno_text(errno));
  std::string bytes(length, '\0');
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(f.fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("the file ended before the end of the line"));
    done += static_cast<uint64_t>(n);
  }
  return bytes;
}

std::expected<int64_t, std::string> file_time_ns(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::unexpected(ec.message());
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

}  // namespace tovan::histories
