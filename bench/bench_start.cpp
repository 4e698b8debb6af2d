// Start-up beside nginx's: the Release program, started as the user starts it
// (its own data folder, "--minimized"), and an nginx of its own serving one
// file, each timed from the spawn to its first HTTP answer on loopback;
// interleaved rounds, medians and the slowest. Given another build of the
// program (bench_start <its path>), it runs as a third leg of every round.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_program.h"
#include "proc_stat.h"
#include "bench_targets.h"
#include "support/ports.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Odd, so the median is a true middle value. It also divides by three: with a third leg, each leg
// goes first in five rounds.
constexpr int k_rounds = 15;
constexpr double k_target_ratio = 1.2;

// One GET / on a fresh connection; true when anything answered with a status line.
bool answered(int port) {
  // A new socket for every try, because one whose connect was refused is not reused. Before the
  // server listens, loopback refuses at once, so an early try costs little.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[64];
    // Twelve bytes are the length of "HTTP/1.1 200", enough to hold a status code. The code itself
    // isn't looked at, so a 404 or 401 counts as an answer too. The length is checked first, so
    // the view of five bytes stays within what was received.
    ok = ::recv(fd, buf, sizeof buf, 0) >= 12 && std::string_view(buf, 5) == "HTTP/";
  }
  ::close(fd);
  return ok;
}

// The pointers lead into the caller's strings, which must outlive the result and not change
// meanwhile. The closing null marks the end of the list for the spawn call.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The processor time of all of a process's threads (nanoseconds, from the
// scheduler's own count) and its minor page faults, as they stand.
struct Spent {
  double cpu_ms = 0;
  double faults = 0;
};

// Adds up the first number of each thread's schedstat, so 2,500,000 ns becomes 2.5 ms. Threads
// that have already ended have no entry and are not in the sum. Child processes are not in it
// either.
Spent spent_by(pid_t pid) {
  Spent out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) out.cpu_ms += ns / 1e6;
  }
  // A negative field means it could not be read, and the count then stays 0.
  if (const long faults = tovan::bench::proc_stat_field(pid, 10); faults >= 0) out.faults = static_cast<double>(faults);
  return out;
}

struct Answer {
  double ms = 0;
  Spent spent;
};

