// What the relay connection costs a large answer, measured in one run: the
// program (the real binary, in a sandbox of its own) serves a 50 MB file of
// the folder of pictures made on this PC, fetched
//  (a) straight from its API on loopback, and
//  (b) through the tests' fake relay on loopback (phone -> relay -> websocket
//      -> the program's own API -> frames back), the relay forwarding
//      - in two stages: its websocket reader receives, unmasks and decodes
//        while another thread sends to the phone, as a relay server's reader
//        and writer of one download run side by side;
//      - in one stage (the target's figure): one event loop does both, so the
//        relay's own work is in series with the program's;
//      - counting only: the relay receives, checks and decodes everything
//        but sends the phone only the count, so what is left is the
//        program's own ceiling through a relay;
// interleaved round by round (the medians of many short rounds hold still
// on a busy machine). Prints MB/s of each, the ratios to direct, the
// program's CPU per 100 MB of each road, the relay's own (this process's
// beyond what the phone's reading costs on the direct road) with the share
// of the fetch's time it was busy, and the program's peak memory (VmHWM)
// before and after the relayed fetches, which together pass well over 200 MB
// through the relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_program.h"
#include "proc_stat.h"
#include "bench_targets.h"
#include "support/fake_relay.h"
#include "support/ports.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* k_code = "tovan-bnch-rely-bnch";
constexpr const char* k_pc = "bench-pc";
constexpr const char* k_file = "bench-relay.png";
constexpr size_t k_size = 50 * 1000 * 1000;
constexpr int k_rounds = 25;

struct Fetched {
  int status = 0;
  size_t body_bytes = 0;
  std::string body_start;  // the first bytes of the body
  double seconds = 0;
};

// One GET with "Connection: close", read to the end; the body is counted, not kept.
Fetched fetch(int port, const std::string& target) {
  Fetched out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  const auto request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n", target, k_code);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  bool in_body = false;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      if (out.body_start.size() < 64)
        out.body_start.append(buf.data(), std::min(static_cast<size_t>(n), 64 - out.body_start.size()));
      out.body_bytes += static_cast<size_t>(n);
      continue;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      in_body = true;
      out.body_start = head.substr(end + 4, 64);
      out.body_bytes = head.size() - end - 4;
      if (head.size() > 12) out.status = std::atoi(head.c_str() + 9);
    }
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return out;
}

// Minor page faults of the process so far (fresh memory touched: a piece
// buffer that is not reused costs one per page).
long minor_faults(pid_t pid) { return tovan::bench::proc_stat_field(pid, 10); }

// CPU seconds the process has used so far (user and system, all threads).
double cpu_seconds(pid_t pid) {
  const long ticks = tovan::bench::proc_cpu_ticks(pid);
  return ticks < 0 ? -1 : tovan::bench::ticks_to_seconds(ticks);
}

