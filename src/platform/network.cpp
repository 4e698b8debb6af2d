/*
 * Finds the IPv4 addresses under which this computer can be reached and turns them into forms for
 * other code. ipv4_addresses supplies the raw list, which lan_ipv4_addresses filters down to
 * private and shared ranges. lan_addresses works on a list handed to it and builds ordered,
 * labelled URLs, keeping public addresses too. Separate helpers probe a loopback port and find the
 * computer's name.
 */
#include "platform/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/utf8_bytes.h"

namespace tovan::platform {

namespace {

#ifdef TOVAN_TEST_HOOKS
std::mutex g_lister_mutex;
std::function<std::vector<InterfaceAddress>()> g_lister;
#endif

std::vector<InterfaceAddress> system_ipv4_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    out.push_back({valid_utf8_text(a->ifa_name ? a->ifa_name : ""), text});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<InterfaceAddress> ipv4_addresses() {
#ifdef TOVAN_TEST_HOOKS
  {
    std::function<std::vector<InterfaceAddress>()> lister;
    {
      // The lister is copied under the lock and called after it is released, so a lister that
      // itself calls the setter doesn't deadlock.
      std::lock_guard lock(g_lister_mutex);
      lister = g_lister;
    }
    if (lister) return lister();
  }
#endif
  return system_ipv4_addresses();
}

bool is_lan_ipv4(std::string_view dotted) {
  in_addr parsed{};
  // inet_pton takes exactly four decimal parts, each 0..255.
  if (dotted.size() >= INET_ADDRSTRLEN) return false;
  // inet_pton needs a terminating zero, which a string_view doesn't promise.
  const std::string text(dotted);
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  const uint32_t a = ntohl(parsed.s_addr);
  const unsigned first = a >> 24, second = (a >> 16) & 0xff;
  return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168) ||
         (first == 100 && second >= 64 && second <= 127);
}

std::vector<std::string> lan_ipv4_addresses() {
  std::vector<std::string> out;
  for (auto& address : ipv4_addresses())
    if (is_lan_ipv4(address.ipv4)) out.push_back(std::move(address.ipv4));
  return out;
}

bool loopback_port_answers(uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!answered && errno == EINPROGRESS) {
    // A fixed end time keeps interrupted polls from stretching the limit, since each retry waits
    // for what remains.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // A negative timeout would make poll wait without end, hence the floor of 0.
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        // A refused connection also wakes poll, so SO_ERROR decides whether the connect succeeded.
        int error = 0;
        socklen_t size = sizeof error;
        answered = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return answered;
}

#ifdef TOVAN_TEST_HOOKS
// An empty function brings back the system's own list.
void set_interface_lister_for_tests(std::function<std::vector<InterfaceAddress>()> lister) {
  std::lock_guard lock(g_lister_mutex);
  g_lister = std::move(lister);
}
#endif

std::string computer_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
    if (const char* v = std::getenv(name); v && *v) return valid_utf8_text(v);
  // The zeroed buffer is offered one byte short, so the name stays terminated even when it fills
  // the space.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return valid_utf8_text(host);
}


namespace {

constexpr std::string_view k_tailscale_label = "Tailscale: works anywhere your phone is on Tailscale";

bool in_block(uint32_t address, uint32_t base, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (address & mask) == (base & mask);
}

// A dotted quad as the lister writes it; nothing for anything else.
std::optional<uint32_t> parse_ipv4(std::string_view text) {
  uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value > 255) return std::nullopt;
    out = out << 8 | value;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (part < 3) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

constexpr uint32_t quad(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

}  // namespace

std::vector<LanAddress> lan_addresses(const std::vector<InterfaceAddress>& interfaces, uint16_t port) {
  std::vector<std::pair<int, LanAddress>> ranked;
  for (const auto& item : interfaces) {
    const auto parsed = parse_ipv4(item.ipv4);
    if (!parsed) continue;
    const uint32_t a = *parsed;
    // Loopback and link-local addresses are of no use to another device on the network.
    if ((a >> 24) == 127 || in_block(a, quad(169, 254, 0, 0), 16)) continue;
    int rank = 2;
    std::string label = item.interface_name;
    if (in_block(a, quad(10, 0, 0, 0), 8) || in_block(a, quad(172, 16, 0, 0), 12) ||
        in_block(a, quad(192, 168, 0, 0), 16)) {
      rank = 0;
      label = fmt::format("Home network ({})", item.interface_name);
    } else if (in_block(a, quad(100, 64, 0, 0), 10)) {
      rank = 1;
      label = std::string(k_tailscale_label);
    }
    ranked.emplace_back(rank, LanAddress{fmt::format("http://{}:{}/v1", item.ipv4, port), std::move(label)});
  }
  // A stable sort keeps the interfaces' given order within a rank.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<LanAddress> out;
  for (auto& [rank, row] : ranked) out.push_back(std::move(row));
  return out;
}

}  // namespace tovan::platform
