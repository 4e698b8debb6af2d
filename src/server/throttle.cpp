#include "server/throttle.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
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
  // The caller's requests take turns while it has failures on record.
  std::shared_ptr<FifoLock> line;
  size_t waiting = 0;
};

struct AuthThrottle {
  std::mutex mutex;
  std::unordered_map<std::string, Failures> callers;
  // callers.size(), kept beside it under the lock and read without it: while
  // no caller has failures on record (nearly always), a request with the
  // right code passes without queueing on the lock behind the other threads'.
  std::atomic<size_t> on_record{0};
  void counted() { on_record.store(callers.size(), std::memory_order_release); }
};

bool none_on_record(const AuthThrottle& t) { return t.on_record.load(std::memory_order_acquire) == 0; }

AuthThrottle& table() {
  static auto* t = new AuthThrottle();
  return *t;
}

void forget_old(AuthThrottle& t, int64_t now) {
  const int64_t forget = timing_ms("throttle_forget");
  std::erase_if(t.callers, [&](const auto& entry) { return now - entry.second.last >= forget; });
  t.counted();
}

int64_t wait_for(uint32_t failures) {
  if (failures < 5) return 0;
  const auto doublings = std::min<uint32_t>(failures - 5, 5);
  return std::min(timing_ms("throttle_first_wait") << doublings, timing_ms("throttle_longest_wait"));
}

// The caller's line when it has failures on record; the request is counted
// as waiting in it.
std::shared_ptr<FifoLock> join_line(const std::string& key) {
  auto& t = table();
  if (none_on_record(t)) return nullptr;
  std::lock_guard lock(t.mutex);
  forget_old(t, steady_ms());
  auto it = t.callers.find(key);
  if (it == t.callers.end() || it->second.count == 0) return nullptr;
  if (!it->second.line) it->second.line = std::make_shared<FifoLock>();
  ++it->second.waiting;
  return it->second.line;
}

void leave_line(const std::string& key, const std::shared_ptr<FifoLock>& line) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.callers.find(key);
  if (it != t.callers.end() && it->second.line == line && it->second.waiting > 0) --it->second.waiting;
}

}  // namespace

struct ThrottleTurn::Held {
  std::optional<std::string> key;
  bool passed = false;
  std::shared_ptr<FifoLock> line;         // outlives the guard below
  std::optional<FifoLock::Guard> turn;
};

std::string loopback_throttle_key(std::optional<uint32_t> user) {
  return user ? fmt::format("{}:{}", k_loopback_throttle_key, *user) : fmt::format("{}:?", k_loopback_throttle_key);
}

std::optional<std::string> throttle_key(const Request& req) {
  if (!req.peer_loopback) return req.peer_ip;
  if (auto relayed = relayed_client(req)) return "relay:" + std::string(*relayed);
  if (is_own_program_call(req)) return std::nullopt;
  return loopback_throttle_key(req.peer_user());
}

bool throttle_holds_back(const std::string& key, const Request& req) {
  // Agents, the approval helper and the picture route send no code.
  if (!key.starts_with(k_loopback_throttle_key)) return true;
  return !split_bearer(req).code.empty();
}

int64_t throttle_wait_ms(const std::string& key) {
  auto& t = table();
  if (none_on_record(t)) return 0;
  std::lock_guard lock(t.mutex);
  forget_old(t, steady_ms());
  auto it = t.callers.find(key);
  return it == t.callers.end() ? 0 : wait_for(it->second.count);
}

void throttle_record(const std::string& key, const Response& res) {
  if (res.status != 401 || !res.access_refusal) return;
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.callers.find(key);
  if (it == t.callers.end()) {
    if (t.callers.size() >= k_throttle_callers) {
      auto oldest = std::min_element(t.callers.begin(), t.callers.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      t.callers.erase(oldest);
    }
    it = t.callers.emplace(key, Failures{}).first;
    t.counted();
  }
  if (it->second.count < UINT32_MAX) ++it->second.count;
  it->second.last = steady_ms();
}

void throttle_pass(const std::string& key) {
  auto& t = table();
  if (none_on_record(t)) return;
  std::lock_guard lock(t.mutex);
  t.callers.erase(key);
  t.counted();
}

void ThrottleTurn::record(const Response& res) {
  if (!held_) return;
  if (held_->key && !held_->passed) throttle_record(*held_->key, res);
  held_->turn.reset();
}

Task<ThrottleTurn> throttle_turn(std::shared_ptr<Request> req) {
  ThrottleTurn out;
  auto held = std::make_shared<ThrottleTurn::Held>();
  out.held_ = held;
  held->key = throttle_key(*req);
  if (!held->key) co_return out;
  req->access_passed = [held] {
    held->passed = true;
    throttle_pass(*held->key);
    held->turn.reset();
  };
  if (!throttle_holds_back(*held->key, *req)) co_return out;
  // A caller that leaves while held back gives up its place and its wait,
  // and its guess is never tried: its answer would reach no one, and requests
  // sent after it (the phone's again, once it has the right code) would
  // otherwise wait behind every guess whose caller has long gone.
  std::shared_ptr<StopSignal> gone;
  if (auto line = join_line(*held->key)) {
    gone = req->caller_gone();
    FifoLock::GiveUp give_up = [gone](std::function<void()> wake) { gone->on_fire(std::move(wake)); };
    auto locking = line->lock_unless(std::move(give_up));
    auto turn = co_await std::move(locking);
    leave_line(*held->key, line);
    if (!turn) {
      out.caller_left_ = true;
      co_return out;
    }
    held->line = line;
    held->turn.emplace(std::move(*turn));
  }
  // The wait is worked out once the turn is ours, so it counts the failures
  // of the requests that went before.
  if (const int64_t wait = throttle_wait_ms(*held->key); wait > 0) {
    if (!gone) gone = req->caller_gone();
    auto ex = co_await asio::this_coro::executor;
    auto woken = std::make_shared<OneShotAnswer<bool>>(ex);
    gone->on_fire([woken] { woken->cancel(); });
    auto waiting = OneShotAnswer<bool>::wait(woken, std::chrono::milliseconds(wait));
    co_await std::move(waiting);
  }
  if (gone && gone->fired()) {
    held->turn.reset();  // the next request's turn
    out.caller_left_ = true;
  }
  co_return out;
}

uint32_t throttle_failures(const std::string& key) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.callers.find(key);
  return it == t.callers.end() ? 0 : it->second.count;
}

size_t throttle_queued(const std::string& key) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.callers.find(key);
  return it == t.callers.end() ? 0 : it->second.waiting;
}

void reset_throttle_for_tests() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.callers.clear();
  t.counted();
}

}  // namespace tovan
