#pragma once
// Plain HTTP/1.1 to a service at a literal address: a model server on this PC
// (Ollama, a local OpenAI-compatible server) or on the local network. The
// event loop's client speaks it itself for such addresses: no name to look
// up and no TLS, so libcurl's machinery (its connection checks, its polls,
// its URL and header building) would cost more than the exchange itself.
// Everything else (https, host names, credentials in the address) stays
// with libcurl.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/http_client.h"

namespace tovan {

struct PlainHttpTarget {
  std::string host;       // as error texts name it: "127.0.0.1", "::1", "localhost"
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // tried in turn
  std::string authority;  // the Host header: "127.0.0.1:11434"
  std::string target;     // the path and query sent: "/v1/chat/completions"
  std::string key;        // which kept connections serve it
};

// The target of an "http://" address whose host is an IP address or
// "localhost", with no user name or password and nothing in its path or
// query that would need encoding; nothing for any other address.
std::optional<PlainHttpTarget> plain_http_target(std::string_view url);

// The request's head and body as sent: the request line, Host, "Accept: */*"
// (unless given), the headers in order, and for a body (or any POST) its
// Content-Length and a form Content-Type unless one is given. The headers
// must have passed the client's check (no line breaks).
std::string plain_http_request(std::string_view method, const PlainHttpTarget& target, const HttpHeaders& headers,
                               std::string_view body);

// Connections of finished exchanges kept open for the next request to the
// same place. One thread uses it (the event loop client's).
class PlainHttpConnections {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // A kept connection for the key that is still open and holds no stray
  // bytes; the newest first. Older and closed ones are dropped on the way.
  std::optional<Socket> take(const std::string& key);
  void keep(const std::string& key, Socket socket);

 private:
  struct Kept {
    Socket socket;
    std::chrono::steady_clock::time_point since;
  };
  // A service closes an idle connection after a while; one kept longer than
  // this is not tried again.
  static constexpr auto k_kept_for = std::chrono::seconds(60);
  // The list of linked PCs asks 64 of them at once through one relay; its
  // next round should find every connection still there.
  static constexpr size_t k_kept_per_key = 80;
  std::unordered_map<std::string, std::vector<Kept>> kept_;
};

}  // namespace tovan
