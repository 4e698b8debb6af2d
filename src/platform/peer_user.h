#pragma once
// Which user account is at the other end of a local connection. A Unix socket
// tells its peer's credentials directly; for a TCP connection on this PC the
// kernel's socket table holds the caller's socket with its owner.
#include <cstdint>
#include <optional>
#include <string>

namespace tovan::platform {

// The user this program runs as.
uint32_t this_user();

// The user of the process at the other end of a connected Unix socket.
std::optional<uint32_t> unix_peer_user(int fd);

// Both ends of a TCP connection as this side sees them (addresses as text,
// IPv4 or IPv6; an IPv4-mapped IPv6 address counts as IPv4).
struct TcpEnds {
  std::string peer_ip;
  uint16_t peer_port = 0;
  std::string local_ip;
  uint16_t local_port = 0;
};

// The owner of the caller's socket of a TCP connection made on this PC;
// nothing when the kernel has no such socket (it closed, or the caller is on
// another machine) or the table cannot be read.
std::optional<uint32_t> tcp_peer_user(const TcpEnds& ends);

}  // namespace tovan::platform
