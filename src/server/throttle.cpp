#include "server/throttle.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/clock.h"
#include "core/services.h"
#include "server/guard.h"

namespace tovan {

namespace {

struct Failures {
  uint32_t count = 0;
  int64_t last = 0;  // steady_ms
};

struct AuthThrottle {
  std::mutex mutex;
  std::unordered_map<std::string, Failures> callers;
};

AuthThrottle& table() {
  static auto* t = new AuthThrottle();
  return *t;
}

void forget_old(AuthThrottle& t, int64_t now) {
  const int64_t forget = timing_ms("throttle_forget");
  std::erase_if(t.callers, [&](const auto& entry) { return now - entry.second.last >= forget; });
}

}  // namespace

std::optional<std::string> throttle_key(const Request& req) {
  if (!req.peer_loopback) return req.peer_ip;
  auto relayed = req.text_header(k_bridge_client_header);
  if (!relayed) return std::nullopt;
  return "relay:" + std::string(*relayed);
}

int64_t throttle_wait_ms(const std::string& key) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  forget_old(t, steady_ms());
  auto it = t.callers.find(key);
  if (it == t.callers.end() || it->second.count < 5) return 0;
  const auto doublings = std::min<uint32_t>(it->second.count - 5, 5);
  return std::min(timing_ms("throttle_first_wait") << doublings, timing_ms("throttle_longest_wait"));
}

void throttle_record(const std::string& key, const Response& res) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  if (res.status >= 200 && res.status <= 299) {
    t.callers.erase(key);
    return;
  }
  if (res.status != 401 || !res.access_refusal) return;
  auto it = t.callers.find(key);
  if (it == t.callers.end()) {
    if (t.callers.size() >= k_throttle_callers) {
      auto oldest = std::min_element(t.callers.begin(), t.callers.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      t.callers.erase(oldest);
    }
    it = t.callers.emplace(key, Failures{}).first;
  }
  if (it->second.count < UINT32_MAX) ++it->second.count;
  it->second.last = steady_ms();
}

uint32_t throttle_failures(const std::string& key) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.callers.find(key);
  return it == t.callers.end() ? 0 : it->second.count;
}

void reset_throttle_for_tests() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.callers.clear();
}

}  // namespace tovan
