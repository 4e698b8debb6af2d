#pragma once
// A plain HTTP/1.1 client over a loopback socket, for tests that must send
// exactly the headers they choose (a wrong Host, a foreign Origin).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovan::test {

struct HttpReply {
  int status = 0;  // 0 when no reply came
  std::string head;  // status line and headers
  std::string body;
  // The first header of that name (case-insensitive), without the name.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request text as it stands to 127.0.0.1:port and reads the reply
// until the connection closes (send "Connection: close").
HttpReply send_http(int port, const std::string& request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
// The same to another IPv4 address: only ones the test made (a network
// namespace's veth pair), never an outside host.
HttpReply send_http_to(const std::string& ipv4, int port, const std::string& request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A loopback connection kept open, read a little at a time (event streams).
class LoopbackConnection {
 public:
  // To 127.0.0.1, or to an address the test made (a network namespace's);
  // from the given loopback address (127.x.y.z) when one is given.
  explicit LoopbackConnection(int port, const std::string& ipv4 = "127.0.0.1", const std::string& from = {});
  bool ok() const { return fd_ >= 0; }
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  bool send(std::string_view text);
  // Ends the sending side (the server reads the end), keeping the socket open:
  // the connection then stays on the server's books until the server closes
  // it, while a plain close with unread bytes resets it before the server knows.
  void stop_sending();
  // Reads until what arrived so far holds the text; false on timeout or close.
  bool read_until(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads until the text occurs count times in what arrived so far.
  bool read_until_count(std::string_view text, size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads until the other side closes; false when it is still open at the timeout.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

}  // namespace tovan::test
