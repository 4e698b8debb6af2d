// What the media tool pass-through costs a large answer: the program (the real
// binary, in a sandbox of its own, relay off) passes a 200 MiB answer of a
// loopback stand-in for ComfyUI (the tests' FakeHttpServer, writing 1 MiB
// pieces), fetched
//  (a) straight from the stand-in, and
//  (b) through GET /v1/tovan/media/tool/{port}/big on the program,
// interleaved round by round, with the medians of both and their ratio
// (target: at least 0.5). Given another build of the program (the first
// argument or TOVAN_BENCH_PEER), its pass-through runs in the same rounds. Then one fetch through the program whose reader
// stops for 5 s half-way: the program's peak memory (VmHWM) may grow by at
// most 8 MiB meanwhile, since a slow phone holds the tool back.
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
#include <cstdlib>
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
#include "support/fake_http.h"
#include "support/ports.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* k_code = "tovan-bnch-mdia-bnch";
constexpr size_t k_piece = 1024 * 1024;
constexpr size_t k_pieces = 200;
constexpr size_t k_size = k_piece * k_pieces;
constexpr int k_rounds = 5;
constexpr auto k_pause = std::chrono::seconds(5);

struct Fetch {
  int fd = -1;
  int status = 0;
  size_t body_bytes = 0;

  // Connects and sends one GET with "Connection: close".
  bool open(int port, const std::string& target) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const auto request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n", target, k_code);
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  // Reads until the body holds at least until bytes (or the end); false at the end.
  bool read_to(size_t until) {
    static std::vector<char> buf(256 * 1024);
    while (body_bytes < until) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      if (status != 0) {
        body_bytes += static_cast<size_t>(n);
        continue;
      }
      head.append(buf.data(), static_cast<size_t>(n));
      if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        body_bytes = head.size() - end - 4;
        status = head.size() > 12 ? std::atoi(head.c_str() + 9) : -1;
      }
    }
    return true;
  }
  ~Fetch() {
    if (fd >= 0) ::close(fd);
  }
  std::string head;
};

