#pragma once
// The local API's limits on what one caller may hold: connections per address,
// and the memory that bodies being parsed as JSON may take together. Timings
// live in the timings table (core/services.cpp).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/async.h"
#include "core/fast_json.h"

namespace tovan {

struct ServerLimits {
  // Open connections over all callers off this PC. When they are all taken, a
  // new caller still gets in: the oldest connection that has not passed an
  // access check makes room (never one of a proven phone).
  size_t connections = 2048;
  // Open connections from one address off this PC: one busy caller cannot
  // keep everybody else out.
  size_t connections_per_address = 64;
  // Open connections from one IPv4 /24 or IPv6 /64 (one host with many
  // addresses, or one network): room is made there the same way.
  size_t connections_per_block = 256;
  // Open connections from this PC (the relay, agents, the window), kept apart
  // from the network's so that a full network side never locks them out.
  size_t loopback_connections = 1024;
  // Estimated bytes that the JSON trees of bodies being parsed take together.
  uint64_t json_parse_budget = 512ull * 1024 * 1024;
  // Counts callers on this PC like the network's, each 127.x.y.z address its
  // own caller (a benchmark or a test playing a network from loopback).
  bool loopback_as_network = false;
};

ServerLimits server_limits();

#ifdef TOVAN_TEST_HOOKS
// Replaces the limits for listeners bound after the call (nullopt: defaults).
void set_server_limits_for_tests(std::optional<ServerLimits> limits);
#endif

// The block an address counts in: its IPv4 /24 or IPv6 /64 (an IPv4-mapped
// address as IPv4); the address itself when it reads as neither.
std::string address_block(std::string_view address);

// Counts a listener's open connections by caller and decides who gets in.
class ConnectionCounts {
 public:
  using Id = uint64_t;
  explicit ConnectionCounts(const ServerLimits& limits) : limits_(limits) {}
  // Counts the connection in when its caller has room left (nothing
  // otherwise). When the network side or the caller's block is full, the
  // oldest connection there that has not passed an access check is ended to
  // make room: its end runs (outside the lock) and it no longer counts.
  std::optional<Id> admit(std::string_view address, bool loopback, std::function<void()> end);
  // The connection passed an access check: a stranger never pushes it out.
  void mark_proven(Id id);
  void release(Id id);
  size_t network_open() const;

 private:
  struct Entry {
    std::string address;
    std::string block;
    bool loopback = false;
    bool proven = false;
    std::function<void()> end;
  };
  // The oldest unproven network connection, within the block when one is given.
  std::map<Id, Entry>::iterator oldest_unproven(const std::string* block);
  void forget(std::map<Id, Entry>::iterator it);

  ServerLimits limits_;
  mutable std::mutex mutex_;
  Id next_id_ = 1;
  size_t network_ = 0;
  size_t loopback_ = 0;
  std::map<Id, Entry> open_;  // in the order they came
  std::unordered_map<std::string, size_t> by_address_;
  std::unordered_map<std::string, size_t> by_block_;
};

// What parsing a JSON text will cost, from one pass over its bytes.
struct JsonCost {
  bool too_deep = false;  // nests deeper than k_json_depth_limit
  uint64_t values = 0;    // scalars, arrays, objects and object keys
  uint64_t string_bytes = 0;
  // Bytes the parsed tree is expected to take.
  uint64_t estimate() const;
};

// JSON nests at most k_json_depth_limit deep (core/fast_json.h); deeper text
// would cost a caller far more memory than it sends.

JsonCost measure_json(std::string_view text);

// A shared budget of bytes handed out in the order asked. A share that fits
// the budget waits for room without a thread; a larger one never gets in.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t total) : total_(total) {}

  class Share {
   public:
    Share() = default;
    Share(MemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Share(Share&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        if (budget_) budget_->give_back(bytes_);
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = o.bytes_;
      }
      return *this;
    }
    ~Share() {
      if (budget_) budget_->give_back(bytes_);
    }
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    MemoryBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // The share once there is room; an empty share when bytes exceed the whole budget.
  Task<Share> take(uint64_t bytes);
  uint64_t in_use() const;
  size_t waiting() const;

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    uint64_t bytes;
    std::shared_ptr<Channel> turn;
  };
  void give_back(uint64_t bytes);

  const uint64_t total_;
  mutable std::mutex mutex_;
  uint64_t used_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace tovan
