#pragma once
// The HTTP/1.1 side of the local API: a listener that reads requests off its
// connections, hands each to the router and writes the reply back. Asio and
// Beast stay inside http1.cpp.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/limits.h"
#include "server/router.h"

namespace tovan::platform {
template <class Executor>
class MemoryStream;
}

namespace tovan {

// Limits that keep a listener on the local network healthy (the others are
// in server/limits.h).
inline constexpr uint32_t k_request_head_limit = 64 * 1024;
// How long a closing connection still reads (and drops) what the caller sends,
// so the caller sees our last answer instead of a reset.
inline constexpr int64_t k_linger_ms = 2'000;

// How long reading a body of that many bytes may take in all: a slow phone
// upload gets through, a caller trickling bytes does not hold on for ever.
int64_t body_deadline_ms(uint64_t length);

class Http1Listener {
 public:
  struct Core;

  // Binds a TCP listener with these limits (server_limits() when none are
  // given); the system's error text when that fails.
  static std::expected<std::shared_ptr<Http1Listener>, std::string> bind(const std::string& address, uint16_t port,
                                                                        std::optional<ServerLimits> limits = {});
  ~Http1Listener();

  uint16_t port() const;
  // Serves on the run time until stop(). on_end runs once: after stop(), when
  // every connection has finished its request and closed; or with the error's
  // text when serving failed.
  void serve(std::shared_ptr<const Router> router, std::function<void(std::optional<std::string>)> on_end);
  // Stops accepting; idle connections close, busy ones after their reply.
  void stop();
  size_t open_connections() const;

 private:
  explicit Http1Listener(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// Serves one connection over an in-memory stream (platform/memory_stream.h)
// exactly as the listener serves a TCP connection: the same limits, deadlines
// and replies, with the router told the given caller's address. For tests and
// fuzz targets. on_end runs when the connection has ended.
void serve_in_memory(std::shared_ptr<const Router> router, platform::MemoryStream<boost::asio::any_io_executor> stream,
                     const std::string& peer_ip, uint16_t peer_port, std::function<void()> on_end);

}  // namespace tovan
