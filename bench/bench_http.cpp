// The local HTTP API under load beside nginx, in the same run: wrk with
// keep-alive, 64 connections for 10 s, against GET / and the guarded GET
// /v1/tovan/devices as a phone sends it (its device header, 10 phones stored),
// and against nginx serving files of the same sizes. Prints
// requests per second, p99 latency and socket errors of both, and the ratio.
// Then h2load on the same routes, in interleaved rounds (medians printed, with
// the machine's load): our server over HTTP/1.1 and over HTTP/2 in clear text
// (10 streams per connection, and 1 for information), and nginx's h2c listener.
// Everything listens on 127.0.0.1 (our server on 0.0.0.0, called on loopback).
// Needs wrk, h2load and nginx on PATH (scripts/bench installs them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
constexpr int k_wrk_threads = 4;
constexpr int k_seconds = 10;
constexpr unsigned k_server_threads = 4;  // our run time's threads; nginx gets as many workers
constexpr const char* k_code = "tovan-bnch-bnch-bnch";
constexpr int k_stored_phones = 10;
constexpr const char* k_phone_header = "x-tovan-device: phone-3";
constexpr int k_h2load_rounds = 3;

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

struct Figures {
  double requests_per_second = 0;
  std::string p99 = "?";
  std::string socket_errors = "none";
  std::string non_2xx = "0";
};

