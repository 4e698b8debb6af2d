/*
 * Starts child processes with posix_spawn, then waits for them, kills their group and moves bytes
 * through their pipes. run_process ties the pieces together: it spawns with all three pipes, feeds
 * input on a second thread through write_all, drains both outputs in a poll loop and reaps the
 * child last. The descriptors in a Child belong to the caller, who closes them with close_pipe,
 * and a child stays a zombie until wait_process or wait_process_for collects it. Calls that a
 * signal interrupts are started again, so EINTR is not reported as a failure.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
  // The test is <= so that an empty last entry still gets its turn. With "/bin:" the size is 5,
  // the second round starts at 5, finds no colon and yields an empty folder, which stands for the
  // current one.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    auto candidate = dir / name;
    // access with X_OK also succeeds for a folder that may be searched, so folders are ruled out
    // separately.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// How often a blocked reader or writer looks at its give-up flag.
constexpr std::chrono::milliseconds k_give_up_check{100};

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// A child that closes its input must not end us with SIGPIPE.
void ignore_sigpipe() {
  // The disposition belongs to the whole process, so setting it once is enough. A started program
  // would inherit it, which is why spawn_process puts SIGPIPE back to its default in the child.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// A descriptor of -1 marks an end that is not open, so close_both can be called on a pipe that was
// never opened.
struct Pipe {
  int fds[2] = {-1, -1};
  // Close-on-exec keeps both ends out of children that other threads start at the same moment. The
  // dup2 file actions make copies without that flag, so the intended child still gets its end.
  bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
  void close_both() {
    for (int& fd : fds)
      if (fd >= 0) ::close(fd), fd = -1;
  }
};

// Keyed by name, so a later entry replaces an earlier one: ours has "LANG=C", extra has "LANG=de",
// and only "LANG=de" comes out. The result is ordered by name. An entry without "=" is its own
// key.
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
  ignore_sigpipe();
  auto program = find_program(argv[0]);
  if (!program) return std::unexpected(std::string("No such file or directory (os error 2)"));

  Pipe in, out, err;
  if ((options.stdin_pipe && !in.open()) || (options.stdout_pipe && !out.open()) ||
      (options.stderr_pipe && !err.open())) {
    // Read before the pipes are closed, because close may overwrite errno.
    const std::string msg = std::strerror(errno);
    in.close_both(), out.close_both(), err.close_both();
    return std::unexpected(msg);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int devnull_flags = O_RDWR;
  const bool keep_ours = options.takes_our_place;
  // The child carries out these actions in the order they are added. The standard three must be in
  // place before everything from 3 up is closed, since the pipe ends and output_fd normally lie up
  // there.
  if (options.stdin_pipe)
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  else if (!keep_ours)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", devnull_flags, 0);
  // A pipe wins over output_fd, and output_fd wins over inheriting ours or /dev/null. Standard
  // error below follows the same order.
  if (options.stdout_pipe)
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  else if (options.output_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.output_fd, 1);
  else if (!keep_ours)
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", devnull_flags, 0);
  if (options.stderr_pipe)
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  else if (options.output_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.output_fd, 2);
  else if (!keep_ours)
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", devnull_flags, 0);
  // Nothing above the standard three reaches the child, whatever its flags.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The folder changes before the program is executed, so a relative program path is resolved from
  // the new folder.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child's pid. kill_process_group depends on that
  // when it signals -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask survives exec. Without this a child started after block_stop_signals would
  // never see SIGTERM or SIGINT.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A new session already makes the child leader of its own group, and a session leader can't
  // change group, so the two flags are never combined.
  const short group_flag = options.new_session ? POSIX_SPAWN_SETSID : keep_ours ? 0 : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // These arrays only point into argv and envs, so both must stay alive and unchanged until
  // posix_spawn returns.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  auto envs = merged_env(options.env);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno.
  const int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  Child child;
  if (rc != 0) {
    in.close_both(), out.close_both(), err.close_both();
    return std::unexpected(os_error_text(rc));
  }
  child.pid = pid;
  // Our copies of the child's ends must go. While we hold a write end the output pipes never
  // report their end, and while we hold the read end of its input a write there can't fail with a
  // broken pipe.
  if (options.stdin_pipe) ::close(in.fds[0]), child.stdin_fd = in.fds[1];
  if (options.stdout_pipe) ::close(out.fds[1]), child.stdout_fd = out.fds[0];
  if (options.stderr_pipe) ::close(err.fds[1]), child.stderr_fd = err.fds[0];
  return child;
}

// Also -1 when waitpid itself fails, for instance because the child was reaped before. A child
// that exits with 3 gives 3, one ended by SIGKILL gives -1.
int wait_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::expected<bool, std::string> process_ended(pid_t pid) {
  for (;;) {
    // Zeroed because with WNOHANG the call also succeeds when nothing has ended, and a si_pid of 0
    // is what tells that case apart.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

// Looks every 20 ms, and looks before it checks the deadline, so a limit of zero still reaps a
// child that has already ended. An error from process_ended goes to wait_process, which gives -1
// for a pid that is no child of ours.
std::optional<int> wait_process_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ended = process_ended(pid);
    if (!ended || *ended) return wait_process(pid);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The pid > 0 test matters: 0 would signal our own group, and a Child's default of -1 would turn
// into process 1.
bool kill_process_group(pid_t pid) { return pid > 0 && ::kill(-pid, SIGKILL) == 0; }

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
  std::thread feeder([fd = child->stdin_fd, &input] {
    (void)write_all(fd, input);  // a child that stops reading gets what it took
    close_pipe(fd);
  });

  ProcessResult result;
  // poll skips entries with a negative descriptor, so setting one to -1 below retires that output
  // while the other goes on.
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
      // POLLHUP counts too: an output closed with nothing left in it may report only that, and the
      // read then returns 0 and retires it.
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
  // The feeder refers to the caller's input, so it has to finish before this returns.
  feeder.join();
  result.exit_code = wait_process(child->pid);
  return result;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  struct stat st {};
  // MSG_NOSIGNAL exists only for send, and send works only on sockets, so the kind of descriptor
  // picks the call.
  const bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = socket ? ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL)
                             : ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) return std::unexpected(os_error_text(EPIPE));
    off += static_cast<size_t>(n);
  }
  return {};
}

bool write_all_unless(int fd, std::string_view bytes, const std::atomic<bool>& give_up) {
  ignore_sigpipe();
  // poll only promises some room. A blocking write of more than that would wait inside the kernel,
  // where give_up is not seen.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  size_t off = 0;
  while (off < bytes.size()) {
    if (give_up) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(k_give_up_check.count()));
    if (ready < 0 && errno != EINTR) return false;
    // Time ran out or a signal came: go round again so that give_up is looked at.
    if (ready <= 0) continue;
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::expected<ReadStatus, std::string> read_some(int fd, std::string& sink, std::chrono::milliseconds limit) {
  using std::chrono::steady_clock;
  const bool limited = limit >= std::chrono::milliseconds(0);
  const auto deadline = steady_clock::now() + (limited ? limit : std::chrono::milliseconds(0));
  char buf[65536];
  for (;;) {
    int wait_ms = -1;
    if (limited) {
      // Counted from the deadline, so interruptions don't lengthen the wait. Rounded up, because
      // 0.4 ms cut to 0 would time out early; a passed deadline becomes 0, which still polls once.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (ready == 0) return ReadStatus::timed_out;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      return ReadStatus::data;
    }
    if (n == 0) return ReadStatus::ended;
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(os_error_text(errno));
  }
}

std::string read_to_end(int fd, const std::atomic<bool>& give_up) {
  std::string bytes;
  while (!give_up) {
    // timed_out only leads back to the give_up test; an end or an error stops the loop.
    auto status = read_some(fd, bytes, k_give_up_check);
    if (!status || *status == ReadStatus::ended) break;
  }
  return bytes;
}

void close_pipe(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace tovan::platform