// Spawns the program and times it to its first answer, with what it had spent
// by then; nothing when it never answered.
std::optional<Answer> time_to_answer(std::vector<std::string> argv, std::vector<std::string> env, int port,
                                     const fs::path& out) {
  // argv and env were taken by value, so these pointers refer to the function's own copies, which
  // last through the spawn.
  auto cargv = c_strings(argv);
  auto cenv = c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output empties the file, so it holds the latest run alone. Standard error opens the
  // same file second, without truncating it.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With no group number set, the child leads a new group whose number is its pid. That lets
  // kill(-pid) below reach its children too, such as nginx's worker, without touching the bench.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  // Taken after the file actions and attributes are ready, so the preparation isn't timed.
  const auto start = Clock::now();
  const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return std::nullopt;
  std::optional<Answer> took;
  while (Clock::now() - start < std::chrono::seconds(30)) {
    if (answered(port)) {
      // Braces evaluate from left to right: the time is fixed first, and reading /proc afterwards
      // adds nothing to it.
      took = Answer{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), spent_by(pid)};
      break;
    }
    // This pause and the length of one try set how finely the start can be timed, equally for each
    // leg.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(-pid, SIGTERM);
  int status = 0;
  // Gives the process up to 200 × 25 ms = 5 s to end after SIGTERM. It has to be gone before the
  // next leg, because this build and the other one share a port. The SIGKILL that follows clears
  // whatever is left of the group.
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("load {} {} {}", one, five, fifteen);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string other = argc > 1 ? argv[1] : "";
  char tmpl[] = "/tmp/tovan-bench-start-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so the path is read from it afterwards.
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  for (const auto* sub : {"appdata/com.kemro.tovan.desktop", "home", "config", "runtime", "tmp", "www"})
    fs::create_directories(root / sub);
  fs::permissions(root / "runtime", fs::perms::owner_all);
  // Both ports are picked once and kept for all rounds, since the configuration files written
  // below contain them.
  const int ours = tovan::test::free_tcp_port();
  const int theirs = tovan::test::free_tcp_port();
  std::ofstream(root / "appdata/com.kemro.tovan.desktop/settings.json")
      << fmt::format(R"({{"port": {}, "access_code": "tovan-bnch-strt-bnch"}})", ours);
  std::ofstream(root / "www/index.html") << "Tovan Desktop";
  std::ofstream(root / "nginx.conf") << fmt::format(
      "worker_processes 1;\npid {0}/nginx.pid;\nerror_log {0}/nginx-error.log;\nevents {{ worker_connections 64; }}\n"
      "http {{ access_log off; client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path "
      "{0}/fastcgi; uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
      root.string(), theirs);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  auto env = tovan::bench::sandbox_env(root);

  std::vector<double> our_ms, their_ms, other_ms;
  std::vector<Spent> our_spent, other_spent;
  const std::string before = load_average();
  const int legs = other.empty() ? 2 : 3;
  for (int round = 0; round < k_rounds; ++round) {
    for (int step = 0; step < legs; ++step) {
      // Each round starts one leg further on: with three legs, round 0 runs 0, 1, 2 and round 1
      // runs 1, 2, 0. No leg gains from a fixed place in the order.
      const int leg = (step + round) % legs;  // 0 this build, 1 nginx, 2 the other build
      // nginx gets "daemon off;" so that the spawned process stays its master. As a daemon it
      // would leave the process group and escape the kill at the end of the leg.
      std::optional<Answer> took;
      if (leg == 1)
        took = time_to_answer({"nginx", "-p", root.string(), "-e", (root / "nginx-error.log").string(), "-c",
                               (root / "nginx.conf").string(), "-g", "daemon off;"},
                              env, theirs, root / "nginx.out");
      else
        took = time_to_answer({leg == 0 ? TOVAN_BINARY : other, "--minimized"}, env, ours, root / "program.out");
      // One silent start ends the bench, and the folder is left in place so the output named here
      // can be read.
      if (!took) {
        std::fprintf(stderr, "%s did not answer (its output is in %s)\n", leg == 1 ? "nginx" : "the program",
                     (root / (leg == 1 ? "nginx.out" : "program.out")).c_str());
        return 1;
      }
      (leg == 0 ? our_ms : leg == 1 ? their_ms : other_ms).push_back(took->ms);
      // nginx's figure is dropped: spent_by reads the spawned process alone, so its worker's share
      // would be absent.
      if (leg != 1) (leg == 0 ? our_spent : other_spent).push_back(took->spent);
    }
  }
  // Neither list can be empty here, as a leg without an answer has already returned. The
  // max_element calls below rely on that.
  const double a = median(our_ms), b = median(their_ms);
  fmt::print("start: from the spawn to the first answer, {} interleaved rounds (medians; slowest in [])\n", k_rounds);
  fmt::print("start:   Tovan Desktop {:.1f} ms [{:.1f}]\n", a, *std::max_element(our_ms.begin(), our_ms.end()));
  fmt::print("start:   nginx         {:.1f} ms [{:.1f}]\n", b, *std::max_element(their_ms.begin(), their_ms.end()));
  if (!other_ms.empty())
    fmt::print("start:   {} {:.1f} ms [{:.1f}], ratio {:.2f}\n", other, median(other_ms),
               *std::max_element(other_ms.begin(), other_ms.end()), median(other_ms) / b);
  // Processor time and page faults are steadier than the wall time on a busy machine.
  auto spent_line = [](const std::string& who, const std::vector<Spent>& spent) {
    // Split into two lists because each median is taken on its own; the two may come from
    // different rounds.
    std::vector<double> cpu, faults;
    for (const auto& s : spent) {
      cpu.push_back(s.cpu_ms);
      faults.push_back(s.faults);
    }
    fmt::print("start:   {} by its first answer: {:.1f} ms of processor time, {:.0f} page faults (medians)\n", who,
               median(cpu), median(faults));
  };
  spent_line("Tovan Desktop", our_spent);
  if (!other_spent.empty()) spent_line(other, other_spent);
  fmt::print("start:   ratio {:.2f} (target at most {:.1f}); {} before, {} after\n", a / b, k_target_ratio, before,
             load_average());
  tovan::bench::print_target("start: start to first answer <= 1.2x nginx's", fmt::format("{:.1f} ms", a),
                             fmt::format("nginx {:.1f} ms", b), a <= k_target_ratio * b);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
