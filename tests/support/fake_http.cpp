/*
 * Runs a small HTTP/1.1 server on loopback, plain or over TLS, that gives the answers a test lays
 * down, with their delays and broken-off endings. An accept thread hands each connection to a
 * thread of its own, which reads a request, records it, and either lets the raw handler write the
 * reply or finds the handler for its method and path and sends the FakeAnswer that returns. mutex_
 * guards the request log, handlers, counters and open descriptors, and changed_ wakes tests
 * waiting on the counts. On destruction the sockets are shut down before the threads are joined,
 * so blocked ones can finish. The last part builds answers in the OpenAI and Ollama shapes.
 */
#include "support/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tovan::test {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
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
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Chunk sizes go on the wire in bare hex: 26 becomes "1a".
std::string hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Leaves out the closing blank line so that callers can add headers of their own; they must then
// end the head themselves.
std::string head_text(int status, const FakeHeaders& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  return head;
}

// The request line and headers of a request's head (without its blank line).
FakeRequest parse_head(std::string_view head) {
  FakeRequest req;
  size_t line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  req.method = std::string(first.substr(0, sp1));
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so six characters are taken, "/a?b=1",
  // and the path below becomes "/a".
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  req.path = req.target.substr(0, req.target.find('?'));
  // line_end sits on the CRLF before the next header line. The last line has none after it, so
  // find() gives npos and the loop ends.
  while (line_end != std::string_view::npos && line_end < head.size()) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const auto line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Names keep their case, order and repeats here; header() ignores case and returns the first
    // match.
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return req;
}

}  // namespace

// One accepted connection: the socket, TLS over it when the server has it,
// and what was read past the last request.
struct FakeConnection {
  // Not closed by this struct: serve() closes it, together with taking it off the server's list.
  int fd = -1;
  std::unique_ptr<FakeTlsLink> tls;
  std::string buffer;

