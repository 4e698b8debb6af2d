#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that poses as an outside service
// (a provider, the update service, ...). Each connection carries one request,
// runs on its own thread and is closed after the handler's answer. With a
// certificate and key it speaks TLS.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovan::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ServedRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // the target without its query
};

struct ServerConnection;

// The answer to one request.
class ServerReply {
 public:
  explicit ServerReply(ServerConnection& connection) : connection_(connection) {}
  // A whole answer with its Content-Length.
  void send(int status, std::string_view body, const HeaderList& headers = {});
  // The head alone; the body follows through write(). Without a length the
  // body ends when the connection closes.
  void send_head(int status, const HeaderList& headers = {}, std::optional<size_t> content_length = std::nullopt);
  // Raw bytes; false once the client has gone.
  bool write(std::string_view bytes);
  // Waits until the client closes its side; true when it did in time.
  bool wait_for_client_close(std::chrono::milliseconds timeout);
  bool answered() const { return answered_; }

 private:
  ServerConnection& connection_;
  bool answered_ = false;
};

struct LoopbackServerOptions {
  std::optional<std::filesystem::path> tls_certificate;  // PEM, with tls_key
  std::optional<std::filesystem::path> tls_key;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const ServedRequest&, ServerReply&)>;
  explicit LoopbackServer(Handler handler, LoopbackServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string base_url() const;
  std::vector<ServedRequest> requests() const;
  size_t request_count() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<ServedRequest> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
  bool stopping_ = false;
};

}  // namespace tovan::test
