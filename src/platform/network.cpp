#include "platform/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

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
      std::lock_guard lock(g_lister_mutex);
      lister = g_lister;
    }
    if (lister) return lister();
  }
#endif
  return system_ipv4_addresses();
}

#ifdef TOVAN_TEST_HOOKS
void set_interface_lister_for_tests(std::function<std::vector<InterfaceAddress>()> lister) {
  std::lock_guard lock(g_lister_mutex);
  g_lister = std::move(lister);
}
#endif

std::string computer_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
    if (const char* v = std::getenv(name); v && *v) return valid_utf8_text(v);
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return valid_utf8_text(host);
}

}  // namespace tovan::platform
