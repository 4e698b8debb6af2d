// The paired phone's request latency while a host of the phone's network
// holds slow heads open: 40 addresses with 64 connections each (2,560, more
// than the server's 2,048), each sending half a request head and reconnecting
// whenever the server closes it. Beside it the same phone against the idle
// server, in interleaved rounds. Loopback addresses 127.0.1.x play the
// network (the listener counts them as callers off this PC); the phone is
// 127.0.1.200 in the same /24. Figures: p50 and p99 over the round's
// requests, medians over rounds, on a kept connection (a proven phone) and
// on a new connection per request (a phone coming back).
#include <poll.h>

#include "route_bench.h"
#include "server/http1.h"
#include "server/routes.h"

namespace tovan::bench {
namespace {

constexpr int k_addresses = 40;
constexpr int k_per_address = 64;
constexpr int k_rounds = 3;
constexpr int k_requests = 300;

int connect_from(const std::string& from, int port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The slow heads: every connection sends half a head and waits; a closed one
// is opened again at once.
class Churn {
 public:
  Churn(int port) : port_(port) {
    thread_ = std::thread([this] { run(); });
  }
  ~Churn() {
    stop_ = true;
    thread_.join();
  }
  uint64_t reconnects() const { return reconnects_; }

 private:
  void run() {
    std::vector<pollfd> fds(k_addresses * k_per_address);
    std::vector<std::string> from(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
      from[i] = fmt::format("127.0.1.{}", 1 + i / k_per_address);
      fds[i] = {open(from[i]), POLLIN, 0};
    }
    while (!stop_) {
      ::poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd >= 0 && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (fds[i].fd >= 0) {
          char buffer[512];
          if (::recv(fds[i].fd, buffer, sizeof buffer, 0) > 0) continue;  // an answer: keep reading
          ::close(fds[i].fd);
        }
        fds[i].fd = open(from[i]);
        fds[i].revents = 0;
        ++reconnects_;
      }
    }
    for (auto& p : fds)
      if (p.fd >= 0) ::close(p.fd);
  }
  int open(const std::string& address) {
    const int fd = connect_from(address, port_, false);
    if (fd < 0) return -1;
    // Half a head, sent once the connection is up (a short wait at most).
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
    ::send(fd, "GET /v1/tovan/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n", 48, MSG_NOSIGNAL);
    return fd;
  }
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reconnects_{0};
  std::thread thread_;
};

// One phone request; its time in ms, or a negative number when it failed.
double phone_request(int& fd, int port, bool keep) {
  const auto start = Clock::now();
  if (fd < 0) fd = connect_from("127.0.1.200", port, true);
  if (fd < 0) return -1;
  const std::string request = fmt::format(
      "GET /v1/tovan/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nx-tovan-device: phone-3\r\n"
      "{}\r\n",
      k_code, keep ? "" : "Connection: close\r\n");
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string got;
  char buffer[16384];
  while (ok) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = got.find("content-length: ");
      if (at != std::string::npos && got.size() >= end + 4 + std::stoul(got.substr(at + 16))) break;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) ok = false;
    else got.append(buffer, static_cast<size_t>(n));
  }
  ok = ok && got.starts_with("HTTP/1.1 200");
  if (!ok || !keep) {
    ::close(fd);
    fd = -1;
  }
  return ok ? ms_since(start) : -1;
}

struct Figures {
  double p50 = 0, p99 = 0;
  int failed = 0;
};

Figures phone_round(int port, bool keep) {
  std::vector<double> times;
  Figures f;
  int fd = -1;
  for (int i = 0; i < k_requests; ++i) {
    const double ms = phone_request(fd, port, keep);
    if (ms < 0) ++f.failed;
    else times.push_back(ms);
  }
  if (fd >= 0) ::close(fd);
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    f.p50 = times[times.size() / 2];
    f.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  }
  return f;
}

}  // namespace
}  // namespace tovan::bench

int main() {
  using namespace tovan;
  using namespace tovan::bench;
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovan-bench-seats-{}", ::getpid());
  fs::create_directories(dir / "data");
  record_data_dir(dir / "data");
  start_runtime(4);
  auto state = std::make_shared<AppState>();
  state->settings_path = dir / "data" / "settings.json";
  state->settings.access_code = k_code;
  ServerLimits limits;
  limits.loopback_as_network = true;
  auto bound = Http1Listener::bind("127.0.0.1", 0, limits);
  if (!bound) {
    std::fprintf(stderr, "couldn't listen: %s\n", bound.error().c_str());
    return 1;
  }
  auto listener = *bound;
  listener->serve(build_router(state), [](std::optional<std::string>) {});
  const int port = listener->port();

  std::printf("paired phone, GET /v1/tovan/devices: %d requests a round, %d rounds a side; %d slow heads from %d "
              "addresses (cap %zu, %zu per address, %zu per /24)\n",
              k_requests, k_rounds, k_addresses * k_per_address, k_addresses, limits.connections,
              limits.connections_per_address, limits.connections_per_block);
  for (const bool keep : {true, false}) {
    std::vector<double> idle50, idle99, busy50, busy99;
    int idle_failed = 0, busy_failed = 0;
    uint64_t reconnects = 0;
    for (int round = 0; round < k_rounds; ++round) {
      const Figures idle = phone_round(port, keep);
      idle50.push_back(idle.p50);
      idle99.push_back(idle.p99);
      idle_failed += idle.failed;
      {
        Churn churn(port);
        // Let the slow heads fill every seat first.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const Figures busy = phone_round(port, keep);
        busy50.push_back(busy.p50);
        busy99.push_back(busy.p99);
        busy_failed += busy.failed;
        reconnects += churn.reconnects();
      }
      // The server closes what the churn left before the next idle round.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("%s connection  idle: p50 %.2f ms p99 %.2f ms, %d failed | under churn: p50 %.2f ms p99 %.2f ms, %d "
                "failed, %llu reconnects | %s\n",
                keep ? "kept" : "new ", median(idle50), median(idle99), idle_failed, median(busy50), median(busy99),
                busy_failed, static_cast<unsigned long long>(reconnects), load_average().c_str());
  }
  listener->stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
