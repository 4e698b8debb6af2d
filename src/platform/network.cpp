#include "platform/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace tovan::platform {

namespace {

#ifdef TOVAN_TEST_HOOKS
std::mutex g_lister_mutex;
std::function<std::vector<InterfaceAddress>()> g_lister;
#endif

// Invalid UTF-8 becomes U+FFFD (platform sits below the text helpers).
std::string valid_text(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      static constexpr uint32_t k_least[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= k_least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::vector<InterfaceAddress> system_ipv4_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    out.push_back({valid_text(a->ifa_name ? a->ifa_name : ""), text});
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
    if (const char* v = std::getenv(name); v && *v) return valid_text(v);
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return valid_text(host);
}

}  // namespace tovan::platform