  // Reads more into the buffer; false at the end or on failure.
  bool read_more() {
    char chunk[16 * 1024];
    const long n = tls ? tls->read(chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool write_all(std::string_view bytes) {
    if (tls) return tls->write(bytes);
    while (!bytes.empty()) {
      // send() may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
      // has gone into a failed call, where SIGPIPE would otherwise end the test process.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next request, or nothing once the client is gone.
  std::optional<FakeRequest> next_request() {
    size_t head_end;
    // The blank line may arrive split over two reads, so the whole buffer is searched again after
    // each one.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) return std::nullopt;
    FakeRequest req = parse_head(std::string_view(buffer).substr(0, head_end));
    buffer.erase(0, head_end + 4);
    size_t length = 0;
    // A body is read by its Content-Length; without that header it counts as empty.
    if (auto cl = req.header("content-length")) length = std::stoul(*cl);
    while (buffer.size() < length)
      if (!read_more()) return std::nullopt;
    req.body = buffer.substr(0, length);
    // Takes off just this request, so the start of a next one on a kept connection stays for the
    // next call.
    buffer.erase(0, length);
    return req;
  }

  // Waits, watching the connection: false when the client closed it meanwhile.
  bool pause(int64_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      // POLLRDHUP reports that the client closed its side even while unread bytes are waiting,
      // which POLLIN alone would not tell.
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      // The time left is clamped to 0 because poll() would wait without limit on a negative value.
      const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
      if (r > 0) {
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
        char c;
        // MSG_PEEK leaves the byte in place for next_request(); a result of 0 means the client has
        // closed.
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
        // Bytes of a next request: wait out the rest without polling them again.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(left, 0)));
        return true;
      }
      // A poll() cut off by a signal returns below 0 and goes round again with the time that
      // remains.
      if (r == 0 || left <= 0) return true;
    }
  }
};

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  const auto want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

void FakeReply::send(int status, std::string_view body, const FakeHeaders& headers) {
  send_head(status, headers, body.size());
  write(body);
}

// Without a length the client has to take the closing of the connection as the end of the body.
// The length is not checked against what write() sends, so a handler can announce more than it
// delivers.
void FakeReply::send_head(int status, const FakeHeaders& headers, std::optional<size_t> content_length) {
  answered_ = true;
  std::string head = head_text(status, headers);
  if (content_length) head += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  connection_.write_all(head);
}

// Bytes written are an answer: the server adds none of its own after them.
bool FakeReply::write(std::string_view bytes) {
  answered_ = true;
  return connection_.write_all(bytes);
}

bool FakeReply::wait_for_client_close(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{connection_.fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    // Arriving bytes are read and dropped, since left in place they would make poll() return at
    // once on every round. False means the timeout passed or poll() failed.
    if (::recv(connection_.fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return true;
  }
}

// A look without waiting. Unlike wait_for_client_close(), it leaves arrived bytes unread.
bool FakeReply::client_gone() {
  pollfd p{connection_.fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char one;
  return ::recv(connection_.fd, &one, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

FakeHttpServer::FakeHttpServer(FakeHttpOptions options) : options_(std::move(options)) { listen(); }

FakeHttpServer::FakeHttpServer(RawHandler handler, FakeHttpOptions options)
    : options_(std::move(options)), raw_(std::move(handler)) {
  // Comes after raw_ is set, because listen() starts the accept thread and serve() reads raw_
  // without the lock.
  listen();
}

void FakeHttpServer::listen() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  // The port stays 0, so the system picks a free one, and getsockname() reads it back for
  // base_url().
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the shutdowns: a connection accepted earlier is in open_fds_ and
    // gets shut down, and one accepted later sees stopping_ and is closed by accept_loop().
    stopping_ = true;
    // Unblocks reads, pauses and handlers that wait on their clients.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before threads_ is taken, so no new connection thread can be added after the swap.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are joined outside the lock, as serve() needs mutex_ to finish and would
    // otherwise deadlock with this destructor.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string FakeHttpServer::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier handler for the same pair. A request already being answered goes on with
  // its own copy.
  handlers_[{method, path}] = std::move(handler);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeAnswer answer) {
  on(method, path, [answer](const FakeRequest&) { return answer; });
}

void FakeHttpServer::otherwise(Handler handler) {
  std::lock_guard lock(mutex_);
  otherwise_ = std::move(handler);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  // wait_for_requests() counts from here on afterwards, while connections() and
  // abandoned_answers() keep their totals.
  requests_.clear();
}

// A request counts once it has been read, before its handler runs, so the answer may still be
// under way when this returns.
bool FakeHttpServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Counts accepted connections, including those whose TLS handshake then fails or that never send a
// request.
size_t FakeHttpServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

size_t FakeHttpServer::abandoned_answers() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

bool FakeHttpServer::wait_for_abandoned(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return abandoned_ >= count; });
}

void FakeHttpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken after the blocking accept, and held so that the stop check and the registration of the
    // descriptor and thread happen as one step.
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // Small pieces go out at once instead of being merged, so the delays between them reach the
    // client as scripted.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    ++connections_;
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// False tells serve() to end the connection, whether the answer was scripted to break off or the
// client went away; serve() tells these apart by the answer's flags.
bool FakeHttpServer::send_answer(FakeConnection& conn, const FakeAnswer& a, bool keep_alive) {
  if (a.drop_connection) return false;
  if (a.head_delay_ms > 0 && !conn.pause(a.head_delay_ms)) return false;
  // Pieces of 5 and 7 bytes make 12. With cut_short the head announces 112 and the connection ends
  // after 12; a chunked answer instead lacks its final zero-size chunk.
  size_t total = 0;
  for (const auto& p : a.pieces) total += p.bytes.size();
  std::string head = head_text(a.status, {});
  if (!a.content_type.empty()) head += "Content-Type: " + a.content_type + "\r\n";
  for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
  if (a.chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += "Content-Length: " + std::to_string(a.cut_short ? total + 100 : total) + "\r\n";
  head += keep_alive && !a.cut_short ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!conn.write_all(head)) return false;
  for (const auto& piece : a.pieces) {
    if (piece.delay_ms > 0 && !conn.pause(piece.delay_ms)) return false;
    // An empty piece serves as a pure delay. Sent as a chunk, its size of 0 would end the body
    // early.
    if (piece.bytes.empty()) continue;
    // In chunked form "Hello" goes out as "5\r\nHello\r\n".
    const std::string bytes = a.chunked ? hex(piece.bytes.size()) + "\r\n" + piece.bytes + "\r\n" : piece.bytes;
    if (!conn.write_all(bytes)) return false;
  }
  if (a.cut_short) return false;
  if (a.chunked && !conn.write_all("0\r\n\r\n")) return false;
  return true;
}

void FakeHttpServer::serve(int fd) {
  FakeConnection conn{fd};
  bool ok = true;
  if (options_.tls) {
    conn.tls = options_.tls->accept(fd);
    ok = conn.tls != nullptr;
  }
  while (ok) {
    auto req = conn.next_request();
    if (!req) break;
    // Copied under the lock but run outside it, so a slow handler holds up no other connection and
    // may itself call on() or requests().
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*req);
      if (auto it = handlers_.find({req->method, req->path}); it != handlers_.end())
        handler = it->second;
      else
        handler = otherwise_;
    }
    changed_.notify_all();
    // A raw handler gets one request per connection, in keeping with the "Connection: close" that
    // send_head() writes.
    if (raw_) {
      FakeReply reply(conn);
      raw_(*req, reply);
      if (!reply.answered()) reply.send(500, "the test server's handler gave no answer");
      break;
    }
    const bool keep_alive = lower(req->header("connection").value_or("")) != "close";
    FakeAnswer answer;
    if (handler) {
      answer = handler(*req);
    } else {
      // With no pieces either, this goes out as a bare 404 with Content-Length: 0.
      answer.status = 404;
      answer.content_type.clear();
    }
    if (!send_answer(conn, answer, keep_alive)) {
      // Breaks the test asked for are not counted; what remains is a client that left during a
      // delay or a write that failed.
      if (!answer.drop_connection && !answer.cut_short) {
        std::lock_guard lock(mutex_);
        ++abandoned_;
      }
      changed_.notify_all();
      break;
    }
    if (!keep_alive) break;
  }
  // The TLS link is closed and dropped while the descriptor under it is still open.
  if (conn.tls) conn.tls->close();
  conn.tls.reset();
  // Closing and removing the descriptor share one lock. Otherwise the system could give the same
  // number to a new connection in between, and that one's entry would be erased.
  std::lock_guard lock(mutex_);
  ::close(fd);
  std::erase(open_fds_, fd);
}

// ---- OpenAI-compatible answers

std::string openai_chunk_event(std::string_view text, std::string_view model) {
  // dump() escapes line breaks in the text, so the event stays on one data line and the blank line
  // after it ends it.
  nlohmann::json chunk = {{"id", "chatcmpl-fake"},
                          {"object", "chat.completion.chunk"},
                          {"model", model},
                          {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

FakeAnswer openai_whole_answer(std::string_view text, std::string_view model) {
  nlohmann::json body = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"model", model},
      {"choices",
       {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}};
  FakeAnswer a;
  a.pieces.push_back({0, body.dump()});
  return a;
}

// The gap comes before each piece but the first. Three texts with a gap of 50 go out at about 0,
// 50 and 100 ms, and [DONE] at 150.
FakeAnswer openai_stream(const std::vector<std::string>& texts, int64_t gap_ms, std::string_view model) {
  FakeAnswer a;
  a.content_type = "text/event-stream";
  a.chunked = true;
  bool first = true;
  for (const auto& t : texts) {
    a.pieces.push_back({first ? 0 : gap_ms, openai_chunk_event(t, model)});
    first = false;
  }
  a.pieces.push_back({gap_ms, "data: [DONE]\n\n"});
  return a;
}

// The body goes out just as given, so it need not be JSON or match the status.
FakeAnswer error_answer(int status, std::string body, std::string content_type) {
  FakeAnswer a;
  a.status = status;
  a.content_type = std::move(content_type);
  a.pieces.push_back({0, std::move(body)});
  return a;
}

FakeProvider::FakeProvider(std::string prefix) : prefix_(std::move(prefix)) {
  // Gives a new provider a working answer at once; a later answer() call replaces it, as both use
  // the same method and path.
  answer(openai_whole_answer("Hello from the fake."));
}

void FakeProvider::answer(FakeAnswer a) { server.on("POST", prefix_ + "/chat/completions", std::move(a)); }
void FakeProvider::answer(FakeHttpServer::Handler handler) {
  server.on("POST", prefix_ + "/chat/completions", std::move(handler));
}

// ---- Ollama

FakeOllama::FakeOllama() {
  set("GET", "/api/version", FakeAnswer{.pieces = {{0, R"({"version":"0.6.0"})"}}});
  set("GET", "/api/tags", FakeAnswer{.pieces = {{0, R"({"models":[{"name":"llama3.2:latest","model":"llama3.2:latest"}]})"}}});
  set("GET", "/api/ps", FakeAnswer{.pieces = {{0, R"({"models":[{"name":"llama3.2:latest","size":2000000000}]})"}}});
  set("POST", "/api/generate",
      FakeAnswer{.pieces = {{0, R"({"model":"llama3.2","response":"","done":true,"done_reason":"load"})"}}});
  server.on("POST", "/v1/chat/completions", [](const FakeRequest& req) {
    // A body that does not parse is no object, so it gets the whole answer with an empty model
    // name.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    bool stream = false;
    std::string model;
    if (body.is_object()) {
      if (auto s = body.find("stream"); s != body.end() && s->is_boolean()) stream = s->get<bool>();
      if (auto m = body.find("model"); m != body.end() && m->is_string()) model = m->get<std::string>();
    }
    // Both forms carry the same text, as "Hel" and "lo" join to "Hello".
    return stream ? openai_stream({"Hel", "lo"}, 0, model) : openai_whole_answer("Hello", model);
  });
}

}  // namespace tovan::test
