#pragma once
// This PC's network interfaces and name, as the window and the phone's
// routes show them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::platform {

struct InterfaceAddress {
  std::string interface_name;  // invalid bytes replaced
  std::string ipv4;            // dotted quad
};

// IPv4 addresses of the interfaces that are up, in the system's order; empty
// when the system cannot list them.
std::vector<InterfaceAddress> ipv4_addresses();

// One address of this PC the phone can use.
struct LanAddress {
  std::string url;  // http://<ipv4>:<port>/v1
  std::string label;
};
// The usable IPv4 addresses in the phone's order: home networks first, then
// Tailscale, then the rest, each group in the system's order; loopback and
// link-local addresses left out.
std::vector<LanAddress> lan_addresses(const std::vector<InterfaceAddress>& interfaces, uint16_t port);
// Whether a dotted quad lies where a phone on the same network (or the same
// mesh VPN) can reach this PC: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or
// 100.64.0.0/10. Anything that is not a plain dotted quad is not.
bool is_lan_ipv4(std::string_view dotted);
// The addresses of ipv4_addresses() that is_lan_ipv4 keeps, in its order.
std::vector<std::string> lan_ipv4_addresses();

// Whether something on this PC accepts a TCP connection on 127.0.0.1 at the
// port within the limit (the connection is closed at once). Blocking.
bool loopback_port_answers(uint16_t port, std::chrono::milliseconds limit);

#ifdef TOVAN_TEST_HOOKS
// Replaces the system's list for this process (an empty function: the system again).
void set_interface_lister_for_tests(std::function<std::vector<InterfaceAddress>()> lister);
#endif

// COMPUTERNAME, else HOSTNAME, else the system's host name, else the empty
// text; not trimmed, invalid bytes replaced.
std::string computer_name();

}  // namespace tovan::platform
