#pragma once
// Scriptable HTTP/1.1 servers on loopback that pose as the outside services:
// a generic one, an OpenAI-compatible provider and Ollama. Plain sockets and
// one thread per connection; keep-alive is kept, so a client may reuse its
// connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovan::test {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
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
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t head_delay_ms = 0;  // a slow first byte
  std::vector<FakePiece> pieces;
  bool chunked = false;    // Transfer-Encoding: chunked (event streams)
  bool cut_short = false;  // the connection closes before the body's end
  bool drop_connection = false;  // closes without answering at all
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  FakeHttpServer();  // listens on 127.0.0.1 at a free port
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // The answer for a method and an exact path; later calls replace earlier ones.
  // Other paths get 404 with an empty body.
  void on(const std::string& method, const std::string& path, Handler handler);
  void on(const std::string& method, const std::string& path, FakeAnswer answer);

  std::vector<FakeRequest> requests() const;
  void clear_requests();
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Answers during which the client closed its connection before the end.
  size_t abandoned_answers() const;
  bool wait_for_abandoned(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void accept_loop();
  void serve(int fd);
  bool send_answer(int fd, const FakeAnswer& answer, bool keep_alive);
  bool pause(int fd, int64_t ms);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<FakeRequest> requests_;
  size_t abandoned_ = 0;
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
