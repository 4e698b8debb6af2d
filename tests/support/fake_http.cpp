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

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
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

std::string hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  const auto want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

FakeHttpServer::FakeHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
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
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{method, path}] = std::move(handler);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeAnswer answer) {
  on(method, path, [answer](const FakeRequest&) { return answer; });
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool FakeHttpServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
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
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Waits, watching the connection: false when the client closed it meanwhile.
bool FakeHttpServer::pause(int fd, int64_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (r > 0) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
      // Bytes of a next request: wait out the rest without polling them again.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(left, 0)));
      return true;
    }
    if (r == 0 || left <= 0) return true;
  }
}

bool FakeHttpServer::send_answer(int fd, const FakeAnswer& a, bool keep_alive) {
  if (a.drop_connection) return false;
  if (a.head_delay_ms > 0 && !pause(fd, a.head_delay_ms)) return false;
  size_t total = 0;
  for (const auto& p : a.pieces) total += p.bytes.size();
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  if (!a.content_type.empty()) head += "Content-Type: " + a.content_type + "\r\n";
  for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
  if (a.chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += "Content-Length: " + std::to_string(a.cut_short ? total + 100 : total) + "\r\n";
  head += keep_alive && !a.cut_short ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!send_all(fd, head)) return false;
  for (const auto& piece : a.pieces) {
    if (piece.delay_ms > 0 && !pause(fd, piece.delay_ms)) return false;
    if (piece.bytes.empty()) continue;
    const std::string bytes = a.chunked ? hex(piece.bytes.size()) + "\r\n" + piece.bytes + "\r\n" : piece.bytes;
    if (!send_all(fd, bytes)) return false;
  }
  if (a.cut_short) return false;
  if (a.chunked && !send_all(fd, "0\r\n\r\n")) return false;
  return true;
}

void FakeHttpServer::serve(int fd) {
  std::string buffer;
  char chunk[16 * 1024];
  for (;;) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    FakeRequest req;
    {
      const std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const auto sp1 = request_line.find(' ');
      const auto sp2 = request_line.find(' ', sp1 + 1);
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      req.path = req.target.substr(0, req.target.find('?'));
      while (line_end != std::string::npos && line_end < head.size()) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        req.headers.emplace_back(line.substr(0, colon), value);
      }
    }
    size_t length = 0;
    if (auto cl = req.header("content-length")) length = std::stoul(*cl);
    while (buffer.size() < length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    const bool keep_alive = lower(req.header("connection").value_or("")) != "close";

    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      if (auto it = handlers_.find({req.method, req.path}); it != handlers_.end()) handler = it->second;
    }
    changed_.notify_all();
    FakeAnswer answer;
    if (handler) {
      answer = handler(req);
    } else {
      answer.status = 404;
      answer.content_type.clear();
    }
    const bool sent = send_answer(fd, answer, keep_alive);
    if (!sent) {
      if (!answer.drop_connection && !answer.cut_short) {
        std::lock_guard lock(mutex_);
        ++abandoned_;
      }
      changed_.notify_all();
      break;
    }
    if (!keep_alive) break;
  }
done:
  std::lock_guard lock(mutex_);
  ::close(fd);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

// ---- OpenAI-compatible answers

std::string openai_chunk_event(std::string_view text, std::string_view model) {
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

FakeAnswer error_answer(int status, std::string body, std::string content_type) {
  FakeAnswer a;
  a.status = status;
  a.content_type = std::move(content_type);
  a.pieces.push_back({0, std::move(body)});
  return a;
}

FakeProvider::FakeProvider(std::string prefix) : prefix_(std::move(prefix)) {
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
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    bool stream = false;
    std::string model;
    if (body.is_object()) {
      if (auto s = body.find("stream"); s != body.end() && s->is_boolean()) stream = s->get<bool>();
      if (auto m = body.find("model"); m != body.end() && m->is_string()) model = m->get<std::string>();
    }
    return stream ? openai_stream({"Hel", "lo"}, 0, model) : openai_whole_answer("Hello", model);
  });
}

}  // namespace tovan::test
