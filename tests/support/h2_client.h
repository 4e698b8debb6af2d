#pragma once
// An HTTP/2 client on libnghttp2 over a plain loopback socket, driven from the
// test's thread, that misbehaves when asked: it may open more streams than the
// server allows (they go out before the server's settings are read), reset a
// stream mid-answer, send an oversized header list, keep its window shut by
// never reading, or send the preface and then nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace tovan::test {

class H2Client {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Options {
    // The window each stream opens with; the answers' bytes are acknowledged
    // as they arrive (when reading at all).
    int32_t stream_window = 65535;
  };

  struct StreamState {
    int status = 0;
    Headers headers;
    std::string body;
    size_t data_frames = 0;
    bool closed = false;
    uint32_t error_code = 0;  // of its RST_STREAM, when reset
    std::optional<std::string> header(std::string_view name) const;
  };

  explicit H2Client(int port);
  H2Client(int port, Options options);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Queues a request (sent by the next flush or run); the stream's id, or -1.
  int32_t request(std::string method, std::string path, Headers headers = {}, std::optional<std::string> body = {});
  void reset(int32_t id);
  // Writes what the session has queued.
  bool flush();
  // Reads and answers until done() holds, the connection ends or the timeout.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Whether the server ended the connection (its side closed).
  bool wait_closed(std::chrono::milliseconds timeout);

  const StreamState& stream(int32_t id) { return streams_[id]; }
  bool goaway() const { return goaway_; }
  int32_t goaway_last_stream() const { return goaway_last_; }
  bool closed_by_server() const { return eof_; }

 private:
  friend struct H2ClientCallbacks;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, StreamState> streams_;
  std::map<int32_t, std::string> bodies_out_;
  std::map<int32_t, size_t> body_offsets_;
  bool goaway_ = false;
  int32_t goaway_last_ = -1;
  bool eof_ = false;
};

}  // namespace tovan::test
