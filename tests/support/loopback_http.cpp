/*
 * Plain socket client for tests: request bytes go out exactly as given, and the reply is kept as
 * text. A one-shot request connects, sends, reads until the close or the deadline, and cuts the
 * raw bytes at the first blank line into status, head and body. A connection kept open gathers
 * what it reads in one growing buffer, which its waiting methods search. Both ways share the
 * helpers for connecting, sending and timed reading.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tovan::test {

namespace {

// Returns a connected descriptor the caller must close, or -1 with nothing left open. A source
// address is bound with port 0, so the kernel still picks the port.
int connect_to(const char* ipv4, int port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ipv4, &addr.sin_addr) != 1) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the text, so the loop drops what went and goes on. MSG_NOSIGNAL turns
// a gone peer into a false result instead of SIGPIPE.
bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what arrives within the time left; false on close, error or timeout
// (closed, when given, tells the first two from the last).
bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point until, bool* closed = nullptr) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // The cast rounds down, so less than a whole millisecond left counts as a timeout.
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16 * 1024];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) {
    if (closed) *closed = true;
    return false;
  }
  into.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  const std::string head_lower = lower(head);
  // The leading line break ties the name to the start of a line: asking for "type" doesn't match
  // inside "Content-Type:". Lowering keeps each byte's place, so the offset found also fits the
  // original head.
  const std::string key = "\r\n" + lower(std::string(name)) + ":";
  const auto at = head_lower.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  // The last header has no line break after it: find then gives npos, and substr stops at the end.
  auto value = head.substr(start, head.find("\r\n", start) - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

HttpReply send_http(int port, const std::string& request, std::chrono::milliseconds timeout) {
  return send_http_to("127.0.0.1", port, request, timeout);
}

HttpReply send_http_to(const std::string& ipv4, int port, const std::string& request,
                       std::chrono::milliseconds timeout) {
  HttpReply reply;
  const int fd = connect_to(ipv4.c_str(), port);
  if (fd < 0) return reply;
  std::string raw;
  if (send_all(fd, request)) {
    // One deadline covers the whole reply, however many reads it takes.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (read_some(fd, raw, until)) {
    }
  }
  ::close(fd);
  const auto end = raw.find("\r\n\r\n");
  // Twelve bytes reach the end of the code: in "HTTP/1.1 200 OK" it sits at offsets 9 to 11.
  if (raw.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  reply.head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  return reply;
}

LoopbackConnection::LoopbackConnection(int port, const std::string& ipv4, const std::string& from)
    : fd_(connect_to(ipv4.c_str(), port, from.empty() ? nullptr : from.c_str())) {}

LoopbackConnection::~LoopbackConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackConnection::send(std::string_view text) { return fd_ >= 0 && send_all(fd_, text); }

void LoopbackConnection::stop_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool LoopbackConnection::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Earlier bytes are kept, so text that has already arrived succeeds at once, even after the
  // close.
  while (received_.find(text) == std::string::npos)
    if (fd_ < 0 || !read_some(fd_, received_, until, &closed_)) return false;
  return true;
}

bool LoopbackConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && !closed_ && read_some(fd_, received_, until, &closed_)) {
  }
  return fd_ < 0 || closed_;
}

bool LoopbackConnection::read_until_count(std::string_view text, size_t count, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto occurrences = [&] {
    size_t n = 0;
    // Counts from the start each time, so a match split between two reads is found. Matches don't
    // overlap: "aa" occurs twice in "aaaa".
    for (size_t at = 0; (at = received_.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  };
  while (occurrences() < count)
    if (fd_ < 0 || !read_some(fd_, received_, until, &closed_)) return false;
  return true;
}

}  // namespace tovan::test
