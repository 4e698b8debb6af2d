#include "support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>

namespace tovan::test {

namespace {

// A TCP socket bound to a port of the system's choice on 127.0.0.1, never listening.
int bound_loopback_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The lowest port the system hands out for outgoing connections. Ports are
// picked below it: a port of the system's own choice for a listener could be
// taken as the local end of some test's outgoing connection (tests open
// thousands) before the program under test binds it.
int ephemeral_low() {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  return low;
}

bool bindable_on_every_address(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int free_tcp_port() {
  const int high = ephemeral_low() - 1;
  const int low = std::max(1024, high - 12'000);
  if (high > low) {
    static std::mutex pick_mutex;
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> in_range(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
      int port;
      {
        std::lock_guard lock(pick_mutex);
        port = in_range(pick);
      }
      if (bindable_on_every_address(port)) return port;
    }
  }
  int port = 0;
  ::close(bound_loopback_socket(port));
  return port;
}

int refusing_tcp_port() {
  int port = 0;
  bound_loopback_socket(port);  // kept open on purpose: nobody else can take the port
  return port;
}

}  // namespace tovan::test
