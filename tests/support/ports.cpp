#include "support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

int free_tcp_port() {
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
