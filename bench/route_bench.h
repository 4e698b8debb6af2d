// What the list benchmarks share: the server running in this process as the
// phone reaches it (access code, ten stored phones, the phone's device
// header), a keep-alive loopback client, medians and the machine's load.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/list_cache.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/state.h"
#include "server/server.h"
#include "support/ports.h"

namespace tovan::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr const char* k_code = "tovan-bnch-bnch-bnch";
inline constexpr int k_stored_phones = 10;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The first three figures of /proc/loadavg.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("load {} {} {}", one, five, fifteen);
}

inline long rss_mb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// Removes a bench's folder once its server has stopped. The file log's
// thread (or the list cache's writer) may still be adding a file to the data
// folder while it goes, which makes the removal of that folder fail (and the
// throwing remove_all end the program): both are waited for first and the
// removal is tried again.
inline void remove_bench_dir(const fs::path& dir) {
  wait_for_list_cache_writes();
  file_log_flush();
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// One keep-alive connection that sends GETs and reads whole replies.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() { close_connection(); }

  // The reply's status (0 when the exchange failed) and body.
  std::pair<int, std::string> get(const std::string& target) {
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nx-tovan-device: phone-3\r\n\r\n", target,
        k_code);
    if (fd_ < 0 && !connect_loopback()) return {0, {}};
    if (!send_all(request)) {
      close_connection();
      if (!connect_loopback() || !send_all(request)) return {0, {}};
    }
    std::string got;
    char buf[64 * 1024];
    for (;;) {
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto head = got.substr(0, head_end);
        auto cl = head.find("ontent-Length: ");
        if (cl == std::string::npos) cl = head.find("ontent-length: ");
        if (cl != std::string::npos) {
          const size_t length = std::stoul(head.substr(cl + 15));
          if (got.size() >= head_end + 4 + length) {
            const int status = std::stoi(got.substr(9, 3));
            return {status, got.substr(head_end + 4, length)};
          }
        }
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        close_connection();
        return {0, {}};
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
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

// The program's server on a free loopback port, with ten phones stored and
// its data folder under dir.
struct Server {
  std::shared_ptr<AppState> state;
  int port = 0;
};

inline std::optional<Server> start_server(const fs::path& dir) {
  record_data_dir(dir / "data");
  fs::create_directories(dir / "data");
  {
    std::string devices = "{\"devices\":[";
    for (int i = 0; i < k_stored_phones; ++i)
      devices += fmt::format(R"({}{{"id":"phone-{}","name":"Phone {}","first_seen":1700000000000,"last_seen":{}}})",
                             i ? "," : "", i, i, 1'700'000'000'000 + i);
    devices += "],\"blocked\":[\"old-phone\"]}";
    std::ofstream(dir / "data" / "devices.json") << devices;
  }
  start_runtime(4);
  Server s;
  s.state = std::make_shared<AppState>();
  s.state->settings_path = dir / "data" / "settings.json";
  s.state->settings.access_code = k_code;
  s.port = tovan::test::free_tcp_port();
  s.state->settings.port = static_cast<uint16_t>(s.port);
  restart_server(s.state);
  const std::string listening = fmt::format("Listening on port {}", s.port);
  for (int i = 0; i < 400 && server_status(*s.state) != listening; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (server_status(*s.state) != listening) {
    std::fprintf(stderr, "the server did not start: %s\n", server_status(*s.state).c_str());
    return std::nullopt;
  }
  return s;
}

// Text of words of a chat (a few of them beyond ASCII, and a line break now
// and then), at least the bytes asked for.
inline std::string chat_words(std::mt19937& rng, size_t bytes) {
  static const char* k_words[] = {"the", "build", "fails", "because", "parser", "reads", "a", "line", "and",
                                  "returns", "error", "when", "config", "value", "missing", "für", "naïve", "→"};
  std::string out;
  while (out.size() < bytes) {
    out += k_words[rng() % std::size(k_words)];
    out += (rng() % 12 == 0) ? '\n' : ' ';
  }
  return out;
}

}  // namespace tovan::bench