// MiB/s of one whole fetch; 0 when it failed.
double timed_fetch(int port, const std::string& target) {
  const auto start = Clock::now();
  Fetch f;
  if (!f.open(port, target)) return 0;
  f.read_to(SIZE_MAX);
  if (f.status != 200 || f.body_bytes != k_size) {
    std::printf("media: %s answered %d with %zu bytes\n", target.c_str(), f.status, f.body_bytes);
    return 0;
  }
  return static_cast<double>(k_size) / k_piece / std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

// CPU seconds the process has used so far, all its threads, user and system
// (the kernel's TCP work done on its behalf included).
double cpu_seconds(pid_t pid) {
  const long ticks = tovan::bench::proc_cpu_ticks(pid);
  return ticks < 0 ? 0 : tovan::bench::ticks_to_seconds(ticks);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One program in a sandbox of its own, relay off.
struct Program {
  fs::path root;
  pid_t pid = 0;
  int port = 0;
  std::string out_path;

  // Starts binary and waits until it answers; false (its output printed) when it did not.
  bool start(const std::string& binary) {
    char tmpl[] = "/tmp/tovan-bench-media-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    root = tmpl;
    for (const auto* sub : {"appdata/com.kemro.tovan.desktop", "home", "config", "runtime", "tmp"})
      fs::create_directories(root / sub);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    port = tovan::test::free_tcp_port();
    {
      std::ofstream settings(root / "appdata/com.kemro.tovan.desktop/settings.json");
      settings << fmt::format(
          R"({{"port": {}, "use_bridge": false, "ollama_url": "http://127.0.0.1:1", "access_code": "{}"}})", port,
          k_code);
    }
    auto env = tovan::bench::sandbox_env(root);
    out_path = (root / "program.out").string();
    pid = tovan::bench::start_minimized(binary, env, out_path);
    if (pid == 0) return false;
    for (int i = 0; i < 300; ++i) {
      Fetch probe;
      if (probe.open(port, "/") && probe.read_to(1) && probe.status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream log(out_path);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s did not start; its output:\n%s\n", binary.c_str(), text.c_str());
    return false;
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, WNOHANG);
    }
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

}  // namespace

// With a path to another build of the program (TOVAN_BENCH_PEER, or the first
// argument), its pass-through runs in the same interleaved rounds beside ours.
int main(int argc, char** argv) {
  const char* peer_env = std::getenv("TOVAN_BENCH_PEER");
  const std::string peer_binary = argc > 1 ? argv[1] : peer_env ? peer_env : "";

  // The stand-in tool: one 1 MiB block written 200 times behind a Content-Length.
  const std::string block = [] {
    std::string b(k_piece, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return b;
  }();
  tovan::test::FakeHttpServer tool([&](const tovan::test::FakeRequest&, tovan::test::FakeReply& reply) {
    reply.send_head(200, {{"Content-Type", "video/mp4"}}, k_size);
    for (size_t i = 0; i < k_pieces; ++i)
      if (!reply.write(block)) return;
  });

  Program ours;
  if (!ours.start(TOVAN_BINARY)) return 1;
  std::optional<Program> peer;
  if (!peer_binary.empty()) {
    peer.emplace();
    if (!peer->start(peer_binary)) return 1;
  }
  const std::string proxied = fmt::format("/v1/tovan/media/tool/{}/big", tool.port());

  // First, before the rounds raise the peak: a reader that stops half-way.
  // The tool waits, the program holds little.
  Fetch slow;
  long before = 0, after = 0;
  if (!slow.open(ours.port, proxied) || !slow.read_to(k_size / 2)) {
    std::printf("media: the paused fetch failed\n");
    return 1;
  }
  before = peak_kib(ours.pid);
  std::this_thread::sleep_for(k_pause);
  after = peak_kib(ours.pid);
  slow.read_to(SIZE_MAX);
  const bool whole = slow.body_bytes == k_size;

  std::vector<double> direct, through, through_peer;
  // The programs' CPU time over their fetches: a figure a busy machine
  // disturbs less than the throughput.
  double cpu_ours = 0, cpu_peer = 0;
  for (int round = 0; round < k_rounds; ++round) {
    const double d = timed_fetch(tool.port(), "/big");
    const double ours_before = cpu_seconds(ours.pid);
    const double p = timed_fetch(ours.port, proxied);
    cpu_ours += cpu_seconds(ours.pid) - ours_before;
    const double peer_before = peer ? cpu_seconds(peer->pid) : 0;
    const double q = peer ? timed_fetch(peer->port, proxied) : 1;
    if (peer) cpu_peer += cpu_seconds(peer->pid) - peer_before;
    if (d == 0 || p == 0 || q == 0) return 1;
    direct.push_back(d);
    through.push_back(p);
    through_peer.push_back(q);
  }

  const double d = median(direct), p = median(through);
  std::printf("media: %zu MiB answer, medians of %d interleaved rounds, load average %s\n", k_size / k_piece, k_rounds,
              load_average().c_str());
  std::printf("  straight from the tool  %8.1f MiB/s\n", d);
  std::printf("  through the program     %8.1f MiB/s  (%.2fx)\n", p, p / d);
  if (peer)
    std::printf("  through the peer build  %8.1f MiB/s  (%.2fx; %s)\n", median(through_peer), median(through_peer) / d,
                peer_binary.c_str());
  std::printf("  ratio                   %8.2f (through / straight; target >= 0.50)\n", p / d);
  const double gib = static_cast<double>(k_size) * k_rounds / (1024.0 * 1024 * 1024);
  std::printf("  program CPU per GiB passed through: %.0f ms", cpu_ours * 1000 / gib);
  if (peer) std::printf(", the peer build's %.0f ms", cpu_peer * 1000 / gib);
  std::printf("\n");
  std::printf("  program VmHWM %.1f MiB before a 5 s pause of the reader half-way, %.1f MiB after: +%.1f MiB "
              "(target <= 8 MiB)%s\n",
              before / 1024.0, after / 1024.0, (after - before) / 1024.0, whole ? "" : "; the paused fetch broke off");
  tovan::bench::print_target("media: tool pass-through >= 0.5x straight", fmt::format("{:.0f} MiB/s ({:.2f}x)", p, p / d),
                             fmt::format("{:.0f} MiB/s", d), p / d >= 0.5);
  tovan::bench::print_target("media: VmHWM growth while the reader pauses <= 8 MiB",
                             fmt::format("{:+.1f} MiB", (after - before) / 1024.0), "-", after - before <= 8 * 1024);
  return 0;
}
