/*
 * Keeps the books behind the listener's limits: who may hold a connection, and how many bytes are
 * lent out at once. ConnectionCounts stores each admitted connection under a rising id, with
 * tallies that admit raises and forget lowers; the caller keeps the id for mark_proven and
 * release. measure_json prices a text without building a tree, and its estimate is in bytes, the
 * unit MemoryBudget lends. A Share returns its bytes when destroyed, which may let waiting takers
 * through. ConnectionCounts and MemoryBudget each guard their state with their own mutex.
 */
#include "server/limits.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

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

std::string address_block(std::string_view address) {
  const std::string text(address);
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return fmt::format("{}.{}.{}", bytes[0], bytes[1], bytes[2]);
  if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return text;
  static constexpr unsigned char k_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, k_mapped, sizeof k_mapped) == 0)
    return fmt::format("{}.{}.{}", bytes[12], bytes[13], bytes[14]);
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out + "::/64";
}

// Ids only rise and the map is sorted by them, so the first match is the oldest. A null block
// searches the whole network side. The caller must hold mutex_.
std::map<ConnectionCounts::Id, ConnectionCounts::Entry>::iterator ConnectionCounts::oldest_unproven(
    const std::string* block) {
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    const Entry& e = it->second;
    if (!e.loopback && !e.proven && (!block || e.block == *block)) return it;
  }
  return open_.end();
}

// Undoes what admit counted, with mutex_ held by the caller. Tallies that reach zero are erased,
// so the maps don't grow with every address ever seen. The entry goes last because e refers into
// it.
void ConnectionCounts::forget(std::map<Id, Entry>::iterator it) {
  const Entry& e = it->second;
  if (e.loopback) {
    if (loopback_ > 0) --loopback_;
  } else {
    if (network_ > 0) --network_;
    if (auto a = by_address_.find(e.address); a != by_address_.end() && --a->second == 0) by_address_.erase(a);
    if (auto b = by_block_.find(e.block); b != by_block_.end() && --b->second == 0) by_block_.erase(b);
  }
  open_.erase(it);
}

std::optional<ConnectionCounts::Id> ConnectionCounts::admit(std::string_view address, bool loopback,
                                                            std::function<void()> end) {
  std::vector<std::function<void()>> evicted;
  std::optional<Id> out;
  {
    std::lock_guard lock(mutex_);
    if (loopback) {
      if (loopback_ >= limits_.loopback_connections) return std::nullopt;
      ++loopback_;
    } else {
      const std::string key(address);
      // Checked before any room is made, so a caller at its own limit can't push others out.
      if (auto a = by_address_.find(key); a != by_address_.end() && a->second >= limits_.connections_per_address)
        return std::nullopt;
      std::string block = address_block(address);
      // Room is made first within the caller's block, then on the whole
      // network side; a caller finding nobody to push out stays out.
      if (auto b = by_block_.find(block); b != by_block_.end() && b->second >= limits_.connections_per_block) {
        auto victim = oldest_unproven(&block);
        if (victim == open_.end()) return std::nullopt;
        evicted.push_back(std::move(victim->second.end));
        forget(victim);
      }
      // Making room in the block has already lowered network_, so one admission ends at most one
      // connection.
      if (network_ >= limits_.connections) {
        auto victim = oldest_unproven(nullptr);
        if (victim == open_.end()) return std::nullopt;
        evicted.push_back(std::move(victim->second.end));
        forget(victim);
      }
      ++network_;
      ++by_address_[key];
      ++by_block_[block];
      out = next_id_;
      open_.emplace(next_id_++, Entry{key, std::move(block), false, false, std::move(end)});
    }
    if (loopback) {
      out = next_id_;
      open_.emplace(next_id_++, Entry{std::string(address), {}, true, false, nullptr});
    }
  }
  // Run after the lock is released: an end that calls release would otherwise block on mutex_.
  for (auto& end_it : evicted)
    if (end_it) end_it();
  return out;
}

void ConnectionCounts::mark_proven(Id id) {
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(id); it != open_.end()) it->second.proven = true;
}

void ConnectionCounts::release(Id id) {
  // Ids are not reused, so a late release can't hit a newer connection.
  std::lock_guard lock(mutex_);
  // A connection pushed out to make room was forgotten then already.
  if (auto it = open_.find(id); it != open_.end()) forget(it);
}

size_t ConnectionCounts::network_open() const {
  std::lock_guard lock(mutex_);
  return network_;
}

uint64_t JsonCost::estimate() const { return values * k_bytes_per_value + string_bytes; }

// Counts without checking the grammar. For {"a":[1,2]} it finds 5 values (object, key, array, two
// numbers) and 1 string byte, so the estimate is 5 * 64 + 1 = 321.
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
          // The totals cover only the text up to here, so check too_deep before using the
          // estimate.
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

// The Share points back to this budget, which must outlive it.
Task<MemoryBudget::Share> MemoryBudget::take(uint64_t bytes) {
  if (bytes > total_) co_return Share();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Channel> turn;
  {
    std::lock_guard lock(mutex_);
    // Newcomers queue behind waiters even if their bytes would fit, which keeps the order. used_
    // never exceeds total_, so the subtraction can't wrap.
    if (waiters_.empty() && total_ - used_ >= bytes) {
      used_ += bytes;
      co_return Share(this, bytes);
    }
    // Room for one message: a turn sent before the receive below starts is kept, not lost.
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
    // Reserved before the waiter wakes, so nobody can take the room in between. With 100 in total,
    // 60 used and 50 then 10 waiting, both wait; at 50 used the 50 goes in and the 10 stays.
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
