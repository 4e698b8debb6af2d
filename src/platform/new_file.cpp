/*
 * Creates a file that must not exist yet, writes its bytes in a loop, and unlinks it again if a
 * write or the close fails.
 */
#include "platform/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_calls.h"

namespace tovan::platform {

using file_calls::failure;
using file_calls::open_retrying;

FileResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  if (fd < 0) return std::unexpected(failure(errno, "create", path));
  int err = 0;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A short write is carried on: if 4 of 10 bytes went out, the next call sends 6 from offset 4.
    done += static_cast<size_t>(n);
  }
  // A failed close counts as a failed write, but never hides an earlier error.
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(path.c_str());
    return std::unexpected(failure(err, "write to", path));
  }
  return {};
}

}  // namespace tovan::platform
