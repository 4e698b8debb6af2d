// The local HTTP API under load beside nginx, in the same run. Both servers
// get one core and one thread (our run time's one thread, one nginx worker)
// on core 0; the load generator runs on core 1, so neither side shares its
// core with the load. Cores 2 and up are left alone.
//
// wrk with keep-alive, 64 connections, in five interleaved rounds (ours, then
// nginx, in every round; medians printed with the machine's 1-minute load),
// against GET / and the guarded GET /v1/tovan/devices as a phone sends it
// (its access code, its device headers, 10 phones stored), and nginx serving
// files of the same bytes.
//
// Then h2load -c64 -m10 on the same routes, also interleaved, with four cores
// a side: the program itself (started as the user starts it, its run time's
// four threads) and an nginx of four workers, both pinned to cores 0-3, and
// h2load's four threads on cores 4-7. Sides: the program over HTTP/1.1 (for
// information) and over h2c, TOVAN_BENCH_PROGRAM's build over h2c when set
// (another build of the program, e.g. main's), and nginx's h2c listener.
//
// Everything listens on 127.0.0.1 (our server on 0.0.0.0, called on loopback).
// Needs wrk, h2load, nginx and taskset on PATH (scripts/bench installs them),
// and 8 cores for the h2load part.
// TOVAN_BENCH_HTTP_SECONDS sets the length of each run (default 5);
// TOVAN_BENCH_HTTP_HOLD=N only starts both servers, prints their ports and
// keeps them up for N seconds (to profile them under a load run by hand).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_program.h"
#include "bench_targets.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/state.h"
#include "platform/process.h"
#include "server/routes.h"
#include "server/server.h"
#include "support/ports.h"

namespace fs = std::filesystem;
using namespace tovan;

