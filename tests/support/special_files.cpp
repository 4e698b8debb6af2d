/*
 * Makes four paths that are not ordinary small files, in a fixed order, and returns each with its
 * kind. A step that fails throws, and the paths made before it stay in the folder for its owner to
 * remove.
 */
#include "support/special_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tovan::test {

namespace fs = std::filesystem;

std::vector<SpecialFile> make_special_files(const fs::path& folder, const std::string& suffix, uint64_t huge_size) {
  std::vector<SpecialFile> out;
  const auto pipe = folder / ("pipe" + suffix);
  if (::mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  out.push_back({"pipe", pipe});

  // A bound socket leaves its name behind after the descriptor closes; open()
  // of it fails either way.
  const auto socket = folder / ("socket" + suffix);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps a byte for the terminating null that strcpy adds: where sun_path holds 108 bytes,
  // 107 is the longest path.
  if (socket.string().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::strcpy(address.sun_path, socket.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("bind failed");
  ::close(fd);
  out.push_back({"socket", socket});

  const auto device = folder / ("device" + suffix);
  fs::create_symlink("/dev/zero", device);
  out.push_back({"device", device});

  const auto huge = folder / ("huge" + suffix);
  const int file = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // ftruncate sets the length without writing data; the default of 1 << 40 reads as 1 TiB.
  if (file < 0 || ::ftruncate(file, static_cast<off_t>(huge_size)) != 0) throw std::runtime_error("ftruncate failed");
  ::close(file);
  out.push_back({"huge", huge});
  return out;
}

}  // namespace tovan::test
