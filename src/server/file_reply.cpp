#include "server/file_reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/async.h"

namespace tovan {

namespace {

// Large enough that a fast caller needs few trips to the disk, small enough
// that many callers at once cost little.
constexpr uint64_t k_piece = 512 * 1024;

struct OpenFile {
  explicit OpenFile(int f, uint64_t size) : fd(f), left(size) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd;
  uint64_t offset = 0;
  uint64_t left;
};

// The next piece, or nothing at the end. A file that shrank meanwhile ends
// early: the reply's announced length then tells the caller it is short.
std::optional<std::string> read_piece(OpenFile& file) {
  if (file.left == 0) return std::nullopt;
  std::string piece(std::min(file.left, k_piece), '\0');
  size_t got = 0;
  while (got < piece.size()) {
    const ssize_t n = ::pread(file.fd, piece.data() + got, piece.size() - got, static_cast<off_t>(file.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return std::nullopt;
  piece.resize(got);
  file.offset += got;
  file.left -= got;
  return piece;
}

Task<std::optional<std::string>> next_file_piece(std::shared_ptr<OpenFile> file) {
  auto read = [file] { return read_piece(*file); };
  co_return co_await on_blocking_pool(std::move(read));
}

}  // namespace

std::optional<Response> file_response(const std::filesystem::path& path, std::string_view content_type) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  auto file = std::make_shared<OpenFile>(fd, static_cast<uint64_t>(info.st_size));
  Response res = empty_response(200);
  res.set_header("content-type", content_type);
  res.stream_length = static_cast<uint64_t>(info.st_size);
  res.stream = [file] { return next_file_piece(file); };
  return res;
}

}  // namespace tovan
