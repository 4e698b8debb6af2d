/*
 * Serves canned answers to tests over real sockets, with or without TLS. One thread accepts
 * connections and gives each its own thread, which reads a single request, records it, runs the
 * test's handler and closes the socket. The handler answers through a reply object that writes
 * straight to the connection. The recorded requests, the connection threads, the open descriptors
 * and the stop flag are shared under one mutex. Shutdown relies on a fixed order: wake the blocked
 * connections, end the accepting thread, then join the rest.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace tovan::test {

namespace {

constexpr auto k_read_limit = std::chrono::seconds(10);

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter since tolower isn't defined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
         });
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> ServedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

// Without a '?' find gives npos, and substr returns the whole target.
std::string ServedRequest::path() const { return target.substr(0, target.find('?')); }

struct LoopbackServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

// One accepted socket, with its TLS session when there is one. It has no destructor: serve frees
// the session and closes the descriptor.
struct ServerConnection {
  int fd = -1;
  SSL* ssl = nullptr;

  // Bytes read, or 0 at the end, or -1 on failure or after the time limit.
  ssize_t read_some(char* buf, size_t n, std::chrono::milliseconds limit) {
    // TLS may already hold decrypted bytes from an earlier record. The socket needn't become
    // readable for those, so polling first could wait out the limit with data at hand.
    if (!ssl || SSL_pending(ssl) == 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    }
    if (ssl) {
      const int r = SSL_read(ssl, buf, static_cast<int>(n));
      if (r > 0) return r;
      // Only the peer's TLS close message counts as a clean end; a connection cut without it is a
      // failure.
      return SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    return ::recv(fd, buf, n, 0);
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t w;
      if (ssl) {
        const int r = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        w = r > 0 ? r : -1;
      } else {
        w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (w <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

void ServerReply::send(int status, std::string_view body, const HeaderList& headers) {
  send_head(status, headers, body.size());
  write(body);
}

void ServerReply::send_head(int status, const HeaderList& headers, std::optional<size_t> content_length) {
  // Set before anything is written, so a client that left during the head still counts as answered
  // and serve doesn't add its 500.
  answered_ = true;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  if (content_length) head += fmt::format("Content-Length: {}\r\n", *content_length);
  head += "Connection: close\r\n\r\n";
  connection_.write_all(head);
}

bool ServerReply::write(std::string_view bytes) { return connection_.write_all(bytes); }

// Watches the raw socket, under TLS too. A client that only ends its sending side also counts as
// closed, since that raises POLLRDHUP.
bool ServerReply::wait_for_client_close(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{connection_.fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    // Takes and drops what the client still sends; left unread, it would make each later poll
    // return at once.
    if (::recv(connection_.fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return true;
  }
}

LoopbackServer::LoopbackServer(Handler handler, LoopbackServerOptions options) : handler_(std::move(handler)) {
  // A client that goes away mid-answer must not end the test with SIGPIPE.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  if (options.tls_certificate) {
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (!tls_->ctx || SSL_CTX_use_certificate_chain_file(tls_->ctx, options.tls_certificate->c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, options.tls_key->c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("the test server's certificate could not be loaded");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("the test server could not listen");
  // The bind asked for port 0, so the kernel chose a free one; this reads back which.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Comes last because the new thread uses the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock accept_loop takes to register a connection: each one is either
    // registered in time to be shut down here, or sees the flag and is closed there.
    stopping_ = true;
    // Unblock handlers that wait on their clients.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  [[maybe_unused]] auto w = ::write(wake_pipe_[1], "x", 1);
  // Once this thread has ended, no connection thread can be added, so the list taken below is
  // complete.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are joined outside the lock, because serve takes it at its end to unregister its
    // descriptor; joining while holding it would deadlock.
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string LoopbackServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

std::vector<ServedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t LoopbackServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void LoopbackServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake byte is never read, so the pipe stays readable. It is checked before accepting, so
    // a stop wins over a waiting client.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  ServerConnection conn{fd, nullptr};
  bool ok = true;
  if (tls_) {
    conn.ssl = SSL_new(tls_->ctx);
    SSL_set_fd(conn.ssl, fd);
    ok = SSL_accept(conn.ssl) == 1;  // a client that refuses the certificate ends here
  }
  std::string data;
  size_t head_end = std::string::npos;
  char buf[16384];
  // A read can end anywhere, so the search covers all the data so far. It may also bring the first
  // body bytes along.
  while (ok && (head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const auto n = conn.read_some(buf, sizeof buf, k_read_limit);
    if (n <= 0) ok = false;
    else data.append(buf, static_cast<size_t>(n));
  }
  ServedRequest request;
  if (ok) {
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // offset 4.
    auto sp2 = first.find(' ', sp1 + 1);
    request.method = std::string(first.substr(0, sp1));
    request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      // The head was cut before its blank line, so the last header has no line break; pos then
      // passes the end and the loop stops.
      if (end == std::string_view::npos) end = head.size();
      auto line = head.substr(pos, end - pos);
      if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      pos = end + 2;
    }
    request.body = data.substr(head_end + 4);
    const size_t length = std::stoul(request.header("content-length").value_or("0"));
    while (request.body.size() < length) {
      // Never asks for more than the body still lacks. If the client stops early, the handler gets
      // the shorter body.
      const auto n = conn.read_some(buf, std::min(sizeof buf, length - request.body.size()), k_read_limit);
      if (n <= 0) break;
      request.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the handler runs, so a client that has its answer finds the request
      // already listed. The lock is released first, so handlers can run side by side and call
      // requests() themselves.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    ServerReply reply(conn);
    handler_(request, reply);
    if (!reply.answered()) reply.send(500, "the test server's handler gave no answer");
  }
  if (conn.ssl) {
    // OpenSSL forbids a shutdown after a failed handshake or a fatal error, so only a connection
    // whose head was read gets one.
    if (ok) SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
  std::lock_guard lock(mutex_);
  // Unregistered before the close, under one lock: the kernel may reuse the number at once, and
  // the destructor must not shut down a stranger's descriptor.
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace tovan::test
