#pragma once
// The loopback HTTP/1.1 server of the tests, posing as the outside services:
// a generic one, an OpenAI-compatible provider and Ollama. One thread per
// connection. Answers are scripted per method and path (keep-alive is kept,
// so a client may reuse its connection) and may misbehave on purpose: a slow
// head, a body cut short, a connection dropped unanswered, a body of garbage.
// In raw mode a handler writes each answer itself and the connection
// closes after it. With a certificate and key it speaks TLS.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovan::test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // without the query
  FakeHeaders headers;
  std::string body;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// One piece of an answer's body, sent (and flushed) after its delay.
struct FakePiece {
  int64_t delay_ms = 0;
  std::string bytes;
};

struct FakeAnswer {
  int status = 200;
  std::string content_type = "application/json";
  FakeHeaders headers;
  int64_t head_delay_ms = 0;  // a slow first byte
  std::vector<FakePiece> pieces;
  bool chunked = false;    // Transfer-Encoding: chunked (event streams)
  bool cut_short = false;  // the connection closes before the body's end
  bool drop_connection = false;  // closes without answering at all
};

// TLS for one accepted connection (support/fake_http_tls.cpp).
class FakeTlsLink {
 public:
  virtual ~FakeTlsLink() = default;
  virtual long read(char* buf, size_t n) = 0;   // bytes read, 0 at the end, -1 on failure
  virtual bool write(std::string_view bytes) = 0;
  virtual void close() = 0;                     // the TLS goodbye
};

class FakeTls {
 public:
  virtual ~FakeTls() = default;
  // Runs the handshake on the socket; nullptr when it fails (a client that
  // refuses the certificate ends there).
  virtual std::unique_ptr<FakeTlsLink> accept(int fd) = 0;
};

// A TLS server side with that certificate chain and key (PEM files).
std::shared_ptr<FakeTls> fake_tls(const std::filesystem::path& certificate, const std::filesystem::path& key);

struct FakeHttpOptions {
  std::shared_ptr<FakeTls> tls;  // https when set
};

struct FakeConnection;

// A raw handler's answer to one request.
class FakeReply {
 public:
  explicit FakeReply(FakeConnection& connection) : connection_(connection) {}
  // A whole answer with its Content-Length.
  void send(int status, std::string_view body, const FakeHeaders& headers = {});
  // The head alone; the body follows through write(). Without a length the
  // body ends when the connection closes.
  void send_head(int status, const FakeHeaders& headers = {}, std::optional<size_t> content_length = std::nullopt);
  // Raw bytes; false once the client has gone.
  bool write(std::string_view bytes);
  // Waits until the client closes its side; true when it did in time.
  bool wait_for_client_close(std::chrono::milliseconds timeout);
  // Whether the client has closed its side by now; takes nothing it sent.
  bool client_gone();
  bool answered() const { return answered_; }

 private:
  FakeConnection& connection_;
  bool answered_ = false;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;
  using RawHandler = std::function<void(const FakeRequest&, FakeReply&)>;

  // Listens on 127.0.0.1 at a free port, answering from the script below.
  explicit FakeHttpServer(FakeHttpOptions options = {});
  // Raw mode: the handler answers every request itself.
  explicit FakeHttpServer(RawHandler handler, FakeHttpOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}" (https with TLS)

  // The answer for a method and an exact path; later calls replace earlier ones.
  void on(const std::string& method, const std::string& path, Handler handler);
  void on(const std::string& method, const std::string& path, FakeAnswer answer);
  // The answer for requests no on() names; without it they get 404 and an empty body.
  void otherwise(Handler handler);

  std::vector<FakeRequest> requests() const;
  void clear_requests();
  // Connections accepted so far.
  size_t connections() const;
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Answers during which the client closed its connection before the end.
  size_t abandoned_answers() const;
  bool wait_for_abandoned(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void listen();
  void accept_loop();
  void serve(int fd);
  bool send_answer(FakeConnection& connection, const FakeAnswer& answer, bool keep_alive);

  FakeHttpOptions options_;
  RawHandler raw_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  Handler otherwise_;
  std::vector<FakeRequest> requests_;
  size_t abandoned_ = 0;
  size_t connections_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// ---- an OpenAI-compatible provider

// One "data: " event line of a streamed completion with a delta text.
std::string openai_chunk_event(std::string_view text, std::string_view model = "fake-model");
// A whole chat.completion with the answer text.
FakeAnswer openai_whole_answer(std::string_view text, std::string_view model = "fake-model");
// An event stream: one chunk event per text, gap_ms apart, then "data: [DONE]".
FakeAnswer openai_stream(const std::vector<std::string>& texts, int64_t gap_ms = 0,
                         std::string_view model = "fake-model");
// An error status with a body as given.
FakeAnswer error_answer(int status, std::string body, std::string content_type = "application/json");

// A provider at base_url() + prefix (for example "/v1"), answering POST
// {prefix}/chat/completions with the scripted answer (whole by default).
class FakeProvider {
 public:
  explicit FakeProvider(std::string prefix = "/v1");
  std::string base_url() const { return server.base_url() + prefix_; }
  void answer(FakeAnswer answer);
  void answer(FakeHttpServer::Handler handler);
  FakeHttpServer server;

 private:
  std::string prefix_;
};

// ---- Ollama

// Answers /api/version, /api/tags, /api/ps, /api/generate and
// /v1/chat/completions (whole or streamed as the request asks).
class FakeOllama {
 public:
  FakeOllama();
  std::string base_url() const { return server.base_url(); }
  // Replaces one of the answers (method and path as in FakeHttpServer::on).
  void set(const std::string& method, const std::string& path, FakeAnswer answer) {
    server.on(method, path, std::move(answer));
  }
  FakeHttpServer server;
};

}  // namespace tovan::test
