#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/system.h"

extern char** environ;

namespace tovan::platform {

namespace fs = std::filesystem;

std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return fs::path(name);
  auto path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    auto candidate = dir / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {
struct Pipe {
  int fds[2] = {-1, -1};
  bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
  void close_both() {
    for (int& fd : fds)
      if (fd >= 0) ::close(fd), fd = -1;
  }
};

std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv;
  }
  for (const auto& kv : extra) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(v);
  return out;
}
}  // namespace

std::expected<Child, std::string> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return std::unexpected("No program was given.");
  // A child that closes its input must not end us with SIGPIPE.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto program = find_program(argv[0]);
  if (!program) return std::unexpected(std::string("No such file or directory (os error 2)"));

  Pipe in, out, err;
  if ((options.stdin_pipe && !in.open()) || (options.stdout_pipe && !out.open()) ||
      (options.stderr_pipe && !err.open())) {
    const std::string msg = std::strerror(errno);
    in.close_both(), out.close_both(), err.close_both();
    return std::unexpected(msg);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int devnull_flags = O_RDWR;
  if (options.stdin_pipe)
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", devnull_flags, 0);
  if (options.stdout_pipe)
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", devnull_flags, 0);
  if (options.stderr_pipe)
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", devnull_flags, 0);
  // Nothing above the standard three reaches the child, whatever its flags.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  auto envs = merged_env(options.env);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  Child child;
  if (rc != 0) {
    in.close_both(), out.close_both(), err.close_both();
    return std::unexpected(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  }
  child.pid = pid;
  if (options.stdin_pipe) ::close(in.fds[0]), child.stdin_fd = in.fds[1];
  if (options.stdout_pipe) ::close(out.fds[1]), child.stdout_fd = out.fds[0];
  if (options.stderr_pipe) ::close(err.fds[1]), child.stderr_fd = err.fds[0];
  return child;
}

int wait_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::expected<bool, std::string> process_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

std::optional<int> wait_process_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ended = process_ended(pid);
    if (!ended || *ended) return wait_process(pid);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void kill_process_group(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv, const std::string& input,
                                                      const SpawnOptions& options) {
  SpawnOptions opts = options;
  opts.stdin_pipe = true;
  opts.stdout_pipe = true;
  opts.stderr_pipe = true;
  auto child = spawn_process(argv, opts);
  if (!child) return std::unexpected(child.error());

  // Feed standard input on a thread of its own so a child that writes much
  // before reading cannot lock both ends.
  std::thread feeder([fd = child->stdin_fd, input] {
    size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });

  ProcessResult result;
  pollfd fds[2] = {{child->stdout_fd, POLLIN, 0}, {child->stderr_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  feeder.join();
  result.exit_code = wait_process(child->pid);
  return result;
}

}  // namespace tovan::platform

