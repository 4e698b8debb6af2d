#include "core/plain_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/text_utils.h"
#include "core/utf8.h"

namespace tovan {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed: tolower is undefined for a negative char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equals_ignoring_case(h.first, name); });
}

// Bytes a path or query may hold as they are: printable ASCII but space.
bool sendable_as_is(std::string_view s) {
  // A byte of 0x80 or more fails one of the two tests whether char is signed or not, so raw UTF-8
  // is refused.
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::optional<PlainHttpTarget> plain_http_target(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !equals_ignoring_case(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  // The fragment is never sent, so it goes before the check of the rest; a space in it does no
  // harm.
  if (const auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const auto authority_end = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, authority_end);
  std::string_view rest = authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos || !sendable_as_is(rest)) return std::nullopt;

  std::string_view host = authority, port_text;
  if (host.front() == '[') {
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8080" becomes host
    // "::1" and port_text ":8080".
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port_text = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port_text.empty() && port_text.front() != ':') return std::nullopt;
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port_text = host.substr(colon);
    host = host.substr(0, colon);
  }
  uint16_t port = 80;
  if (!port_text.empty()) {
    port_text.remove_prefix(1);  // the ':'
    // Five digits at most keep the value below 100000, so it can't overflow. A colon with no port
    // is refused, and so is "80x", because from_chars must reach the end of the text.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return std::nullopt;
    port = static_cast<uint16_t>(value);
  }

  PlainHttpTarget t;
  if (equals_ignoring_case(host, "localhost")) {
    t.host = "localhost";
    // IPv4 first: local model servers listen there by default.
    t.endpoints = {tcp::endpoint(asio::ip::address_v4::loopback(), port),
                   tcp::endpoint(asio::ip::address_v6::loopback(), port)};
  } else {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    // A zone index ("fe80::1%eth0") is left to libcurl.
    if (ec || host.find('%') != std::string_view::npos) return std::nullopt;
    // The address is written back in its standard form, so "[0:0:0:0:0:0:0:1]" and "[::1]" end up
    // with the same key.
    t.host = address.to_string();
    t.endpoints = {tcp::endpoint(address, port)};
  }
  const bool v6 = t.endpoints.front().address().is_v6() && t.host != "localhost";
  const std::string shown_host = v6 ? "[" + t.host + "]" : t.host;
  // The Host header needs brackets around IPv6 and leaves out the default port: "[::1]:8080", but
  // "[::1]" for port 80.
  t.authority = port == 80 ? shown_host : fmt::format("{}:{}", shown_host, port);
  // The request line needs a path, so "?x=1" is sent as "/?x=1".
  if (rest.empty() || rest.front() == '?') t.target = "/";
  t.target += rest;
  // The port is always part of the key, 80 too, so services on different ports of one host never
  // share connections.
  t.key = fmt::format("{}:{}", t.host, port);
  return t;
}

std::string plain_http_request(std::string_view method, const PlainHttpTarget& target, const HttpHeaders& headers,
                               std::string_view body) {
  // A POST with an empty body still announces "Content-Length: 0". A body given with GET or HEAD
  // is dropped; other methods send one when it isn't empty.
  const bool sends_body = method == "POST" || (method != "GET" && method != "HEAD" && !body.empty());
  std::string out;
  out.reserve(128 + target.target.size() + body.size() + headers.size() * 48);
  out.append(method).append(" ").append(target.target).append(" HTTP/1.1\r\nHost: ").append(target.authority);
  out.append("\r\n");
  if (!has_header(headers, "accept")) out.append("Accept: */*\r\n");
  for (const auto& [name, value] : headers) {
    // These three are set by this function or not used at all. A caller's copy could contradict
    // the real body length and make the server misjudge where the request ends.
    if (equals_ignoring_case(name, "host") || equals_ignoring_case(name, "content-length") ||
        equals_ignoring_case(name, "transfer-encoding"))
      continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (sends_body) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    if (!has_header(headers, "content-type")) out.append("Content-Type: application/x-www-form-urlencoded\r\n");
  }
  out.append("\r\n");
  if (sends_body) out.append(body);
  return out;
}

std::string resolve_location(std::string_view base, std::string_view location) {
  const std::string loc = trim_white(location);
  const std::string lower = ascii_lower(loc);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return loc;
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return loc;
  if (loc.starts_with("//")) return std::string(base.substr(0, scheme_end + 1)) + loc;
  // The search starts past "://", or the scheme's own slashes would pass for the path.
  const size_t path_start = base.find_first_of("/?#", scheme_end + 3);
  const std::string origin(base.substr(0, path_start));
  if (loc.starts_with("/")) return origin + loc;
  const std::string_view tail = path_start == std::string_view::npos ? std::string_view() : base.substr(path_start);
  const std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  if (loc.empty()) return std::string(base.substr(0, base.find('#')));
  if (loc.starts_with("#")) return std::string(base.substr(0, base.find('#'))) + loc;
  if (loc.starts_with("?")) return origin + std::string(path.empty() ? "/" : path) + loc;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
  return origin + dir + loc;
}

std::optional<PlainHttpConnections::Socket> PlainHttpConnections::take(const std::string& key) {
  const auto it = kept_.find(key);
  if (it == kept_.end()) return std::nullopt;
  auto& list = it->second;
  const auto now = std::chrono::steady_clock::now();
  while (!list.empty()) {
    Kept kept = std::move(list.back());
    list.pop_back();
    if (now - kept.since > k_kept_for) continue;  // closed when dropped
    // Open and quiet: nothing to read, not even the end.
    char byte = 0;
    // MSG_PEEK leaves the data in place and MSG_DONTWAIT keeps the call from blocking. A result of
    // 0 means the peer has closed; a byte waiting would be taken for the start of the next answer.
    // Just "would block" marks a usable connection.
    const auto got = ::recv(kept.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::move(kept.socket);
  }
  // Reached when the list has run out, so the key's entry can go.
  kept_.erase(it);
  return std::nullopt;
}

// New connections go to the back, so the front is the oldest and take, which works from the back,
// gets the newest.
void PlainHttpConnections::keep(const std::string& key, Socket socket) {
  auto& list = kept_[key];
  if (list.size() >= k_kept_per_key) list.erase(list.begin());  // the oldest goes
  list.push_back(Kept{std::move(socket), std::chrono::steady_clock::now()});
}

}  // namespace tovan
