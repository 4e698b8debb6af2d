// What the chat route adds on the way to a provider, measured in one run
// against a loopback provider:
//  (a) a small whole completion sent straight to the provider and through this
//      program (the custom provider's relay), interleaved, many rounds: the
//      median and p99 of the added latency;
//  (b) a streamed completion of 5 chunks 20 ms apart, straight and through
//      this program, interleaved, 200 rounds (enough for a p99): the added
//      delay of the first chunk, and whether every gap between chunks is kept
//      (no chunk held back);
//  (c) the same relayed request with and without naming a synced chat of 10,
//      1,000 and 10,000 messages (the live copy), interleaved: the median
//      added latency, whole answers and short streams (at least 100 rounds).
//  (d) the program itself, as a process of its own, against the same provider:
//      this build's program and, with TOVAN_BENCH_PROGRAM, another build's
//      (main's), round by round interleaved with the direct request: the added
//      latency (median, p99) and each program's CPU per bare request; beside
//      them nginx as a bare reverse proxy to the same provider, the peer.
// Both paths are read by the same keep-alive client; the server of (a)-(c)
// runs in this process on its usual run time. The argument "copy" runs (c)
// alone, "programs" runs (d) alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <iterator>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "bench_targets.h"
#include "proc_stat.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/state.h"
#include "server/server.h"
#include "support/ports.h"
#include "support/fake_http.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace tovan;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* k_code = "tovan-bnch-bnch-bnch";
constexpr int k_warm_up = 200;
constexpr int k_rounds = 3000;
constexpr int k_stream_rounds = 200;
constexpr int k_chunks = 5;
constexpr double k_added_target_ms = 0.3;
constexpr double k_cpu_target_ms = 0.3;
constexpr int64_t k_gap_ms = 20;
constexpr double k_held_back_ms = 10;
constexpr int k_copy_rounds = 300;
constexpr int k_copy_stream_rounds = 150;
constexpr int k_copy_stream_chunks = 5;  // a chunk this soon after the one before was held back

double ms_since(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - start).count();
}

// One keep-alive connection that sends requests and reads their replies.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() { close_connection(); }

  // Sends a request and reads the whole reply (Content-Length or chunked).
  // on_bytes sees every read as it arrives. False when anything failed.
  bool exchange(const std::string& request, const std::function<void(std::string_view)>& on_bytes = {}) {
    if (fd_ < 0 && !connect_loopback()) return false;
    if (!send_all(request)) {
      close_connection();
      if (!connect_loopback() || !send_all(request)) return false;
    }
    std::string got;
    char buf[16 * 1024];
    for (;;) {
      if (reply_complete(got)) return true;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        close_connection();
        return false;
      }
      got.append(buf, static_cast<size_t>(n));
      if (on_bytes) on_bytes(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

 private:
  static bool reply_complete(const std::string& got) {
    const auto head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto head = got.substr(0, head_end);
    if (auto cl = head.find("ontent-Length: "); cl != std::string::npos)
      return got.size() >= head_end + 4 + std::stoul(head.substr(cl + 15));
    if (auto cl = head.find("ontent-length: "); cl != std::string::npos)
      return got.size() >= head_end + 4 + std::stoul(head.substr(cl + 15));
    return got.ends_with("\r\n0\r\n\r\n");
  }
  bool connect_loopback() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    close_connection();
    return false;
  }
  bool send_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void close_connection() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port_;
  int fd_ = -1;
};

std::string post(std::string_view path, const std::string& body, bool with_code) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}", path,
      with_code ? fmt::format("Authorization: Bearer {}\r\n", k_code) : "", body.size(), body);
}

