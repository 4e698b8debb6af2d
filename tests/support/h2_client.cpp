/*
 * Runs one nghttp2 client session over a blocking loopback socket, entirely in the caller's
 * thread. request() and reset() only queue frames, flush() carries them to the socket, and
 * run_until() alternates flushing, testing the caller's condition and reading. Received bytes go
 * into the session, whose callbacks fill the per-stream records that the condition looks at.
 * Nothing moves between calls, and request() and reset() need a connection that succeeded, as the
 * session exists only then.
 */
#include "support/h2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <cstring>

namespace tovan::test {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// send() may take only part of the data, so it loops over the rest. MSG_NOSIGNAL turns a write to
// a closed peer into a false return instead of a SIGPIPE that would end the test program.
bool write_all(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct H2ClientCallbacks {
  static H2Client& of(void* user_data) { return *static_cast<H2Client*>(user_data); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                       const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    // Trailers land in the same list as the answer's headers, and a final status replaces an
    // interim 1xx one.
    auto& s = of(user_data).streams_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), name_length);
    std::string v(reinterpret_cast<const char*>(value), value_length);
    if (n == ":status")
      s.status = std::stoi(v);
    else
      s.headers.emplace_back(std::move(n), std::move(v));
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user_data) {
    auto& s = of(user_data).streams_[id];
    s.body.append(reinterpret_cast<const char*>(data), length);
    // Counts chunks as nghttp2 hands them over: a DATA frame that arrives across two reads adds
    // two.
    ++s.data_frames;
    return 0;
  }
  // Runs for a clean end too, with error code 0, and for a stream this client reset, once its
  // RST_STREAM has gone out.
  static int on_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user_data) {
    auto& s = of(user_data).streams_[id];
    s.closed = true;
    s.error_code = error_code;
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      of(user_data).goaway_ = true;
      of(user_data).goaway_last_ = frame->goaway.last_stream_id;
    }
    return 0;
  }
  // Called while flush() collects output, as often as frames have room. With 16384 bytes offered
  // each time, a 40000-byte body goes out as 16384, 16384 and 7232, the last flagged EOF. An empty
  // body gives 0 bytes and EOF at once.
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user_data) {
    auto& c = of(user_data);
    const std::string& body = c.bodies_out_[id];
    size_t& offset = c.body_offsets_[id];
    const size_t n = std::min(length, body.size() - offset);
    std::memcpy(buf, body.data() + offset, n);
    offset += n;
    if (offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

// The first match wins when a name repeats; the status is kept apart and is not found here.
std::optional<std::string> H2Client::StreamState::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equal_ignoring_case(n, name)) return v;
  return std::nullopt;
}

H2Client::H2Client(int port) : H2Client(port, Options{}) {}

H2Client::H2Client(int port, Options options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, H2ClientCallbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, H2ClientCallbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, H2ClientCallbacks::on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, H2ClientCallbacks::on_frame);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Until the server's settings are read, any number of streams may go out.
  nghttp2_option_set_peer_max_concurrent_streams(opt, 1000);
  // Raised so that nghttp2 itself doesn't refuse to send the oversized header lists tests ask for.
  nghttp2_option_set_max_send_header_block_length(opt, 1024 * 1024);
  nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(options.stream_window)},
  };
  // Only queued here: the first flush() sends it, right behind the connection preface.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
}

H2Client::~H2Client() {
  if (session_) nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

int32_t H2Client::request(std::string method, std::string path, Headers headers, std::optional<std::string> body) {
  // HTTP/2 requires the pseudo-headers ahead of the regular ones, so the caller's headers are
  // appended.
  Headers all{{":method", std::move(method)}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", std::move(path)}};
  for (auto& h : headers) all.push_back(std::move(h));
  // These entries point into the strings of "all", which must stay unchanged until the submit call
  // has copied them.
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : all)
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = H2ClientCallbacks::read_body;
  const int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
  if (id > 0) {
    streams_[id];
    // Storing the body after submitting is early enough, since read_body first runs in a later
    // flush().
    if (body) bodies_out_[id] = std::move(*body);
  }
  return id;
}

void H2Client::reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

bool H2Client::flush() {
  if (fd_ < 0) return false;
  // What is queued goes out in one write, so the server reads it at once.
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    // Copied because the session's buffer is valid only until the next mem_send call.
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return write_all(fd_, reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

// The condition is tested before the end of the connection, so what arrived just before the close
// still counts. Each round flushes first, since reading can queue acknowledgements and window
// updates or free a body held back by flow control.
bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buffer[16 * 1024];
  for (;;) {
    if (!flush()) return done();
    if (done()) return true;
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waits at most 100 ms at a time, so a condition that changes without traffic is noticed. On a
    // silent connection a 250 ms timeout makes waits of about 100, 100 and 50 ms, then returns
    // false.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    if (nghttp2_session_mem_recv(session_, buffer, static_cast<size_t>(n)) < 0) {
      eof_ = true;
      continue;
    }
  }
}

bool H2Client::wait_closed(std::chrono::milliseconds timeout) {
  return run_until([&] { return eof_; }, timeout);
}

}  // namespace tovan::test