namespace {

constexpr int k_connections = 64;
constexpr int k_load_threads = 2;
constexpr int k_server_core = 0;
constexpr int k_load_core = 1;
constexpr unsigned k_server_threads = 1;  // our run time's threads; nginx gets as many workers
// Five rounds for wrk: the median then holds against a couple of rounds that
// another program on the machine disturbed. h2load's comparison is for information.
constexpr int k_rounds = 5;
constexpr int k_h2load_rounds = 5;
// The h2load part: each server on these four cores, h2load on the next four.
constexpr const char* k_h2_server_cores = "0-3";
constexpr const char* k_h2_load_cores = "4-7";
constexpr int k_h2_cores = 4;
constexpr int k_h2_streams = 10;
constexpr const char* k_code = "tovan-bnch-bnch-bnch";
constexpr int k_stored_phones = 10;
constexpr const char* k_phone_id = "phone-3";
constexpr const char* k_phone_name = "Phone 3";
// The targets this server is held to.
constexpr double k_target_ratio = 0.5;
constexpr double k_target_p99_ms = 5.0;

int seconds_per_run() {
  const char* set = std::getenv("TOVAN_BENCH_HTTP_SECONDS");
  const int n = set ? std::atoi(set) : 0;
  return n > 0 ? n : 5;
}

bool answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool wait_for_port(int port) {
  for (int i = 0; i < 200; ++i) {
    if (answers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

bool pin_to_core(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string line_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  auto value = text.substr(start, text.find('\n', start) - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

// wrk and h2load print times as "850.00us", "1.23ms", "2.50s" or "1.00m".
double to_ms(const std::string& text) {
  const double value = std::atof(text.c_str());
  if (text.ends_with("us")) return value / 1000;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("m")) return value * 60'000;
  if (text.ends_with("s")) return value * 1000;
  return value;
}

// The numbers that follow each key in wrk's "Socket errors: connect 0, read 1, ..." line, summed.
uint64_t sum_of_counts(const std::string& line) {
  uint64_t total = 0;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    if (!word.empty() && std::isdigit(static_cast<unsigned char>(word.front())))
      total += std::strtoull(word.c_str(), nullptr, 10);
  }
  return total;
}

struct Figures {
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  uint64_t errors = 0;  // socket errors and replies other than 2xx/3xx
  std::string load;     // the machine's 1-minute load average after the run
};

std::vector<std::string> on_load_core(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"taskset", "-c", std::to_string(k_load_core)});
  return argv;
}

std::optional<Figures> run_wrk(const std::string& url, const std::vector<std::string>& headers) {
  std::vector<std::string> argv{"wrk", "--latency", fmt::format("-t{}", k_load_threads),
                                fmt::format("-c{}", k_connections), fmt::format("-d{}s", seconds_per_run())};
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back(url);
  auto run = platform::run_process(on_load_core(argv), "");
  if (!run || run->exit_code != 0) {
    std::fprintf(stderr, "wrk failed: %s\n", run ? run->err.c_str() : run.error().c_str());
    return std::nullopt;
  }
  Figures f;
  f.requests_per_second = std::atof(line_after(run->out, "Requests/sec:").c_str());
  f.p50_ms = to_ms(line_after(run->out, "\n     50%"));
  f.p99_ms = to_ms(line_after(run->out, "\n     99%"));
  f.errors = sum_of_counts(line_after(run->out, "Socket errors:")) +
             std::strtoull(line_after(run->out, "Non-2xx or 3xx responses:").c_str(), nullptr, 10);
  f.load = load_average();
  return f;
}

// streams 0: HTTP/1.1 (one request at a time per connection).
std::optional<Figures> run_h2load(const std::string& url, const std::vector<std::string>& headers, int streams) {
  std::vector<std::string> argv{"taskset", "-c", k_h2_load_cores, "h2load", fmt::format("-c{}", k_connections),
                                fmt::format("-t{}", k_h2_cores), fmt::format("-D{}", seconds_per_run())};
  if (streams == 0) {
    argv.insert(argv.end(), {"--h1", "-m1"});
  } else {
    argv.push_back(fmt::format("-m{}", streams));
  }
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back(url);
  auto run = platform::run_process(argv, "");
  if (!run || run->exit_code != 0) {
    std::fprintf(stderr, "h2load failed: %s\n", run ? run->err.c_str() : run.error().c_str());
    return std::nullopt;
  }
  Figures f;
  // "finished in 10.00s, 12345.60 req/s, 1.23MB/s"
  const auto finished = line_after(run->out, "finished in");
  if (const auto comma = finished.find(", "); comma != std::string::npos)
    f.requests_per_second = std::atof(finished.c_str() + comma + 2);
  // "requests: N total, N started, N done, N succeeded, N failed, N errored, N timeout"
  const auto requests = line_after(run->out, "requests:");
  if (const auto at = requests.find(" succeeded, "); at != std::string::npos)
    f.errors = std::strtoull(requests.c_str() + at + 12, nullptr, 10);
  // "time for request:   min   max   mean   sd   +/- sd": h2load has no percentiles,
  // so the mean stands in the p50 column and the max in the p99 column.
  std::vector<std::string> times;
  std::string word;
  for (std::istringstream in(line_after(run->out, "time for request:")); in >> word;) times.push_back(word);
  if (times.size() >= 3) {
    f.p99_ms = to_ms(times[1]);
    f.p50_ms = to_ms(times[2]);
  }
  f.load = load_average();
  return f;
}

struct Summary {
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  uint64_t errors = 0;
  std::string loads;
};

Summary summarise(const std::vector<Figures>& runs) {
  Summary s;
  std::vector<double> rps, p50, p99;
  for (const auto& f : runs) {
    rps.push_back(f.requests_per_second);
    p50.push_back(f.p50_ms);
    p99.push_back(f.p99_ms);
    s.errors += f.errors;
    s.loads += (s.loads.empty() ? "" : " ") + f.load;
  }
  s.requests_per_second = median(rps);
  s.p50_ms = median(p50);
  s.p99_ms = median(p99);
  return s;
}

void print_side(const std::string& name, const Summary& s, const char* p50_label = "p50", const char* p99_label = "p99") {
  std::printf("  %-44s %9.0f req/s   %s %7.3f ms   %s %7.3f ms   errors %llu   load %s\n", name.c_str(),
              s.requests_per_second, p50_label, s.p50_ms, p99_label, s.p99_ms,
              static_cast<unsigned long long>(s.errors), s.loads.c_str());
}

// The interleaved wrk rounds; 1 when a run failed.
int run_rounds(int ours, int theirs, const std::vector<std::string>& phone_headers) {
  int status = 0;
  const int seconds = seconds_per_run();
  std::printf("HTTP API beside nginx: wrk, %d connections, %d s each, %d interleaved rounds, medians; %u server "
              "thread and %u nginx worker on core %d, the load (%d threads) on core %d\n",
              k_connections, seconds, k_rounds, k_server_threads, k_server_threads, k_server_core, k_load_threads,
              k_load_core);
  struct Case {
    std::string name;
    std::string our_path;
    std::string their_path;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"GET / (greeting, 78 bytes)", "/", "/greeting.txt", {}},
      {fmt::format("GET /v1/tovan/devices (guarded, {} phones stored, the phone's headers)", k_stored_phones),
       "/v1/tovan/devices", "/devices.json", phone_headers},
  };
  bool targets_met = true;
  for (const auto& c : cases) {
    std::vector<Figures> ours_runs, theirs_runs;
    for (int round = 0; round < k_rounds; ++round) {
      auto a = run_wrk(fmt::format("http://127.0.0.1:{}{}", ours, c.our_path), c.headers);
      auto b = run_wrk(fmt::format("http://127.0.0.1:{}{}", theirs, c.their_path), c.headers);
      if (!a || !b) {
        status = 1;
        continue;
      }
      ours_runs.push_back(*a);
      theirs_runs.push_back(*b);
    }
    const auto a = summarise(ours_runs);
    const auto b = summarise(theirs_runs);
    const double ratio = b.requests_per_second > 0 ? a.requests_per_second / b.requests_per_second : 0.0;
    const bool met = ratio >= k_target_ratio && a.p99_ms < k_target_p99_ms && a.errors == 0 && !ours_runs.empty();
    targets_met = targets_met && met;
    std::printf("%s\n", c.name.c_str());
    print_side("Tovan Desktop", a);
    print_side("nginx (file of the same bytes)", b);
    std::printf("  ratio Tovan Desktop / nginx: %.2f (target >= %.1f, p99 < %.0f ms, 0 errors: %s)\n", ratio,
                k_target_ratio, k_target_p99_ms, met ? "met" : "NOT met");
    tovan::bench::print_target(fmt::format("http: {} >= {:.1f}x nginx", c.name, k_target_ratio),
                               fmt::format("{:.0f} req/s ({:.2f}x)", a.requests_per_second, ratio),
                               fmt::format("nginx {:.0f} req/s", b.requests_per_second), met);
  }
  std::printf("targets: %s\n", targets_met ? "met" : "NOT met");

  return status;
}

// One server of the h2load part: the program (this build's or another's) or nginx.
struct H2Side {
  std::string name;
  int port;
  bool nginx;
  int streams;  // 0: HTTP/1.1
};

struct H2Case {
  std::string name;
  std::string our_path;
  std::string their_path;
  std::vector<std::string> headers;
};

// The h2load rounds over the sides, interleaved; 1 when a run failed. The
// first side is this build over HTTP/1.1, the second this build over h2c and
// the last nginx's h2c.
int run_h2_rounds(const std::vector<H2Side>& sides, const std::vector<H2Case>& cases) {
  int status = 0;
  std::printf("\nHTTP/1.1 and HTTP/2 beside nginx: h2load -c%d -m%d, %d s each, %d interleaved rounds, medians "
              "(h2load gives mean and max, no percentiles); each server pinned to cores %s (the program's %d run "
              "time threads, %d nginx workers), h2load's %d threads on cores %s\n",
              k_connections, k_h2_streams, seconds_per_run(), k_h2load_rounds, k_h2_server_cores, k_h2_cores,
              k_h2_cores, k_h2_cores, k_h2_load_cores);
  for (const auto& c : cases) {
    std::vector<std::vector<Figures>> runs(sides.size());
    for (int round = 0; round < k_h2load_rounds; ++round) {
      for (size_t i = 0; i < sides.size(); ++i) {
        const auto& side = sides[i];
        auto f = run_h2load(fmt::format("http://127.0.0.1:{}{}", side.port, side.nginx ? c.their_path : c.our_path),
                            c.headers, side.streams);
        if (!f) {
          status = 1;
          continue;
        }
        runs[i].push_back(*f);
      }
    }
    std::printf("%s\n", c.name.c_str());
    std::vector<Summary> summaries;
    for (size_t i = 0; i < sides.size(); ++i) {
      summaries.push_back(summarise(runs[i]));
      print_side(sides[i].name, summaries.back(), "mean", "max");
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const auto& h1 = summaries.front();
    const auto& h2 = summaries[1];
    const auto& nginx = summaries.back();
    std::printf("  ratio our HTTP/2 / our HTTP/1.1: %.2f; our HTTP/2 / nginx h2c: %.2f", ratio(h2.requests_per_second,
                h1.requests_per_second), ratio(h2.requests_per_second, nginx.requests_per_second));
    for (size_t i = 2; i + 1 < sides.size(); ++i)
      std::printf("; %s / nginx h2c: %.2f", sides[i].name.c_str(),
                  ratio(summaries[i].requests_per_second, nginx.requests_per_second));
    std::printf("\n");
    if (!c.headers.empty()) {  // the guarded GET with the phone's headers
      const double r = ratio(h2.requests_per_second, nginx.requests_per_second);
      tovan::bench::print_target("http: guarded GET over h2c >= 0.5x nginx h2c (4 cores each)",
                                 fmt::format("{:.0f} req/s ({:.2f}x)", h2.requests_per_second, r),
                                 fmt::format("nginx h2c {:.0f} req/s", nginx.requests_per_second),
                                 r >= 0.5 && h2.errors == 0 && !runs[1].empty());
    }
  }
  return status;
}

// nginx serving the files in www: one listener of HTTP/1.1 and one of h2c.
std::string nginx_config(const fs::path& dir, const fs::path& www, int workers, int port, int h2_port) {
  return fmt::format(
      "worker_processes {0};\n"
      "pid {1}/nginx.pid;\n"
      "error_log {1}/nginx-error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{\n"
      "  access_log off;\n"
      "  client_body_temp_path {1}/body; proxy_temp_path {1}/proxy; fastcgi_temp_path {1}/fastcgi;\n"
      "  uwsgi_temp_path {1}/uwsgi; scgi_temp_path {1}/scgi;\n"
      "  default_type text/plain;\n"
      "  keepalive_requests 1000000;\n"
      // nginx at its best: no open and stat of the file per request.
      "  open_file_cache max=16; open_file_cache_valid 60s;\n"
      "  server {{ listen 127.0.0.1:{2}{5}; root {3}; }}\n"
      "  server {{ listen 127.0.0.1:{4} http2{5}; root {3}; }}\n"
      "}}\n",
      workers, dir.string(), port, www.string(), h2_port,
      // Several workers each get their share of the connections.
      workers > 1 ? " reuseport" : "");
}

std::optional<platform::Child> start_nginx(const fs::path& dir, const char* cores) {
  auto nginx = platform::spawn_process({"taskset", "-c", cores, "nginx", "-p", dir.string(), "-e",
                                        (dir / "nginx-error.log").string(), "-c", (dir / "nginx.conf").string(), "-g",
                                        "daemon off;"});
  if (!nginx) return std::nullopt;
  return *nginx;
}

// The program started as the user starts it, on the h2 server cores, with
// the bench's access code and stored phones in a data folder of its own.
std::optional<platform::Child> start_program(const std::string& program, const fs::path& root, int port,
                                             const std::string& devices) {
  const fs::path data = root / "appdata" / "com.kemro.tovan.desktop";
  for (const fs::path& sub : {data, root / "config", root / "runtime", root / "tmp", root / "home"})
    fs::create_directories(sub);
  fs::permissions(root / "runtime", fs::perms::owner_all);
  std::ofstream(data / "settings.json") << fmt::format(R"({{"port": {}, "access_code": "{}"}})", port, k_code);
  std::ofstream(data / "devices.json") << devices;
  platform::SpawnOptions options;
  for (auto& e : tovan::bench::sandbox_env(root))
    for (const char* name : {"APPDATA=", "HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "TMPDIR="})
      if (e.starts_with(name)) options.env.push_back(e);
  auto child = platform::spawn_process({"taskset", "-c", k_h2_server_cores, "env", "-u", "DISPLAY", "-u",
                                        "WAYLAND_DISPLAY", program, "--minimized"},
                                       options);
  if (!child || !wait_for_port(port)) {
    std::fprintf(stderr, "%s did not start\n", program.c_str());
    if (child) {
      platform::kill_process_group(child->pid);
      platform::wait_process(child->pid);
    }
    return std::nullopt;
  }
  return *child;
}


}  // namespace

int main() {
  for (const char* tool : {"wrk", "h2load", "nginx", "taskset"}) {
    if (!platform::find_program(tool)) {
      std::fprintf(stderr, "bench_http needs %s on PATH (scripts/bench installs it)\n", tool);
      return 1;
    }
  }
  if (std::thread::hardware_concurrency() < 2 || !pin_to_core(k_server_core)) {
    std::fprintf(stderr, "bench_http needs cores %d and %d\n", k_server_core, k_load_core);
    return 1;
  }
  char tmpl[] = "/tmp/tovan-bench-http-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  record_data_dir(dir / "data");
  fs::create_directories(dir / "data");
  // Ten phones already linked; the one calling is among them.
  std::string devices_json;
  {
    std::string& devices = devices_json;
    devices = "{\"devices\":[";
    for (int i = 0; i < k_stored_phones; ++i)
      devices += fmt::format(R"({}{{"id":"phone-{}","name":"Phone {}","first_seen":1700000000000,"last_seen":{}}})",
                             i ? "," : "", i, i, 1'700'000'000'000 + i);
    devices += "],\"blocked\":[\"old-phone\"]}";
    std::ofstream(dir / "data" / "devices.json") << devices;
  }

  // Started from the pinned thread: the run time's threads and the blocking
  // pool stay on the server's core, and so does nginx, spawned from here.
  start_runtime(k_server_threads);
  auto state = std::make_shared<AppState>();
  state->settings_path = dir / "data" / "settings.json";
  state->settings.access_code = k_code;
  const int ours = tovan::test::free_tcp_port();
  state->settings.port = static_cast<uint16_t>(ours);
  restart_server(state);
  if (!wait_for_port(ours)) {
    std::fprintf(stderr, "our server did not start: %s\n", server_status(*state).c_str());
    return 1;
  }

  // nginx serves files of the same bytes as our two replies.
  const fs::path www = dir / "www";
  fs::create_directories(www);
  std::ofstream(www / "greeting.txt") << k_greeting;
  const std::vector<std::string> phone_headers{fmt::format("Authorization: Bearer {}", k_code),
                                               fmt::format("x-tovan-device: {}", k_phone_id),
                                               fmt::format("x-tovan-device-name: {}", k_phone_name)};
  {
    const auto reply = http_get(state->http_client, fmt::format("http://127.0.0.1:{}/v1/tovan/devices", ours),
                                {{"authorization", fmt::format("Bearer {}", k_code)},
                                 {"x-tovan-device", k_phone_id},
                                 {"x-tovan-device-name", k_phone_name}});
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "the guarded list did not answer\n");
      return 1;
    }
    std::ofstream(www / "devices.json") << reply->body;
  }
  const int theirs = tovan::test::free_tcp_port();
  const int theirs_h2 = tovan::test::free_tcp_port();
  std::ofstream(dir / "nginx.conf") << nginx_config(dir, www, k_server_threads, theirs, theirs_h2);
  // Its workers drop root and must be able to read the files.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  auto nginx = start_nginx(dir, std::to_string(k_server_core).c_str());
  if (!nginx || !wait_for_port(theirs) || !wait_for_port(theirs_h2)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  int status = 0;
  if (const char* hold = std::getenv("TOVAN_BENCH_HTTP_HOLD")) {
    std::printf("ours http://127.0.0.1:%d/ nginx http://127.0.0.1:%d/ (h2c %d), phone headers:", ours, theirs,
                theirs_h2);
    for (const auto& h : phone_headers) std::printf(" -H '%s'", h.c_str());
    std::printf("\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
  } else {
    status = run_rounds(ours, theirs, phone_headers);
  }

  // The h2load part: four cores a side.
  std::vector<platform::Child> programs;
  std::optional<platform::Child> nginx4;
  if (std::getenv("TOVAN_BENCH_HTTP_HOLD")) {
  } else if (std::thread::hardware_concurrency() < 2 * k_h2_cores) {
    std::printf("\nh2load part skipped: it needs %d cores\n", 2 * k_h2_cores);
  } else {
    const fs::path dir4 = dir / "nginx4";
    fs::create_directories(dir4);
    fs::permissions(dir4, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const int nginx4_port = tovan::test::free_tcp_port();
    const int nginx4_h2 = tovan::test::free_tcp_port();
    std::ofstream(dir4 / "nginx.conf") << nginx_config(dir4, www, k_h2_cores, nginx4_port, nginx4_h2);
    nginx4 = start_nginx(dir4, k_h2_server_cores);
    std::vector<H2Side> sides;
    const int ours4 = tovan::test::free_tcp_port();
    if (auto p = start_program(TOVAN_BINARY, dir / "program", ours4, devices_json)) programs.push_back(*p);
    sides.push_back({"Tovan Desktop HTTP/1.1 (--h1, for information)", ours4, false, 0});
    sides.push_back({fmt::format("Tovan Desktop HTTP/2 (-m {})", k_h2_streams), ours4, false, k_h2_streams});
    if (const char* other = std::getenv("TOVAN_BENCH_PROGRAM"); other && *other) {
      const int peer = tovan::test::free_tcp_port();
      if (auto p = start_program(other, dir / "peer", peer, devices_json)) programs.push_back(*p);
      sides.push_back({fmt::format("TOVAN_BENCH_PROGRAM HTTP/2 (-m {})", k_h2_streams), peer, false, k_h2_streams});
    }
    sides.push_back({fmt::format("nginx h2c (-m {}, file of the same bytes)", k_h2_streams), nginx4_h2, true,
                     k_h2_streams});
    if (!nginx4 || !wait_for_port(nginx4_h2) || programs.size() + 2 != sides.size()) {
      std::fprintf(stderr, "the h2load part's servers did not start\n");
      status = 1;
    } else {
      const std::vector<H2Case> cases = {
          {"GET / (greeting, 78 bytes)", "/", "/greeting.txt", {}},
          {fmt::format("GET /v1/tovan/devices (guarded, {} phones stored, the phone's headers)", k_stored_phones),
           "/v1/tovan/devices", "/devices.json", phone_headers},
      };
      status |= run_h2_rounds(sides, cases);
    }
  }
  for (auto& p : programs) {
    platform::kill_process_group(p.pid);
    platform::wait_process(p.pid);
  }
  if (nginx4) {
    platform::kill_process_group(nginx4->pid);
    platform::wait_process(nginx4->pid);
  }
  platform::kill_process_group(nginx->pid);
  platform::wait_process(nginx->pid);
  stop_server(*state);
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  std::_Exit(status);  // the run time's threads are still parked
}
