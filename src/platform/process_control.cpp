/*
 * Starts programs that run on by themselves and ends the user's processes by name. start_detached
 * opens the output file, hands it to spawn_process and leaves the reaping to a background thread.
 * end_user_processes_named finds its targets in /proc, asks them to stop, polls until the grace
 * time is over and then kills the rest.
 */
#include "platform/process_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"

namespace tovan::platform {

namespace fs = std::filesystem;

namespace {

// The output file for a detached child, or -1.
int open_output(const fs::path& file) {
  // Non-blocking so that a FIFO put in its place cannot hold the open.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st{};
  // The mode given to open applies only to a file it creates, so an existing file is narrowed
  // here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  // The flag sits on the open file that the child's copies share, so it would otherwise write
  // without blocking.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv, const DetachedOptions& options) {
  SpawnOptions spawn;
  spawn.cwd = options.cwd;
  spawn.new_session = options.new_session;
  if (options.output) spawn.output_fd = open_output(*options.output);
  auto child = spawn_process(argv, spawn);
  // The child has its own copies by now.
  if (spawn.output_fd >= 0) ::close(spawn.output_fd);
  if (!child) return std::unexpected(child.error());
  // Someone must wait for the child, or it stays a zombie after it ends.
  std::thread([pid = child->pid] { wait_process(pid); }).detach();
  return {};
}

namespace {

std::string first_line(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return {};
  return text->substr(0, text->find('\n'));
}

// Still there and not a zombie waiting to be reaped.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const auto stat = first_line(fs::path("/proc") / std::to_string(pid) / "stat");
  // The state letter follows the name in parentheses, and the name may hold a ")" itself, so the
  // last one counts. In "42 (sh) Z 1" it is at 6 and the state at 8.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

std::vector<pid_t> user_processes_named(const std::string& name) {
  std::vector<pid_t> found;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  for (const auto& entry : list_dir("/proc")) {
    const auto dir = entry.path.filename().string();
    if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(dir));
    if (pid == self) continue;
    struct stat st{};
    if (::stat(entry.path.c_str(), &st) != 0 || st.st_uid != me) continue;
    if (first_line(entry.path / "comm") == name) found.push_back(pid);
  }
  return found;
}

}  // namespace

size_t end_user_processes_named(const std::string& name, int64_t grace_ms) {
  auto pids = user_processes_named(name);
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  std::vector<pid_t> left = pids;
  for (;;) {
    std::erase_if(left, [](pid_t pid) { return !alive(pid); });
    if (left.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return pids.size();
}

}  // namespace tovan::platform