// CPU seconds this process (the relay and the phone) has used so far.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peak_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tovan-bench-relay-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  for (const auto* sub : {"appdata/com.kemro.tovan.desktop", "home/Tovan/created", "config", "runtime", "tmp"})
    fs::create_directories(root / sub);
  fs::permissions(root / "runtime", fs::perms::owner_all);
  {
    std::ofstream file(root / "home/Tovan/created" / k_file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xff);
    for (size_t written = 0; written < k_size; written += block.size())
      file.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), k_size - written)));
  }

  // The relay's websocket on one event loop (and, forwarding in two stages,
  // its phones on another).
  const char* relay_threads = std::getenv("TOVAN_BENCH_RELAY_THREADS");
  const int threads = relay_threads && std::atoi(relay_threads) > 0 ? std::atoi(relay_threads) : 1;
  tovan::test::FakeRelay relay(tovan::test::FakeRelayOptions{.threads = threads});
  relay.keep_data_frames(false);
  const int port = tovan::test::free_tcp_port();
  {
    std::ofstream settings(root / "appdata/com.kemro.tovan.desktop/settings.json");
    settings << fmt::format(
        R"({{"port": {}, "use_bridge": true, "bridge_url": "{}", "access_code": "{}", "pc_id": "{}", "pc_secret": "bench-secret"}})",
        port, relay.base_url(), k_code, k_pc);
  }

  auto env = tovan::bench::sandbox_env(root);
  // TOVAN_BENCH_PROGRAM runs another build of the program (another branch's,
  // for rounds interleaved with this one's) against the same fetches.
  const char* other_program = std::getenv("TOVAN_BENCH_PROGRAM");
  const std::string program = other_program && *other_program ? other_program : TOVAN_BINARY;
  const auto out_path = (root / "program.out").string();
  const pid_t pid = tovan::bench::start_minimized(program, env, out_path);
  if (pid == 0) return 1;
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, WNOHANG);
    std::error_code ec;
    fs::remove_all(root, ec);
  };

  if (!relay.wait_for([&] { return relay.connected() && fetch(port, "/").status == 200; }, std::chrono::seconds(30))) {
    std::ifstream log(out_path);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "the program did not start or did not reach the relay; its output:\n%s\n", text.c_str());
    stop();
    return 1;
  }

  const auto target = fmt::format("/v1/tovan/created/file?name={}", k_file);
  const auto probe = fetch(port, target);
  if (probe.status != 200 || probe.body_bytes != k_size) {
    std::printf("relay: GET /v1/tovan/created/file answered %d with %zu bytes; this build does not serve the file, "
                "nothing measured\n",
                probe.status, probe.body_bytes);
    stop();
    return 0;
  }
  const long start_peak = peak_kib(pid);

  using Forwarding = tovan::test::FakeRelay::Forwarding;
  struct Road {
    const char* name;
    Forwarding how;
  };
  const Road roads[] = {{"relayed, two stages", Forwarding::two_stages},
                        {"relayed, one stage", Forwarding::one_stage},
                        {"relayed, counted", Forwarding::count_only}};
  // One relayed fetch; counting only, the body is the relay's count.
  auto fetch_relayed = [&](Forwarding how) {
    relay.forward_with(how);
    auto r = fetch(relay.port(), fmt::format("/p/{}{}", k_pc, target));
    if (how == Forwarding::count_only && r.status == 200)
      r.body_bytes = r.body_bytes < 32 ? std::strtoull(r.body_start.c_str(), nullptr, 10) : 0;
    return r;
  };

  // TOVAN_BENCH_RELAYED_ONLY=<seconds>: relayed fetches only, for that long,
  // so a profiler attached to the program (its id printed first) and to this
  // process sees the relayed road alone; TOVAN_BENCH_RELAY_FORWARDING=one,
  // two (the default) or count picks the relay's way of forwarding.
  if (const char* only = std::getenv("TOVAN_BENCH_RELAYED_ONLY"); only && std::atoi(only) > 0) {
    const char* way = std::getenv("TOVAN_BENCH_RELAY_FORWARDING");
    const std::string w = way ? way : "two";
    const Forwarding how = w == "one" ? Forwarding::one_stage : w == "count" ? Forwarding::count_only : Forwarding::two_stages;
    std::printf("relay: relayed fetches only for %d s (forwarding: %s); program %d, bench %d\n", std::atoi(only),
                w.c_str(), static_cast<int>(pid), static_cast<int>(::getpid()));
    std::fflush(stdout);
    const auto until = Clock::now() + std::chrono::seconds(std::atoi(only));
    std::vector<double> speeds;
    while (Clock::now() < until) {
      auto r = fetch_relayed(how);
      if (r.status != 200 || r.body_bytes != k_size) break;
      speeds.push_back(static_cast<double>(k_size) / 1e6 / r.seconds);
    }
    std::sort(speeds.begin(), speeds.end());
    if (!speeds.empty())
      std::printf("  relayed  %8.1f MB/s (median of %zu)\n", speeds[speeds.size() / 2], speeds.size());
    stop();
    return 0;
  }

  constexpr size_t k_roads = std::size(roads);
  std::vector<double> direct, relayed[k_roads];
  long direct_peak = 0, first_round_peak = 0;
  long direct_faults = 0, relayed_faults = 0;
  double direct_cpu = 0, relayed_cpu[k_roads] = {};
  // This process's CPU and the fetches' time on each road.
  double direct_own = 0, relayed_own[k_roads] = {}, direct_time = 0, relayed_time[k_roads] = {};
  for (int round = 0; round < k_rounds; ++round) {
    const long before_direct = minor_faults(pid);
    const double cpu_before_direct = cpu_seconds(pid);
    const double own_before_direct = own_cpu_seconds();
    auto d = fetch(port, target);
    direct_own += own_cpu_seconds() - own_before_direct;
    direct_time += d.seconds;
    direct_faults += minor_faults(pid) - before_direct;
    direct_cpu += cpu_seconds(pid) - cpu_before_direct;
    direct_peak = std::max(direct_peak, peak_kib(pid));
    if (d.status != 200 || d.body_bytes != k_size) {
      std::printf("relay: a direct fetch failed (%d, %zu bytes)\n", d.status, d.body_bytes);
      stop();
      return 1;
    }
    direct.push_back(static_cast<double>(k_size) / 1e6 / d.seconds);
    // The roads take turns at going first.
    for (size_t k = 0; k < k_roads; ++k) {
      const size_t i = (k + static_cast<size_t>(round)) % k_roads;
      const long before = minor_faults(pid);
      const double cpu_before = cpu_seconds(pid);
      const double own_before = own_cpu_seconds();
      auto r = fetch_relayed(roads[i].how);
      relayed_own[i] += own_cpu_seconds() - own_before;
      relayed_time[i] += r.seconds;
      relayed_faults += minor_faults(pid) - before;
      relayed_cpu[i] += cpu_seconds(pid) - cpu_before;
      if (std::getenv("TOVAN_BENCH_ROUNDS_SHOWN"))
        std::fprintf(stderr, "round %d: direct %.4f s, %s %.4f s\n", round, d.seconds, roads[i].name, r.seconds);
      if (r.status != 200 || r.body_bytes != k_size) {
        std::printf("relay: a fetch failed (%s: %d, %zu bytes)\n", roads[i].name, r.status, r.body_bytes);
        stop();
        return 1;
      }
      relayed[i].push_back(static_cast<double>(k_size) / 1e6 / r.seconds);
    }
    if (round == 0) first_round_peak = peak_kib(pid);
  }
  const long relayed_peak = peak_kib(pid);
  std::string load;
  {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    load = fmt::format("load {} {} {}", one, five, fifteen);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto p1 = [](std::vector<double> v) {  // the slowest round but one in a hundred
    std::sort(v.begin(), v.end());
    return v[v.size() / 100];
  };
  const double d = median(direct);
  auto per_100mb = [&](double cpu) { return cpu * 1000 / (k_size / 1e8) / k_rounds; };
  std::printf("relay: %zu MB file, median of %d rounds (slowest round in brackets), program CPU per 100 MB\n",
              k_size / 1000000, k_rounds);
  std::printf("  %-22s %8.1f MB/s [%7.1f]          CPU %4.0f ms\n", "direct", d, p1(direct), per_100mb(direct_cpu));
  for (size_t i = 0; i < k_roads; ++i)
    std::printf("  %-22s %8.1f MB/s [%7.1f]  %4.2fx   CPU %4.0f ms\n", roads[i].name, median(relayed[i]),
                p1(relayed[i]), median(relayed[i]) / d, per_100mb(relayed_cpu[i]));
  // The relay's own work: this process's CPU beyond the phone's reading (all
  // of it on the direct road), and how busy that kept the relay while the
  // fetches ran; beside it, the program's CPU over the same time.
  std::printf("  relay's own CPU per 100 MB (busy share of the fetch time; the program's CPU over the same time):\n");
  for (size_t i = 0; i < k_roads; ++i) {
    const double relay = relayed_own[i] - direct_own;
    std::printf("  %-22s %4.0f ms (%3.0f%%; program %3.0f%%)\n", roads[i].name, per_100mb(relay),
                100 * relay / relayed_time[i], 100 * relayed_cpu[i] / relayed_time[i]);
  }
  std::printf("  %-22s  phone alone %3.0f ms per 100 MB; program %3.0f%%\n", "direct", per_100mb(direct_own),
              100 * direct_cpu / direct_time);
  // Judged through the one-stage relay, the relay every earlier figure was
  // measured through; the other two roads are printed beside it.
  const double r = median(relayed[1]);
  const double ratio = r / d;
  // Growth after the first round's buffers are in place, over the rest.
  const double grown_mb = static_cast<double>(relayed_peak - first_round_peak) / 1024.0;
  std::printf("  ratio    %8.2f (relayed in one stage / direct; target >= 0.80)\n", ratio);
  std::printf("  program peak memory (VmHWM): %.1f MiB after start-up, %.1f MiB after direct fetches, %.1f MiB after "
              "relayed fetches; %.1f MiB after the first round, so %+.1f MB over %zu MB more relayed (target: at most 5 MB)\n",
              start_peak / 1024.0, direct_peak / 1024.0, relayed_peak / 1024.0, first_round_peak / 1024.0, grown_mb,
              k_size * k_roads * (k_rounds - 1) / 1000000);
  std::printf("  program minor page faults per MB: direct %.1f, relayed %.1f\n",
              static_cast<double>(direct_faults) / (k_size / 1e6) / k_rounds,
              static_cast<double>(relayed_faults) / (k_size / 1e6) / k_rounds / k_roads);
  std::printf("  %s\n", load.c_str());
  tovan::bench::print_target("relay: relayed download >= 0.8x direct", fmt::format("{:.0f} MB/s ({:.2f}x)", r, ratio),
                             fmt::format("direct {:.0f} MB/s; two stages {:.2f}x, counted only {:.2f}x", d,
                                         median(relayed[0]) / d, median(relayed[2]) / d),
                             ratio >= 0.8);
  tovan::bench::print_target("relay: VmHWM flat (within 5 MB) over the relayed fetches",
                             fmt::format("{:+.1f} MB", grown_mb), "-", grown_mb <= 5.0);
  stop();
  return 0;
}
