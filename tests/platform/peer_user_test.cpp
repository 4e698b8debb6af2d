// Which user is at the other end of a local connection, asked of the kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/peer_user.h"

namespace tovan::platform {
namespace {

std::string text_of(const sockaddr_storage& a) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buffer, sizeof buffer);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buffer, sizeof buffer);
  return buffer;
}

uint16_t port_of(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// A connection on a loopback address: the caller's socket and the server's.
struct Connection {
  int listener = -1, caller = -1, server = -1;
  bool ok = false;

  explicit Connection(int family) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(address);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      length = sizeof in6;
    }
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    caller = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (caller < 0 || ::connect(caller, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ok = server >= 0;
  }
  ~Connection() {
    for (int fd : {listener, caller, server})
      if (fd >= 0) ::close(fd);
  }
  // Both ends as the server sees them.
  TcpEnds ends() const {
    sockaddr_storage peer{}, local{};
    socklen_t a = sizeof peer, b = sizeof local;
    ::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &a);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&local), &b);
    return {text_of(peer), port_of(peer), text_of(local), port_of(local)};
  }
};

TEST(PeerUser, TcpCallersOnThisPc) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Connection c(family);
    if (!c.ok) {
      if (family == AF_INET6) continue;  // a machine without IPv6 loopback
      FAIL() << "no loopback connection: " << std::strerror(errno);
    }
    const TcpEnds ends = c.ends();
    EXPECT_EQ(tcp_peer_user(ends), this_user());
    // The ends swapped, or another port: not the caller's socket.
    EXPECT_EQ(tcp_peer_user({ends.peer_ip, ends.peer_port, ends.local_ip, static_cast<uint16_t>(ends.local_port + 1)}),
              std::nullopt);
    // A caller that closed its socket before the lookup speaks for no one.
    ::close(c.caller);
    c.caller = -1;
    EXPECT_EQ(tcp_peer_user(ends), std::nullopt);
  }
  // Not addresses at all.
  EXPECT_EQ(tcp_peer_user({"nowhere", 1, "127.0.0.1", 2}), std::nullopt);
  EXPECT_EQ(tcp_peer_user({"127.0.0.1", 1, "::1", 2}), std::nullopt);
}

TEST(PeerUser, UnixSocketPeers) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(unix_peer_user(pair[0]), this_user());
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(unix_peer_user(-1), std::nullopt);
}

}  // namespace
}  // namespace tovan::platform