std::string line_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  auto value = text.substr(start, text.find('\n', start) - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

std::optional<Figures> run_wrk(const std::string& url, const std::vector<std::string>& headers) {
  std::vector<std::string> argv{"wrk", "--latency", fmt::format("-t{}", k_wrk_threads),
                                fmt::format("-c{}", k_connections), fmt::format("-d{}s", k_seconds)};
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back(url);
  auto run = platform::run_process(argv, "");
  if (!run || run->exit_code != 0) {
    std::fprintf(stderr, "wrk failed: %s\n", run ? run->err.c_str() : run.error().c_str());
    return std::nullopt;
  }
  Figures f;
  f.requests_per_second = std::atof(line_after(run->out, "Requests/sec:").c_str());
  if (auto p99 = line_after(run->out, "\n     99%"); !p99.empty()) f.p99 = p99;
  if (auto errors = line_after(run->out, "Socket errors:"); !errors.empty()) f.socket_errors = errors;
  if (auto non2xx = line_after(run->out, "Non-2xx or 3xx responses:"); !non2xx.empty()) f.non_2xx = non2xx;
  return f;
}

struct LoadFigures {
  double requests_per_second = 0;
  double mean_ms = 0;
  double max_ms = 0;
  uint64_t failed = 0;
  std::string load;  // the machine's 1-minute load average after the run
};

// h2load prints times as "850us", "1.23ms" or "2.5s".
double to_ms(const std::string& text) {
  const double value = std::atof(text.c_str());
  if (text.ends_with("us")) return value / 1000;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("s")) return value * 1000;
  return value;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// streams 0: HTTP/1.1 (one request at a time per connection).
std::optional<LoadFigures> run_h2load(const std::string& url, const std::vector<std::string>& headers, int streams) {
  std::vector<std::string> argv{"h2load", fmt::format("-c{}", k_connections), fmt::format("-t{}", k_wrk_threads),
                                fmt::format("-D{}", k_seconds)};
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
  LoadFigures f;
  // "finished in 10.00s, 12345.60 req/s, 1.23MB/s"
  const auto finished = line_after(run->out, "finished in");
  if (const auto comma = finished.find(", "); comma != std::string::npos)
    f.requests_per_second = std::atof(finished.c_str() + comma + 2);
  // "requests: N total, N started, N done, N succeeded, N failed, ..."
  const auto requests = line_after(run->out, "requests:");
  if (const auto at = requests.find(" succeeded, "); at != std::string::npos)
    f.failed = std::strtoull(requests.c_str() + at + 12, nullptr, 10);
  // "time for request:   min   max   mean   sd   +/- sd"
  std::vector<std::string> times;
  std::string word;
  for (std::istringstream in(line_after(run->out, "time for request:")); in >> word;) times.push_back(word);
  if (times.size() >= 3) {
    f.max_ms = to_ms(times[1]);
    f.mean_ms = to_ms(times[2]);
  }
  f.load = load_average();
  return f;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_row(const std::string& name, const Figures& f) {
  std::printf("  %-34s %12.0f req/s   p99 %-9s socket errors: %s; non-2xx: %s\n", name.c_str(), f.requests_per_second,
              f.p99.c_str(), f.socket_errors.c_str(), f.non_2xx.c_str());
}

}  // namespace

int main() {
  for (const char* tool : {"wrk", "h2load", "nginx"}) {
    if (!platform::find_program(tool)) {
      std::fprintf(stderr, "bench_http needs %s on PATH (scripts/bench installs it)\n", tool);
      return 1;
    }
  }
  char tmpl[] = "/tmp/tovan-bench-http-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  record_data_dir(dir / "data");
  fs::create_directories(dir / "data");
  // Ten phones already linked; the one calling is among them.
  {
    std::string devices = "{\"devices\":[";
    for (int i = 0; i < k_stored_phones; ++i)
      devices += fmt::format(R"({}{{"id":"phone-{}","name":"Phone {}","first_seen":1700000000000,"last_seen":{}}})",
                             i ? "," : "", i, i, 1'700'000'000'000 + i);
    devices += "],\"blocked\":[\"old-phone\"]}";
    std::ofstream(dir / "data" / "devices.json") << devices;
  }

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

  // nginx serves files of the same sizes as our two replies.
  const fs::path www = dir / "www";
  fs::create_directories(www);
  std::ofstream(www / "greeting.txt") << k_greeting;
  const std::string auth = fmt::format("Authorization: Bearer {}", k_code);
  {
    // The same bytes as our reply to the phone.
    const auto reply = http_get(state->http_client, fmt::format("http://127.0.0.1:{}/v1/tovan/devices", ours),
                                {{"authorization", fmt::format("Bearer {}", k_code)}, {"x-tovan-device", "phone-3"}});
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "the guarded list did not answer\n");
      return 1;
    }
    std::ofstream(www / "devices.json") << reply->body;
  }
  const int theirs = tovan::test::free_tcp_port();
  const int theirs_h2 = tovan::test::free_tcp_port();
  std::ofstream(dir / "nginx.conf") << fmt::format(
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
      "  server {{ listen 127.0.0.1:{2}; root {3}; }}\n"
      "  server {{ listen 127.0.0.1:{4} http2; root {3}; }}\n"
      "}}\n",
      k_server_threads, dir.string(), theirs, www.string(), theirs_h2);
  // Its workers drop root and must be able to read the files.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  auto nginx = platform::spawn_process(
      {"nginx", "-p", dir.string(), "-e", (dir / "nginx-error.log").string(), "-c", (dir / "nginx.conf").string(),
       "-g", "daemon off;"});
  if (!nginx || !wait_for_port(theirs) || !wait_for_port(theirs_h2)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  std::printf("HTTP API beside nginx: wrk, %d connections, %d threads, %d s each, keep-alive; %u server threads and "
              "%u nginx workers\n",
              k_connections, k_wrk_threads, k_seconds, k_server_threads, k_server_threads);
  struct Pair {
    std::string name;
    std::string our_path;
    std::string their_path;
    std::vector<std::string> headers;
  };
  const Pair pairs[] = {
      {"GET / (greeting, 78 bytes)", "/", "/greeting.txt", {}},
      {fmt::format("GET /v1/tovan/devices (guarded, {} phones stored, device header)", k_stored_phones),
       "/v1/tovan/devices", "/devices.json", {auth, k_phone_header}},
  };
  int status = 0;
  for (const auto& p : pairs) {
    auto a = run_wrk(fmt::format("http://127.0.0.1:{}{}", ours, p.our_path), p.headers);
    auto b = run_wrk(fmt::format("http://127.0.0.1:{}{}", theirs, p.their_path), p.headers);
    if (!a || !b) {
      status = 1;
      continue;
    }
    std::printf("%s\n", p.name.c_str());
    print_row("Tovan Desktop", *a);
    print_row("nginx (file of the same size)", *b);
    std::printf("  ratio Tovan Desktop / nginx: %.2f\n",
                b->requests_per_second > 0 ? a->requests_per_second / b->requests_per_second : 0.0);
  }

  // h2load: the sides take turns within each round, so a change of the
  // machine's load falls on all of them alike.
  std::printf("\nHTTP/1.1 and HTTP/2 beside nginx: h2load, %d connections, %d threads, %d s each, %d interleaved "
              "rounds, medians\n",
              k_connections, k_wrk_threads, k_seconds, k_h2load_rounds);
  struct Side {
    std::string name;
    int port;
    bool nginx;
    int streams;
  };
  const Side sides[] = {
      {"Tovan Desktop HTTP/1.1 (--h1)", ours, false, 0},
      {"Tovan Desktop HTTP/2 (-m 10)", ours, false, 10},
      {"Tovan Desktop HTTP/2 (-m 1, for information)", ours, false, 1},
      {"nginx h2c (-m 10, file of the same size)", theirs_h2, true, 10},
  };
  for (const auto& p : pairs) {
    std::vector<std::vector<LoadFigures>> runs(std::size(sides));
    for (int round = 0; round < k_h2load_rounds; ++round) {
      for (size_t i = 0; i < std::size(sides); ++i) {
        const auto& side = sides[i];
        auto f = run_h2load(fmt::format("http://127.0.0.1:{}{}", side.port, side.nginx ? p.their_path : p.our_path),
                            p.headers, side.streams);
        if (!f) {
          status = 1;
          continue;
        }
        runs[i].push_back(*f);
      }
    }
    std::printf("%s\n", p.name.c_str());
    std::vector<double> medians;
    for (size_t i = 0; i < std::size(sides); ++i) {
      std::vector<double> rps, mean, max;
      uint64_t failed = 0;
      std::string loads;
      for (const auto& f : runs[i]) {
        rps.push_back(f.requests_per_second);
        mean.push_back(f.mean_ms);
        max.push_back(f.max_ms);
        failed += f.failed;
        loads += (loads.empty() ? "" : " ") + f.load;
      }
      medians.push_back(median(rps));
      std::printf("  %-46s %10.0f req/s   mean %7.2f ms   max %8.2f ms   failed %llu   load %s\n",
                  sides[i].name.c_str(), medians.back(), median(mean), median(max),
                  static_cast<unsigned long long>(failed), loads.c_str());
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  ratio our HTTP/2 / our HTTP/1.1: %.2f; our HTTP/2 / nginx h2c: %.2f\n",
                ratio(medians[1], medians[0]), ratio(medians[1], medians[3]));
  }

  platform::kill_process_group(nginx->pid);
  platform::wait_process(nginx->pid);
  stop_server(*state);
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  std::_Exit(status);  // the run time's threads are still parked
}
