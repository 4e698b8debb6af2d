#include "server/limits.h"

namespace tovan {

namespace {

#ifdef TOVAN_TEST_HOOKS
std::mutex g_limits_mutex;
std::optional<ServerLimits> g_limits_for_tests;
#endif

// What one parsed value takes beyond its text: the value itself, its slot in
// an array or its node in an object, and the allocator's share.
constexpr uint64_t k_bytes_per_value = 64;

}  // namespace

ServerLimits server_limits() {
#ifdef TOVAN_TEST_HOOKS
  std::lock_guard lock(g_limits_mutex);
  if (g_limits_for_tests) return *g_limits_for_tests;
#endif
  return {};
}

#ifdef TOVAN_TEST_HOOKS
void set_server_limits_for_tests(std::optional<ServerLimits> limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits_for_tests = limits;
}
#endif

bool ConnectionCounts::admit(std::string_view address, bool loopback) {
  std::lock_guard lock(mutex_);
  if (loopback) {
    if (loopback_ >= limits_.loopback_connections) return false;
    ++loopback_;
    return true;
  }
  if (network_ >= limits_.connections) return false;
  auto [it, fresh] = by_address_.try_emplace(std::string(address), 0);
  if (it->second >= limits_.connections_per_address) return false;
  ++it->second;
  ++network_;
  return true;
}

void ConnectionCounts::release(std::string_view address, bool loopback) {
  std::lock_guard lock(mutex_);
  if (loopback) {
    if (loopback_ > 0) --loopback_;
    return;
  }
  if (network_ > 0) --network_;
  auto it = by_address_.find(std::string(address));
  if (it == by_address_.end()) return;
  if (--it->second == 0) by_address_.erase(it);
}

uint64_t JsonCost::estimate() const { return values * k_bytes_per_value + string_bytes; }

JsonCost measure_json(std::string_view text) {
  JsonCost cost;
  int depth = 0;
  bool in_string = false;
  bool in_scalar = false;  // inside a number or a literal
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
        ++cost.string_bytes;
      } else if (c == '"') {
        in_string = false;
      } else {
        ++cost.string_bytes;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        in_scalar = false;
        ++cost.values;  // a key counts too: its node costs as much as a value
        break;
      case '[':
      case '{':
        in_scalar = false;
        ++cost.values;
        if (++depth > k_json_depth_limit) {
          cost.too_deep = true;
          return cost;
        }
        break;
      case ']':
      case '}':
        in_scalar = false;
        --depth;
        break;
      case ',':
      case ':':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        in_scalar = false;
        break;
      default:
        if (!in_scalar) {
          in_scalar = true;
          ++cost.values;
        }
    }
  }
  return cost;
}

Task<MemoryBudget::Share> MemoryBudget::take(uint64_t bytes) {
  if (bytes > total_) co_return Share();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Channel> turn;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && total_ - used_ >= bytes) {
      used_ += bytes;
      co_return Share(this, bytes);
    }
    turn = std::make_shared<Channel>(ex, 1);
    waiters_.push_back({bytes, turn});
  }
  boost::system::error_code ec;
  co_await turn->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_return Share(this, bytes);  // counted in by give_back
}

void MemoryBudget::give_back(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  // In the order asked: a large share is not passed over for ever by small ones.
  while (!waiters_.empty() && total_ - used_ >= waiters_.front().bytes) {
    used_ += waiters_.front().bytes;
    waiters_.front().turn->try_send(boost::system::error_code{});
    waiters_.pop_front();
  }
}

uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace tovan
