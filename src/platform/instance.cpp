/*
 * Keeps one running copy per user and lets a later copy reach the first. A lock file in a folder
 * private to the user marks the running copy, and its holder listens on a Unix socket in the same
 * folder. A second copy connects there, and the holder's handler runs on the listener's thread and
 * sends back one answer. Both ends check that the other belongs to the same user before they
 * exchange anything.
 */
#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/peer_user.h"
#include "platform/system.h"

namespace tovan::platform {

namespace fs = std::filesystem;

namespace {
constexpr const char* k_lock_name = "one-copy.lock";
constexpr const char* k_socket_name = "show-window.sock";

bool peer_is_us(int fd) {
  const auto user = unix_peer_user(fd);
  return user && *user == this_user();
}

std::optional<sockaddr_un> socket_address(const fs::path& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = (dir / k_socket_name).string();
  // sun_path must also hold the ending zero, so a path exactly as long as the array is refused.
  // The copy below takes that zero along.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}
}  // namespace

std::expected<fs::path, std::string> instance_dir() {
  fs::path dir;
  if (auto rt = env("XDG_RUNTIME_DIR"); rt && !rt->empty())
    dir = fs::path(*rt) / "tovan-desktop";
  else
    dir = fmt::format("/tmp/tovan-desktop-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("Couldn't create the folder {}: {}", dir.string(), std::strerror(errno)));
  struct stat st {};
  // lstat sees a link as a link, so one placed at this path is refused rather than followed.
  // Ownership is settled before the mode is changed below.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(
        fmt::format("The folder {} is not a folder of this user; remove it and start again.", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("The folder {} is open to other users.", dir.string()));
  return dir;
}

// Has three outcomes: a lock when it was free, an empty optional when another holder has it, and
// an error when the file could not be opened or locked. The file itself stays behind; only the
// flock on the open descriptor counts.
std::expected<std::optional<OneCopyLock>, std::string> OneCopyLock::try_take(const fs::path& dir) {
  const auto path = dir / k_lock_name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("Couldn't open {}: {}", path.string(), std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<OneCopyLock>{};
    return std::unexpected(fmt::format("Couldn't lock {}: {}", path.string(), std::strerror(e)));
  }
  return std::optional<OneCopyLock>(OneCopyLock(fd));
}

// Tests by trying to take the lock. If it was free, it is held for a moment and released when
// taken goes out of scope; an error counts as not held.
bool OneCopyLock::held_elsewhere(const fs::path& dir) {
  auto taken = try_take(dir);
  return taken && !taken->has_value();
}

OneCopyLock::~OneCopyLock() {
  // Closing the descriptor releases the flock, and the kernel does the same when the process dies,
  // so a crash leaves no lock behind.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<ShowWindowListener>, std::string> ShowWindowListener::start(const fs::path& dir,
                                                                                           Handler handler) {
  auto addr = socket_address(dir);
  if (!addr) return std::unexpected("The show-window socket's path is too long.");
  // Only the lock holder starts a listener, so an old socket file is stale.
  ::unlink(addr->sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected("Couldn't listen on the show-window socket: " + err);
  }
  ::chmod(addr->sun_path, 0600);
  return std::unique_ptr<ShowWindowListener>(new ShowWindowListener(fd, std::move(handler)));
}

ShowWindowListener::ShowWindowListener(int fd, Handler handler) : fd_(fd), handler_(std::move(handler)) {
  // The thread uses this object from here on, so fd_ and handler_ are set before it starts.
  thread_ = std::thread([this] { loop(); });
}

ShowWindowListener::~ShowWindowListener() {
  // The order matters: the flag is set first so the loop ends once it wakes, and the descriptor is
  // closed only after the join, so the thread never polls a closed or reused number. A handler
  // still running is waited for.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void ShowWindowListener::loop() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The timeout makes the loop look at stopping_ at least every 200 ms while idle.
    const int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (peer_is_us(conn)) {
      std::string answer;
      // An exception leaving the thread would end the process; instead the answer stays empty and
      // the caller receives just the newline.
      try {
        answer = handler_();
      } catch (...) {
      }
      answer.push_back('\n');
      // MSG_NOSIGNAL turns a caller that has already gone into an error return instead of a
      // SIGPIPE.
      [[maybe_unused]] auto n = ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(conn);
  }
}

std::expected<std::string, std::string> ask_running_copy_to_show(const fs::path& dir) {
  auto addr = socket_address(dir);
  if (!addr) return std::unexpected("The show-window socket's path is too long.");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  if (!peer_is_us(fd)) {
    ::close(fd);
    return std::unexpected("The running copy belongs to another user.");
  }
  std::string answer;
  char buf[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The five seconds apply to each wait, not to the whole answer. The loop normally ends when
    // the listener closes the connection and recv returns 0; after a timeout, whatever has arrived
    // is returned, possibly an empty string.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

}  // namespace tovan::platform
