#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace tovan::platform {

namespace {

// An address in the form the kernel keeps it: 4 bytes for IPv4 (also when
// written as an IPv4-mapped IPv6 address), 16 for IPv6.
struct RawAddress {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<RawAddress> raw_address(const std::string& text) {
  RawAddress out;
  if (::inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.bytes) != 1) return std::nullopt;
  static constexpr unsigned char k_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.bytes, k_mapped, sizeof k_mapped) == 0) {
    std::memmove(out.bytes, out.bytes + 12, 4);
    std::memset(out.bytes + 4, 0, 12);
    out.family = AF_INET;
    return out;
  }
  out.family = AF_INET6;
  return out;
}

// Closes the descriptor when the lookup is done.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The kernel's answer: the owner's uid, or none when no program holds such a
// socket. Built in place: g++ 12 at -O2 takes a copied empty inner value for
// an uninitialised read.
using SocketOwner = std::optional<std::optional<uint32_t>>;

// Asks the kernel for the one socket whose own end is the caller's end: an
// exact lookup, not a walk over every socket. Empty optional when the answer
// says there is none; an error (nullopt in the outer) when netlink failed.
SocketOwner ask_sock_diag(const RawAddress& peer, uint16_t peer_port,
                                                     const RawAddress& local, uint16_t local_port) {
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return std::nullopt;
  timeval timeout{1, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(peer.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(peer_port);
  msg.req.id.idiag_dport = htons(local_port);
  std::memcpy(msg.req.id.idiag_src, peer.bytes, sizeof msg.req.id.idiag_src);
  std::memcpy(msg.req.id.idiag_dst, local.bytes, sizeof msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) char buffer[8192];
  const ssize_t received = ::recv(sock.fd, buffer, sizeof buffer, 0);
  if (received < 0) return std::nullopt;
  auto left = static_cast<unsigned>(received);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // No such socket: a definite answer. Anything else: the table couldn't be asked.
      if (err->error == -ENOENT) return SocketOwner(std::in_place);
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only a connection to our end that a program still holds speaks for a
    // user: a socket its program closed (no inode any more, or in time-wait)
    // or a listener on that port does not.
    if (found->id.idiag_dport != htons(local_port) || found->idiag_inode == 0 ||
        found->idiag_state == TCP_CLOSE || found->idiag_state == TCP_TIME_WAIT || found->idiag_state == TCP_LISTEN)
      return SocketOwner(std::in_place);
    return std::optional<uint32_t>(found->idiag_uid);
  }
  return std::nullopt;
}

// The same answer from /proc/net/tcp or tcp6, for a kernel without sock_diag.
std::optional<uint32_t> read_proc_table(const RawAddress& peer, uint16_t peer_port, const RawAddress& local,
                                        uint16_t local_port) {
  // The table prints each address as the 32-bit words of its bytes in host order.
  auto hex_of = [](const RawAddress& a) {
    std::string out;
    const size_t words = a.family == AF_INET ? 1 : 4;
    for (size_t w = 0; w < words; ++w) {
      uint32_t word;
      std::memcpy(&word, a.bytes + 4 * w, 4);
      out += fmt::format("{:08X}", word);
    }
    return out;
  };
  const std::string want_local = fmt::format("{}:{:04X}", hex_of(peer), peer_port);
  const std::string want_remote = fmt::format("{}:{:04X}", hex_of(local), local_port);
  std::ifstream table(peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_end, remote_end, state, queues, timer, retransmits;
    uint32_t uid = 0;
    std::string timeouts;
    uint64_t inode = 0;
    if (!(fields >> slot >> local_end >> remote_end >> state >> queues >> timer >> retransmits >> uid >> timeouts >>
          inode))
      continue;
    if (local_end != want_local || remote_end != want_remote) continue;
    // No inode: its program closed it; 07 closed, 06 time-wait, 0A listening.
    if (inode == 0 || state == "07" || state == "06" || state == "0A") return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace

uint32_t this_user() { return ::getuid(); }

std::optional<uint32_t> unix_peer_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

std::optional<uint32_t> tcp_peer_user(const TcpEnds& ends) {
  const auto peer = raw_address(ends.peer_ip);
  const auto local = raw_address(ends.local_ip);
  if (!peer || !local || peer->family != local->family || ends.peer_port == 0 || ends.local_port == 0)
    return std::nullopt;
  if (auto asked = ask_sock_diag(*peer, ends.peer_port, *local, ends.local_port)) return *asked;
  return read_proc_table(*peer, ends.peer_port, *local, ends.local_port);
}

}  // namespace tovan::platform