// CPU time (user and system) this whole process has used so far, in ms.
double process_cpu_ms() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(use.ru_utime) + ms(use.ru_stime);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The arrival times (ms after sending) of the events of one streamed reply.
std::optional<std::vector<double>> stream_arrivals(Client& client, const std::string& request) {
  std::vector<double> arrivals;
  std::string tail;  // the last byte read, so an event end split between reads is seen
  const auto start = Clock::now();
  const bool ok = client.exchange(request, [&](std::string_view bytes) {
    const auto now = ms_since(start, Clock::now());
    std::string seen = tail + std::string(bytes);
    for (size_t at = 0; (at = seen.find("\n\n", at)) != std::string::npos; at += 2)
      if (at + 2 > tail.size()) arrivals.push_back(now);
    tail = seen.substr(seen.size() - std::min<size_t>(1, seen.size()));
  });
  if (!ok) return std::nullopt;
  return arrivals;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// A synced chat file of n messages of about 690 bytes each.
void write_synced_chat(const fs::path& file, const std::string& id, int n) {
  nlohmann::json messages = nlohmann::json::array();
  const std::string text(640, 'x');
  for (int i = 0; i < n; ++i)
    messages.push_back({{"id", fmt::format("m{}", i)},
                        {"role", i % 2 ? "assistant" : "user"},
                        {"text", text},
                        {"time", 1'000 + i},
                        {"model", i % 2 ? "custom/bench" : ""}});
  const nlohmann::json chat = {{"id", id}, {"title", "Bench"}, {"createdAt", 1'000}, {"updatedAt", 1'000 + n},
                               {"messages", std::move(messages)}};
  fs::create_directories(file.parent_path());
  std::ofstream(file) << chat.dump();
}

// Interleaved rounds of a relayed request without and with the live copy;
// the added latency of each round (ms).
std::optional<std::vector<double>> copy_added(Client& client, const nlohmann::json& base, const std::string& chat,
                                              int rounds, int& serial) {
  std::vector<double> added;
  for (int round = 0; round < rounds; ++round) {
    nlohmann::json named = base;
    named["tovan_chat"] = chat;
    named["tovan_reply"] = fmt::format("r{}", ++serial);
    named["tovan_said"] = fmt::format("u{}", serial);
    const std::string plain_request = post("/v1/chat/completions", base.dump(), true);
    const std::string named_request = post("/v1/chat/completions", named.dump(), true);
    double plain = 0, copied = 0;
    for (int leg = 0; leg < 2; ++leg) {
      const bool plain_leg = (leg == 0) == (round % 2 == 0);
      const auto start = Clock::now();
      if (!client.exchange(plain_leg ? plain_request : named_request)) return std::nullopt;
      (plain_leg ? plain : copied) = ms_since(start, Clock::now());
    }
    added.push_back(copied - plain);
  }
  return added;
}


// The program run as a process of its own in a folder of its own, its chat
// route relaying "custom/..." to the provider.
class ProgramProcess {
 public:
  ProgramProcess(std::string program, const fs::path& root, const std::string& provider_url)
      : program_(std::move(program)), root_(root), port_(tovan::test::free_tcp_port()) {
    for (const auto* sub : {"appdata/com.kemro.tovan.desktop", "home", "config", "runtime", "tmp"})
      fs::create_directories(root_ / sub);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    std::ofstream(root_ / "appdata/com.kemro.tovan.desktop/settings.json")
        << nlohmann::json{{"port", port_}, {"access_code", k_code}, {"custom_url", provider_url}}.dump();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      const auto name = kv.substr(0, kv.find('='));
      if (name == "APPDATA" || name == "HOME" || name == "XDG_CONFIG_HOME" || name == "XDG_RUNTIME_DIR" ||
          name == "TMPDIR" || name == "DISPLAY" || name == "WAYLAND_DISPLAY")
        continue;
      env.push_back(kv);
    }
    env.push_back("APPDATA=" + (root_ / "appdata").string());
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
    env.push_back("TMPDIR=" + (root_ / "tmp").string());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string minimized = "--minimized";
    char* argv[] = {program_.data(), minimized.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto out = (root_ / "program.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv, cenv.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  // nginx as a bare reverse proxy to the same provider (one process, keep-alive
  // connections upstream): what forwarding the request costs with no work of
  // its own, the floor for any program in the middle on this machine.
  struct Nginx {};
  ProgramProcess(Nginx, const fs::path& root, int provider_port)
      : program_("nginx"), root_(root), port_(tovan::test::free_tcp_port()) {
    fs::create_directories(root_);
    std::ofstream(root_ / "nginx.conf") << fmt::format(
        "pid {0}/nginx.pid;\n"
        "error_log {0}/nginx-error.log;\n"
        "events {{ worker_connections 256; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fastcgi;\n"
        "  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;\n"
        "  keepalive_requests 1000000;\n"
        "  upstream provider {{ server 127.0.0.1:{2}; keepalive 8; keepalive_requests 1000000; }}\n"
        "  server {{ listen 127.0.0.1:{1};\n"
        "    location / {{ proxy_pass http://provider; proxy_http_version 1.1; proxy_set_header Connection \"\"; "
        "proxy_buffering off; }} }}\n"
        "}}\n",
        root_.string(), port_, provider_port);
    std::string binary = "nginx", prefix = "-p", root_arg = root_.string(), config_switch = "-c",
                config = (root_ / "nginx.conf").string(), error_switch = "-e",
                error_log = (root_ / "nginx-error.log").string(), global = "-g",
                globals = "daemon off; master_process off;";
    char* argv[] = {binary.data(), prefix.data(),  root_arg.data(), error_switch.data(), error_log.data(),
                    config_switch.data(), config.data(), global.data(), globals.data(), nullptr};
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~ProgramProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, WNOHANG);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& program() const { return program_; }
  // Time on a processor of each of the process's threads now, in ns, by
  // thread id (the scheduler's own count, finer than clock ticks).
  std::map<std::string, uint64_t> thread_cpu_ns() const {
    std::map<std::string, uint64_t> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid_), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::ifstream in(it->path() / "schedstat");
      uint64_t ns = 0;
      if (in >> ns) out[it->path().filename().string()] = ns;
    }
    return out;
  }
  // The process's CPU between two readings in ms: from the scheduler's
  // counts when the same threads ran throughout, else from clock ticks (a
  // thread that ended takes its count with it).
  struct CpuReading {
    std::map<std::string, uint64_t> threads;
    double ticks_ms = 0;
  };
  CpuReading cpu_reading() const { return {thread_cpu_ns(), cpu_ms()}; }
  static double cpu_between(const CpuReading& a, const CpuReading& b, bool* fine = nullptr) {
    bool same = a.threads.size() == b.threads.size();
    uint64_t ns = 0;
    for (const auto& [tid, after] : b.threads) {
      const auto before = a.threads.find(tid);
      if (before == a.threads.end()) {
        same = false;
        break;
      }
      ns += after - before->second;
    }
    if (fine) *fine = same;
    return same ? static_cast<double>(ns) / 1e6 : b.ticks_ms - a.ticks_ms;
  }
  // User and system CPU of the process so far, in ms (clock ticks).
  double cpu_ms() const {
    const long ticks = bench::proc_cpu_ticks(pid_);
    return ticks < 0 ? 0 : bench::ticks_to_seconds(ticks) * 1000.0;
  }

 private:
  std::string program_;
  fs::path root_;
  int port_;
  pid_t pid_ = 0;
};

// (d): the programs as processes of their own, interleaved with the direct request.
bool measure_programs(test::FakeProvider& provider, const fs::path& dir, const std::string& direct_request,
                      const std::string& through_request) {
  std::vector<std::unique_ptr<ProgramProcess>> programs;
  programs.push_back(std::make_unique<ProgramProcess>(TOVAN_BINARY, dir / "ours", provider.base_url()));
  const char* other = std::getenv("TOVAN_BENCH_PROGRAM");
  if (other && *other) programs.push_back(std::make_unique<ProgramProcess>(other, dir / "peer", provider.base_url()));
  std::vector<std::string> names = {"this build"};
  if (programs.size() > 1) names.push_back("TOVAN_BENCH_PROGRAM");
  // nginx proxying to the same provider, where it is installed: the peer.
  const bool with_nginx = ::access("/usr/sbin/nginx", X_OK) == 0;
  if (with_nginx) {
    programs.push_back(
        std::make_unique<ProgramProcess>(ProgramProcess::Nginx{}, dir / "nginx", provider.server.port()));
    names.push_back("nginx (bare proxy)");
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (auto& p : programs) {
    if (!p->started()) {
      std::fprintf(stderr, "could not start %s\n", p->program().c_str());
      return false;
    }
    clients.push_back(std::make_unique<Client>(p->port()));
  }
  // Started once the chat route answers.
  for (size_t i = 0; i < programs.size(); ++i) {
    bool up = false;
    for (int t = 0; t < 400 && !up; ++t) {
      up = clients[i]->exchange(through_request);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!up) {
      std::fprintf(stderr, "%s did not answer the chat route\n", programs[i]->program().c_str());
      return false;
    }
  }
  Client direct(provider.server.port());
  const size_t n = programs.size();
  std::vector<std::vector<double>> added(n);
  std::vector<double> direct_ms;
  for (int round = 0; round < k_warm_up + k_rounds; ++round) {
    // The direct request and each program's, in an order that turns every round.
    std::vector<double> took(n + 1);
    for (size_t leg = 0; leg <= n; ++leg) {
      const size_t who = (leg + static_cast<size_t>(round)) % (n + 1);  // n: direct
      Client& client = who == n ? direct : *clients[who];
      const auto start = Clock::now();
      if (!client.exchange(who == n ? direct_request : through_request)) {
        std::fprintf(stderr, "a request failed\n");
        return false;
      }
      took[who] = ms_since(start, Clock::now());
    }
    if (round < k_warm_up) continue;
    direct_ms.push_back(took[n]);
    for (size_t i = 0; i < n; ++i) added[i].push_back(took[i] - took[n]);
  }
  // CPU per request: blocks of requests to each program in turn, from the
  // scheduler's time of each of the process's threads (clock ticks when a
  // thread came or went during the block).
  constexpr int k_blocks = 12, k_block = 500;
  std::vector<std::vector<double>> cpu(n);
  std::vector<int> coarse_blocks(n);  // read from clock ticks: a thread came or went
  for (int block = 0; block < k_blocks; ++block)
    for (size_t leg = 0; leg < n; ++leg) {
      const size_t who = (leg + static_cast<size_t>(block)) % n;
      const auto before = programs[who]->cpu_reading();
      for (int i = 0; i < k_block; ++i)
        if (!clients[who]->exchange(through_request)) {
          std::fprintf(stderr, "a request failed\n");
          return false;
        }
      bool fine = false;
      cpu[who].push_back(ProgramProcess::cpu_between(before, programs[who]->cpu_reading(), &fine) / k_block);
      coarse_blocks[who] += fine ? 0 : 1;
    }
  std::printf("(d) the program as a process of its own, %d rounds interleaved with the direct request (direct median "
              "%.3f ms)\n",
              k_rounds, percentile(direct_ms, 50));
  for (size_t i = 0; i < n; ++i)
    std::printf("    %-20s added latency median %.3f ms, p99 %.3f ms; CPU per bare request median %.3f ms (%d blocks of "
                "%d, %d of them read in clock ticks)  [%s]\n",
                names[i].c_str(), percentile(added[i], 50), percentile(added[i], 99), percentile(cpu[i], 50), k_blocks, k_block,
                coarse_blocks[i], programs[i]->program().c_str());
  std::printf("    load: %s\n", load_average().c_str());
  // The peer column: nginx's figure, and another build's beside it when one ran.
  std::string peer_latency, peer_cpu;
  for (size_t i = 1; i < n; ++i) {
    const std::string who = with_nginx && i == n - 1 ? "nginx" : "other build";
    peer_latency += fmt::format("{}{} {:.3f} ms", peer_latency.empty() ? "" : "; ", who, percentile(added[i], 50));
    peer_cpu += fmt::format("{}{} {:.3f} ms", peer_cpu.empty() ? "" : "; ", who, percentile(cpu[i], 50));
  }
  if (peer_latency.empty()) peer_latency = peer_cpu = "-";
  tovan::bench::print_target("chat: added latency through the program's own process, median",
                             fmt::format("{:.3f} ms", percentile(added[0], 50)), peer_latency,
                             percentile(added[0], 50) <= k_added_target_ms);
  tovan::bench::print_target("chat: program CPU per bare request, program's own process",
                             fmt::format("{:.3f} ms", percentile(cpu[0], 50)), peer_cpu,
                             percentile(cpu[0], 50) <= k_cpu_target_ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // "copy" runs the live copy's case alone.
  const bool copy_only = argc > 1 && std::string_view(argv[1]) == "copy";
  const bool programs_only = argc > 1 && std::string_view(argv[1]) == "programs";
  char tmpl[] = "/tmp/tovan-bench-chat-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  record_data_dir(dir / "data");
  fs::create_directories(dir / "data");

  test::FakeProvider provider{"/v1"};
  provider.answer(test::openai_whole_answer("Hi there."));

  start_runtime(4);
  auto state = std::make_shared<AppState>();
  state->settings_path = dir / "data" / "settings.json";
  state->settings.access_code = k_code;
  state->settings.custom_url = provider.base_url();
  const int ours = tovan::test::free_tcp_port();
  state->settings.port = static_cast<uint16_t>(ours);
  restart_server(state);
  for (int i = 0; i < 200 && server_status(*state) != fmt::format("Listening on port {}", ours); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (server_status(*state) != fmt::format("Listening on port {}", ours)) {
    std::fprintf(stderr, "the server did not start: %s\n", server_status(*state).c_str());
    return 1;
  }

  const nlohmann::json question = {{"role", "user"}, {"content", "Say hi."}};
  const std::string direct_body = nlohmann::json{{"model", "bench"}, {"messages", {question}}}.dump();
  const std::string through_body = nlohmann::json{{"model", "custom/bench"}, {"messages", {question}}}.dump();
  const std::string direct_request = post("/v1/chat/completions", direct_body, false);
  const std::string through_request = post("/v1/chat/completions", through_body, true);

  Client direct(provider.server.port());
  Client through(ours);

  if (programs_only) {
    const bool ok = measure_programs(provider, dir, direct_request, through_request);
    stop_server(*state);
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::fflush(stdout);
    std::_Exit(ok ? 0 : 1);
  }

  if (!copy_only) {
    // (a) whole answers
    std::vector<double> direct_ms, through_ms, added_ms;
    for (int round = 0; round < k_warm_up + k_rounds; ++round) {
      double d = 0, t = 0;
      for (int leg = 0; leg < 2; ++leg) {
        const bool direct_leg = (leg == 0) == (round % 2 == 0);  // alternate which goes first
        auto& client = direct_leg ? direct : through;
        const auto start = Clock::now();
        if (!client.exchange(direct_leg ? direct_request : through_request)) {
          std::fprintf(stderr, "a %s request failed\n", direct_leg ? "direct" : "relayed");
          return 1;
        }
        (direct_leg ? d : t) = ms_since(start, Clock::now());
      }
      if (round < k_warm_up) continue;
      direct_ms.push_back(d);
      through_ms.push_back(t);
      added_ms.push_back(t - d);
    }
    std::printf("(a) whole completion, %d rounds (after %d to warm up), direct and through this program interleaved\n",
                k_rounds, k_warm_up);
    std::printf("    direct:   median %.3f ms, p99 %.3f ms\n", percentile(direct_ms, 50), percentile(direct_ms, 99));
    std::printf("    through:  median %.3f ms, p99 %.3f ms\n", percentile(through_ms, 50), percentile(through_ms, 99));
    std::printf("    added latency: median %.3f ms, p99 %.3f ms (target: median at most %.1f ms)\n",
                percentile(added_ms, 50), percentile(added_ms, 99), k_added_target_ms);
    std::printf("    load: %s\n", load_average().c_str());
    tovan::bench::print_target("chat: added latency of a bare pass-through, median",
                               fmt::format("{:.3f} ms", percentile(added_ms, 50)),
                               fmt::format("direct {:.3f} ms", percentile(direct_ms, 50)),
                               percentile(added_ms, 50) <= k_added_target_ms);

    // The program's CPU per bare request: the whole process's CPU over a run of
    // relayed requests less that over as many direct ones (the client and the
    // provider, both in this process, cost the same in both), in blocks
    // interleaved so that a change in the machine's load falls on both.
    constexpr int k_cpu_blocks = 20, k_cpu_block = 100;
    std::vector<double> cpu_added;
    for (int block = 0; block < k_cpu_blocks; ++block) {
      double spent[2] = {0, 0};
      for (int leg = 0; leg < 2; ++leg) {
        const bool direct_leg = (leg == 0) == (block % 2 == 0);
        auto& client = direct_leg ? direct : through;
        const double before = process_cpu_ms();
        for (int i = 0; i < k_cpu_block; ++i)
          if (!client.exchange(direct_leg ? direct_request : through_request)) {
            std::fprintf(stderr, "a request failed\n");
            return 1;
          }
        spent[direct_leg ? 0 : 1] = (process_cpu_ms() - before) / k_cpu_block;
      }
      cpu_added.push_back(spent[1] - spent[0]);
    }
    std::printf("    program CPU per bare request: median %.3f ms over %d blocks of %d (target: at most %.1f ms)\n",
                percentile(cpu_added, 50), k_cpu_blocks, k_cpu_block, k_cpu_target_ms);
    tovan::bench::print_target("chat: program CPU per bare request", fmt::format("{:.3f} ms", percentile(cpu_added, 50)),
                               "-", percentile(cpu_added, 50) <= k_cpu_target_ms);

    // (b) a stream of 50 chunks 20 ms apart
    std::vector<std::string> texts;
    for (int i = 0; i < k_chunks; ++i) texts.push_back(fmt::format("chunk {} ", i));
    provider.answer(test::openai_stream(texts, k_gap_ms));
    const std::string direct_stream = post(
        "/v1/chat/completions", nlohmann::json{{"model", "bench"}, {"stream", true}, {"messages", {question}}}.dump(),
        false);
    const std::string through_stream = post(
        "/v1/chat/completions",
        nlohmann::json{{"model", "custom/bench"}, {"stream", true}, {"messages", {question}}}.dump(), true);
    std::vector<double> first_added, gaps;
    size_t held_back = 0, incomplete = 0;
    for (int round = 0; round < k_stream_rounds; ++round) {
      std::optional<std::vector<double>> d, t;
      if (round % 2 == 0) {
        d = stream_arrivals(direct, direct_stream);
        t = stream_arrivals(through, through_stream);
      } else {
        t = stream_arrivals(through, through_stream);
        d = stream_arrivals(direct, direct_stream);
      }
      if (!d || !t || d->empty() || t->empty()) {
        std::fprintf(stderr, "a streamed request failed\n");
        return 1;
      }
      if (t->size() != static_cast<size_t>(k_chunks + 1)) ++incomplete;
      first_added.push_back(t->front() - d->front());
      for (size_t i = 1; i < t->size(); ++i) {
        const double gap = (*t)[i] - (*t)[i - 1];
        gaps.push_back(gap);
        if (gap < k_held_back_ms) ++held_back;
      }
    }
    std::printf("(b) streamed completion of %d chunks %lld ms apart, %d rounds each way, interleaved\n", k_chunks,
                static_cast<long long>(k_gap_ms), k_stream_rounds);
    std::printf("    added delay of the first chunk: median %.3f ms, p99 %.3f ms (target: p99 under 5 ms)\n",
                percentile(first_added, 50), percentile(first_added, 99));
    std::printf("    gaps between chunks through this program: min %.1f ms, median %.1f ms, max %.1f ms\n",
                percentile(gaps, 0), percentile(gaps, 50), percentile(gaps, 100));
    std::printf("    every gap kept (no chunk held back): %s (%zu of %zu gaps under %.0f ms; %zu streams incomplete)\n",
                held_back == 0 && incomplete == 0 ? "yes" : "no", held_back, gaps.size(), k_held_back_ms, incomplete);
    std::printf("    load: %s\n", load_average().c_str());
    tovan::bench::print_target("chat: streamed first byte added, p99 < 5 ms",
                               fmt::format("{:.3f} ms", percentile(first_added, 99)), "-",
                               percentile(first_added, 99) < 5.0 && held_back == 0 && incomplete == 0);

    // (d) the programs as processes of their own
    provider.answer(test::openai_whole_answer("Hi there."));
    if (!measure_programs(provider, dir, direct_request, through_request)) return 1;
  }

  // (c) the live copy at three chat sizes
  std::printf("(c) added latency of naming a synced chat (live copy), interleaved with the same request unnamed\n");
  std::printf("    load before: %s\n", load_average().c_str());
  bool copy_met = true;
  int serial = 0;
  const nlohmann::json whole_base = {{"model", "custom/bench"}, {"messages", {question}}};
  const nlohmann::json stream_base = {{"model", "custom/bench"}, {"stream", true}, {"messages", {question}}};
  std::vector<std::string> short_texts;
  for (int i = 0; i < k_copy_stream_chunks; ++i) short_texts.push_back(fmt::format("piece {} ", i));
  for (const int size : {10, 1'000, 10'000}) {
    const std::string id = fmt::format("bench-{}", size);
    const fs::path file = dir / "data" / "chats" / (id + ".json");
    write_synced_chat(file, id, size);
    const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
    provider.answer(test::openai_whole_answer("Hi there."));
    (void)copy_added(through, whole_base, id, 20, serial);  // warm up
    auto whole = copy_added(through, whole_base, id, k_copy_rounds, serial);
    provider.answer(test::openai_stream(short_texts, 0));
    auto streamed = copy_added(through, stream_base, id, k_copy_stream_rounds, serial);
    if (!whole || !streamed) {
      std::fprintf(stderr, "a live-copy request failed\n");
      return 1;
    }
    const double whole_median = percentile(*whole, 50), stream_median = percentile(*streamed, 50);
    copy_met = copy_met && whole_median < 1.0 && stream_median < 1.0;
    std::printf("    %6d messages (%.1f MB): whole %d rounds median %.3f ms p99 %.3f ms; stream %d rounds median %.3f "
                "ms p99 %.3f ms\n",
                size, mb, k_copy_rounds, whole_median, percentile(*whole, 99), k_copy_stream_rounds, stream_median,
                percentile(*streamed, 99));
  }
  std::printf("    load after: %s\n", load_average().c_str());
  std::printf("    target (median under 1 ms at every size) met: %s\n", copy_met ? "yes" : "no");
  tovan::bench::print_target("chat: live copy adds a median under 1 ms (10 to 10,000 messages)",
                             copy_met ? "under 1 ms" : "over 1 ms", "-", copy_met);

  stop_server(*state);
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  std::_Exit(0);  // the run time's threads are still parked
}
