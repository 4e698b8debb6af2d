#include "server/http2.h"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "core/async.h"
#include "core/base64.h"
#include "core/crash.h"
#include "core/connection_threads.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "server/http1.h"

namespace tovan {

namespace {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view k_preface_line = "PRI * HTTP/2.0\r\n";
constexpr size_t k_read_chunk = 16 * 1024;
// One socket write at most waits per connection.
constexpr size_t k_write_limit = 256 * 1024;
// What one header costs against the list limit, as HTTP/2 counts it.
constexpr size_t k_header_overhead = 32;
// After the reply, what the caller still sends of its body is read and dropped,
// up to this much and this long, before the stream is reset: some clients
// drop a reply whose stream is reset while they still send.
constexpr uint64_t k_discard_limit = 1024 * 1024;


struct Stream {
  int32_t id = 0;
  std::shared_ptr<Request> req;
  Clock::time_point began;
  size_t header_bytes = 0;
  bool headers_too_large = false;
  bool headers_done = false;
  std::optional<std::string> authority;

  // Request body: bytes received and not yet handed to the reader.
  std::string pending;
  uint64_t unconsumed = 0;  // received bytes whose window has not been given back
  bool body_end = false;
  bool reading = false;
  bool body_taken = false;
  bool in_pieces = false;  // read piece by piece: the whole-body read is refused
  uint64_t given = 0;      // bytes handed out in pieces
  Clock::time_point body_deadline;
  bool discarding = false;
  uint64_t discarded = 0;
  Clock::time_point discard_since;
  // The body reader waits on it; made when a body is read, since most
  // requests have none.
  std::unique_ptr<asio::steady_timer> wake;

  // Reply.
  Response res;
  bool replying = false;
  bool streamed = false;
  size_t body_offset = 0;  // in `body`, or in its part body_part
  uint64_t body_left = 0;  // of the unstreamed body, not yet handed to the session
  size_t body_part = 0;
  std::optional<uint64_t> left;  // bytes a sized stream still owes
  std::string piece;
  size_t piece_offset = 0;
  bool pulling = false;
  bool stream_end = false;
  bool finished = false;  // the last DATA (or HEADERS) frame was handed to the session
  Clock::time_point last_progress;

  bool closed = false;
  bool reset_sent = false;
  std::shared_ptr<StopSignal> gone;

  bool has_data_waiting() const {
    if (!replying || finished || pulling) return false;
    return streamed ? piece_offset < piece.size() : !body_sent();
  }
  // The unstreamed body has gone out whole.
  bool body_sent() const { return body_left == 0; }
  // Where the next `length` bytes of the unstreamed body stand, in order.
  template <class Take>
  void take_body(size_t length, Take&& take) {
    if (res.body_parts.empty()) {
      const size_t n = std::min(length, res.body.size() - body_offset);
      take(res.body.data() + body_offset, n);
      body_offset += n;
      return;
    }
    while (length > 0 && body_part < res.body_parts.size()) {
      const auto& part = res.body_parts[body_part];
      const size_t size = part ? part->size() : 0;
      if (body_offset >= size) {
        ++body_part;
        body_offset = 0;
        continue;
      }
      const size_t n = std::min(length, size - body_offset);
      take(part->data() + body_offset, n);
      length -= n;
      body_offset += n;
    }
  }
};

// What one socket write carries: the session's own bytes, copied, and the
// replies' bodies where they lie, with the streams that hold them kept alive
// until the write is done.
struct WriteTurn {
  std::string copied;
  struct Piece {
    const char* at;  // nullptr: `offset` into `copied`
    size_t offset;
    size_t size;
  };
  std::vector<Piece> pieces;
  std::vector<std::shared_ptr<Stream>> holding;
  std::vector<asio::const_buffer> buffers;
  size_t bytes = 0;

  void clear() {
    copied.clear();
    pieces.clear();
    holding.clear();
    buffers.clear();
    bytes = 0;
  }
  void copy(const void* data, size_t size) {
    if (size == 0) return;
    if (!pieces.empty() && !pieces.back().at && pieces.back().offset + pieces.back().size == copied.size())
      pieces.back().size += size;
    else
      pieces.push_back({nullptr, copied.size(), size});
    copied.append(static_cast<const char*>(data), size);
    bytes += size;
  }
  void refer(const char* at, size_t size) {
    if (size == 0) return;
    pieces.push_back({at, 0, size});
    bytes += size;
  }
  // Made once every piece is in: `copied` no longer moves.
  const std::vector<asio::const_buffer>& gather() {
    buffers.clear();
    for (const auto& p : pieces) buffers.emplace_back(p.at ? p.at : copied.data() + p.offset, p.size);
    return buffers;
  }
};

struct H2Conn : std::enable_shared_from_this<H2Conn> {
  H2Conn(tcp::socket s, Http2Handover h)
      : sock(std::move(s)),
        handover(std::move(h)),
        peer_ip(handover.peer.address().to_string()),
        writer_wake(sock.get_executor()),
        house_wake(sock.get_executor()),
        done_wake(sock.get_executor()) {}
  ~H2Conn() {
    if (session) nghttp2_session_del(session);
  }

  tcp::socket sock;
  Http2Handover handover;
  std::string peer_ip;  // the caller's address as every stream's request gives it
  nghttp2_session* session = nullptr;
  WriteTurn turn;
  // Streams whose head is complete, started once the bytes read are fed.
  std::vector<std::shared_ptr<Stream>> ready;
  std::map<int32_t, std::shared_ptr<Stream>> streams;
  std::shared_ptr<const ConnectionPeer> peer;  // a caller on this PC: its owner asked once

  asio::steady_timer writer_wake;
  asio::steady_timer house_wake;
  asio::steady_timer done_wake;
  Clock::time_point house_next = Clock::time_point::max();

  int64_t head_ms = 30'000;
  int64_t write_idle_ms = 60'000;
  Clock::time_point began = Clock::now();
  Clock::time_point idle_since = Clock::now();
  Clock::time_point write_began;
  Clock::time_point finishing_since;

  bool preface_seen = false;
  bool drain_asked = false;
  // Whether the listener has heard that a request here passed an access check
  // (the guard may tell it from another thread).
  std::atomic<bool> proven_told{false};
  bool writer_idle = false;
  bool writer_kicked = false;
  bool write_pending = false;
  bool draining = false;
  bool idle_ended = false;
  bool finishing = false;  // the session is done: our side of the socket is shut
  bool closed = false;
  size_t tasks = 0;  // handlers and body pulls still running
  bool writer_running = false;
  bool house_running = false;

  bool all_done() const { return closed && tasks == 0 && !writer_running && !house_running; }
};

H2Conn& conn_of(void* user_data) { return *static_cast<H2Conn*>(user_data); }

std::shared_ptr<Stream> find_stream(H2Conn& c, int32_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

void kick(H2Conn& c) {
  if (!c.writer_idle || c.writer_kicked) return;
  c.writer_kicked = true;  // once is enough until it wakes
  c.writer_wake.cancel();
}

// Makes the house-keeping loop look again no later than at.
void wake_house_by(H2Conn& c, Clock::time_point at) {
  if (at >= c.house_next) return;
  c.house_next = at;
  c.house_wake.cancel();
}

void note_done(H2Conn& c) {
  if (c.all_done()) c.done_wake.cancel();
}

// Starts a task after the current handler: never inside a session callback,
// where co_spawn would run it at once.
void spawn_later(H2Conn& c, Task<void> task) {
  auto ex = c.sock.get_executor();
  asio::post(ex, [ex, task = std::move(task)]() mutable { asio::co_spawn(ex, std::move(task), asio::detached); });
}

void fire_gone(Stream& s) {
  if (s.gone) s.gone->fire();
}

// Closes the socket at once: every stream still open lost its caller.
void end_connection(H2Conn& c) {
  if (c.closed) return;
  c.closed = true;
  error_code ignored;
  c.sock.shutdown(tcp::socket::shutdown_both, ignored);
  c.sock.close(ignored);
  for (auto& [id, s] : c.streams) {
    s->closed = true;
    fire_gone(*s);
    if (s->wake) s->wake->cancel();
  }
  c.writer_wake.cancel();
  c.house_wake.cancel();
  note_done(c);
}

// The session has nothing more to say: shut our side and let the caller close.
void finish(H2Conn& c) {
  if (c.finishing || c.closed) return;
  c.finishing = true;
  c.finishing_since = Clock::now();
  error_code ignored;
  c.sock.shutdown(tcp::socket::shutdown_send, ignored);
  wake_house_by(c, c.finishing_since + milliseconds(k_linger_ms));
}

void reset_stream(H2Conn& c, Stream& s, uint32_t code) {
  if (s.closed || s.reset_sent || c.closed) return;
  s.reset_sent = true;
  nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, code);
  kick(c);
}

void give_back_window(H2Conn& c, Stream& s) {
  if (s.unconsumed == 0 || c.closed) return;
  nghttp2_session_consume(c.session, s.id, s.unconsumed);
  s.unconsumed = 0;
  kick(c);
}

bool is_connection_header(std::string_view name) {
  for (std::string_view banned : {"connection", "transfer-encoding", "keep-alive", "upgrade", "proxy-connection",
                                  "content-length", "http2-settings"})
    if (ascii_equal_ignoring_case(name, banned)) return true;
  return false;
}

std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool has_capitals(std::string_view name) {
  for (char ch : name)
    if (ch >= 'A' && ch <= 'Z') return true;
  return false;
}

std::string_view number_text(std::array<char, 24>& buffer, uint64_t n) {
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), n).ptr;
  return {buffer.data(), static_cast<size_t>(end - buffer.data())};
}

std::string clean_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value)
    if (ch != '\r' && ch != '\n' && ch != '\0') out += ch;
  return out;
}

// ---- request bodies ----

Task<BodyRead> read_body(std::weak_ptr<H2Conn> weak_conn, std::weak_ptr<Stream> weak_stream, uint64_t limit) {
  auto c = weak_conn.lock();
  auto s = weak_stream.lock();
  if (!c || !s) co_return BodyRead::failed;
  if (s->in_pieces) co_return BodyRead::failed;
  if (s->body_taken) co_return BodyRead::ok;
  if (s->reading) co_return BodyRead::failed;
  if (s->req->body_length && *s->req->body_length > limit) co_return BodyRead::too_large;
  s->reading = true;
  const auto deadline =
      Clock::now() + milliseconds(body_deadline_ms(s->req->body_length.value_or(limit)));
  std::string& body = s->req->body;
  for (;;) {
    if (!s->pending.empty()) {
      if (body.size() + s->pending.size() > limit) {
        s->reading = false;
        co_return BodyRead::too_large;
      }
      body += s->pending;
      s->pending.clear();
    }
    // Read bytes give their window back, so the caller may send the next.
    give_back_window(*c, *s);
    if (s->body_end) {
      s->body_taken = true;
      s->reading = false;
      co_return BodyRead::ok;
    }
    if (s->closed || c->closed || Clock::now() >= deadline) break;
    error_code ec;
    if (!s->wake) s->wake = std::make_unique<asio::steady_timer>(c->sock.get_executor());
    s->wake->expires_at(deadline);
    co_await s->wake->async_wait(redirect_into(ec));
  }
  s->reading = false;
  co_return BodyRead::failed;
}

Task<BodyRead> read_body_piece(std::weak_ptr<H2Conn> weak_conn, std::weak_ptr<Stream> weak_stream, uint64_t limit,
                               std::string* piece) {
  piece->clear();
  auto c = weak_conn.lock();
  auto s = weak_stream.lock();
  if (!c || !s) co_return BodyRead::failed;
  if (s->body_taken) co_return BodyRead::ok;
  if (!s->in_pieces) {
    if (s->reading) co_return BodyRead::failed;
    if (s->req->body_length && *s->req->body_length > limit) co_return BodyRead::too_large;
    s->in_pieces = true;
    // The same whole deadline as a body read at once.
    s->body_deadline = Clock::now() + milliseconds(body_deadline_ms(s->req->body_length.value_or(limit)));
  }
  for (;;) {
    if (!s->pending.empty()) {
      if (s->given + s->pending.size() > limit) co_return BodyRead::too_large;
      s->given += s->pending.size();
      *piece = std::move(s->pending);
      s->pending.clear();
      // At most a window's worth waits here: the next comes once this one is taken.
      give_back_window(*c, *s);
      co_return BodyRead::ok;
    }
    if (s->body_end) {
      s->body_taken = true;
      co_return BodyRead::ok;
    }
    if (s->closed || c->closed || Clock::now() >= s->body_deadline) co_return BodyRead::failed;
    error_code ec;
    s->reading = true;
    if (!s->wake) s->wake = std::make_unique<asio::steady_timer>(c->sock.get_executor());
    s->wake->expires_at(s->body_deadline);
    co_await s->wake->async_wait(redirect_into(ec));
    s->reading = false;
  }
}

// ---- replies ----

void submit_reply(H2Conn& c, const std::shared_ptr<Stream>& s);

Task<void> pull_piece(std::shared_ptr<H2Conn> c, std::shared_ptr<Stream> s) {
  for (;;) {
    std::optional<std::string> piece;
    bool broken_off = false;
    try {
      piece = co_await s->res.stream();
    } catch (const BodyBrokenOff&) {
      broken_off = true;
    } catch (...) {
      log_crash(current_exception_message());
      broken_off = true;
    }
    if (c->closed || s->closed) break;
    if (broken_off) {
      reset_stream(*c, *s, NGHTTP2_INTERNAL_ERROR);
      break;
    }
    if (!piece) {
      if (s->left && *s->left != 0) {
        reset_stream(*c, *s, NGHTTP2_INTERNAL_ERROR);  // shorter than announced
        break;
      }
      s->stream_end = true;
    } else {
      if (piece->empty()) continue;
      if (s->left) {
        if (piece->size() > *s->left) {
          reset_stream(*c, *s, NGHTTP2_INTERNAL_ERROR);  // longer than announced
          break;
        }
        *s->left -= piece->size();
      }
      s->piece = std::move(*piece);
      s->piece_offset = 0;
    }
    s->last_progress = Clock::now();
    wake_house_by(*c, s->last_progress + milliseconds(c->write_idle_ms));
    nghttp2_session_resume_data(c->session, s->id);
    kick(*c);
    break;
  }
  s->pulling = false;
  --c->tasks;
  note_done(*c);
}

void start_pull(H2Conn& c, const std::shared_ptr<Stream>& s) {
  if (s->pulling || s->stream_end) return;
  s->pulling = true;
  ++c.tasks;
  spawn_later(c, pull_piece(c.shared_from_this(), s));
}

ssize_t read_reply(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source* source, void* user_data) {
  H2Conn& c = conn_of(user_data);
  auto s = find_stream(c, id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t n = 0;
  if (!s->streamed) {
    // The bytes go out from where the reply holds them (send_body below).
    n = static_cast<size_t>(std::min<uint64_t>(length, s->body_left));
    s->body_left -= n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (s->body_sent()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->finished = true;
    }
  } else {
    if (s->piece_offset < s->piece.size()) {
      n = std::min(length, s->piece.size() - s->piece_offset);
      std::memcpy(buf, s->piece.data() + s->piece_offset, n);
      s->piece_offset += n;
      if (s->piece_offset == s->piece.size()) {
        s->piece.clear();
        s->piece_offset = 0;
        // The next piece is asked for only once this one has gone out.
        start_pull(c, s);
      }
    } else if (s->stream_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->finished = true;
    } else {
      start_pull(c, s);
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  s->last_progress = Clock::now();
  return static_cast<ssize_t>(n);
}

// A DATA frame of an unstreamed body: its head copied, its bytes referred to.
int send_body(nghttp2_session*, nghttp2_frame* frame, const uint8_t* head, size_t length, nghttp2_data_source*,
              void* user_data) {
  H2Conn& c = conn_of(user_data);
  auto s = find_stream(c, frame->hd.stream_id);
  if (!s) return NGHTTP2_ERR_CALLBACK_FAILURE;
  auto& turn = c.turn;
  turn.copy(head, 9);
  const size_t padding = frame->data.padlen;
  if (padding > 0) {
    const uint8_t pad_length = static_cast<uint8_t>(padding - 1);
    turn.copy(&pad_length, 1);
  }
  size_t taken = 0;
  s->take_body(length, [&](const char* at, size_t n) {
    turn.refer(at, n);
    taken += n;
  });
  if (taken != length) return NGHTTP2_ERR_CALLBACK_FAILURE;
  static constexpr char zeros[256] = {};
  if (padding > 1) turn.copy(zeros, padding - 1);
  if (turn.holding.empty() || turn.holding.back() != s) turn.holding.push_back(s);
  return 0;
}

void submit_reply(H2Conn& c, const std::shared_ptr<Stream>& s) {
  Response& res = s->res;
  const bool head_only = s->req->method == "HEAD";
  const bool no_body = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  s->streamed = res.stream && !head_only && !no_body;
  // Names and values go to the session as they stand in the reply (it copies
  // them); only a name with capitals or a value with a line break is rewritten.
  boost::container::small_vector<nghttp2_nv, 16> nva;
  boost::container::small_vector<std::string, 4> rewritten;
  rewritten.reserve(2 * res.headers.size());  // never moves: nva points into it
  auto add = [&nva](std::string_view name, std::string_view value) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  std::array<char, 24> status_text{}, length_text{};
  add(":status", number_text(status_text, static_cast<uint64_t>(res.status)));
  for (const auto& h : res.headers) {
    if (is_connection_header(h.name) || h.name.empty() || h.name.front() == ':') continue;
    std::string_view name = h.name, value = h.value;
    if (has_capitals(name)) name = rewritten.emplace_back(lower_name(name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      value = rewritten.emplace_back(clean_value(value));
    add(name, value);
  }
  if (!no_body) {
    if (res.stream && res.stream_length)
      add("content-length", number_text(length_text, *res.stream_length));
    else if (!res.stream)
      add("content-length", number_text(length_text, body_length(res)));
  }

  s->replying = true;
  s->last_progress = Clock::now();
  const bool has_data = s->streamed || (!head_only && !no_body && body_length(res) != 0);
  int rv;
  if (has_data) {
    if (s->streamed) s->left = res.stream_length;
    else s->body_left = body_length(res);
    nghttp2_data_provider provider{};
    provider.read_callback = read_reply;
    rv = nghttp2_submit_response(c.session, s->id, nva.data(), nva.size(), &provider);
    wake_house_by(c, s->last_progress + milliseconds(c.write_idle_ms));
  } else {
    s->finished = true;
    res.stream = nullptr;
    rv = nghttp2_submit_response(c.session, s->id, nva.data(), nva.size(), nullptr);
  }
  if (rv != 0) reset_stream(c, *s, NGHTTP2_INTERNAL_ERROR);
  kick(c);
}

Task<void> handle_stream(std::shared_ptr<H2Conn> c, std::shared_ptr<Stream> s) {
  Response res;
  if (s->headers_too_large) {
    res = empty_response(431);
  } else {
    try {
      res = co_await route_request(c->handover.router, s->req);
    } catch (...) {
      log_crash(current_exception_message());
      res = empty_response(500);
    }
  }
  if (!c->closed && !s->closed) {
    s->res = std::move(res);
    submit_reply(*c, s);
  }
  --c->tasks;
  note_done(*c);
}

void begin_handling(H2Conn& c, const std::shared_ptr<Stream>& s) {
  s->headers_done = true;
  auto& req = *s->req;
  if (s->authority) {
    bool replaced = false;
    for (auto& h : req.headers)
      if (h.name == "host") {
        h.value = *s->authority;
        replaced = true;
      }
    if (!replaced) req.headers.push_back({"host", *s->authority});
  }
  if (s->body_end) {
    req.body_length = 0;
  } else {
    if (auto length = req.header("content-length")) {
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) req.body_length = n;
    }
    req.read_body = [weak_conn = c.weak_from_this(), weak_stream = std::weak_ptr<Stream>(s)](uint64_t limit) {
      return read_body(weak_conn, weak_stream, limit);
    };
    req.read_body_piece = [weak_conn = c.weak_from_this(), weak_stream = std::weak_ptr<Stream>(s)](
                              uint64_t limit, std::string& piece) {
      return read_body_piece(weak_conn, weak_stream, limit, &piece);
    };
  }
  req.watch_caller = [weak_conn = c.weak_from_this(), weak_stream = std::weak_ptr<Stream>(s)](
                         std::shared_ptr<StopSignal> gone) {
    auto c = weak_conn.lock();
    if (!c) {
      gone->fire();
      return;
    }
    asio::dispatch(c->sock.get_executor(), [weak_conn, weak_stream, gone] {
      auto c = weak_conn.lock();
      auto s = weak_stream.lock();
      if (!c || !s || c->closed || (s->closed && !s->finished)) {
        gone->fire();
        return;
      }
      s->gone = gone;
    });
  };
  ++c.tasks;
  c.ready.push_back(s);
}

// Starts the streams whose heads came in: outside the session's callbacks, so
// a handler that answers at once may submit its reply.
void start_ready(H2Conn& c) {
  for (size_t i = 0; i < c.ready.size(); ++i)
    asio::co_spawn(c.sock.get_executor(), handle_stream(c.shared_from_this(), std::move(c.ready[i])), asio::detached);
  c.ready.clear();
}

// ---- session callbacks ----

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  H2Conn& c = conn_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (!nghttp2_session_find_stream(c.session, frame->hd.stream_id)) return 0;
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  s->began = Clock::now();
  s->req = std::make_shared<Request>();
  s->req->peer_ip = c.peer_ip;
  s->req->peer_port = c.handover.peer.port();
  s->req->peer_loopback = c.handover.peer.address().is_loopback();
  // Told once per connection: after that its streams need not tell it again.
  if (c.handover.proven && !c.proven_told.load(std::memory_order_relaxed))
    s->req->connection_proven = [weak = c.weak_from_this()] {
      if (auto conn = weak.lock(); conn && !conn->proven_told.exchange(true)) conn->handover.proven();
    };
  if (boost::system::error_code ec; s->req->peer_loopback && c.handover.peer.port() != 0 && !c.peer) {
    const auto local = c.sock.local_endpoint(ec);
    if (!ec)
      c.peer = std::make_shared<ConnectionPeer>(
          platform::TcpEnds{s->req->peer_ip, c.handover.peer.port(), local.address().to_string(), local.port()});
  }
  s->req->connection_peer = c.peer;
  s->req->headers.reserve(8);
  c.streams[s->id] = s;
  wake_house_by(c, s->began + milliseconds(c.head_ms));
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_data, size_t name_length,
              const uint8_t* value_data, size_t value_length, uint8_t, void* user_data) {
  H2Conn& c = conn_of(user_data);
  auto s = find_stream(c, frame->hd.stream_id);
  if (!s || s->headers_done) return 0;  // trailers are not passed on
  s->header_bytes += name_length + value_length + k_header_overhead;
  if (s->header_bytes > k_h2_header_list_limit) s->headers_too_large = true;
  if (s->headers_too_large) return 0;
  const std::string_view name(reinterpret_cast<const char*>(name_data), name_length);
  const std::string_view value(reinterpret_cast<const char*>(value_data), value_length);
  Request& req = *s->req;
  if (name == ":method") {
    req.method = std::string(value);
  } else if (name == ":path") {
    const auto q = value.find('?');
    req.path = std::string(value.substr(0, q));
    if (req.path.empty()) req.path = "/";
    if (q != std::string_view::npos) req.query = std::string(value.substr(q + 1));
  } else if (name == ":authority") {
    s->authority = std::string(value);
  } else if (!name.empty() && name.front() != ':') {
    req.headers.push_back({std::string(name), std::string(value)});
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  H2Conn& c = conn_of(user_data);
  if (frame->hd.type == NGHTTP2_SETTINGS) {
    c.preface_seen = true;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto s = find_stream(c, frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->body_end = true;
    if (s->wake) s->wake->cancel();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && !s->headers_done) begin_handling(c, s);
  return 0;
}

int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user_data) {
  H2Conn& c = conn_of(user_data);
  auto s = find_stream(c, id);
  if (!s) {
    nghttp2_session_consume_connection(c.session, length);
    return 0;
  }
  if (s->discarding) {
    nghttp2_session_consume(c.session, id, length);
    s->discarded += length;
    if (s->discarded > k_discard_limit) reset_stream(c, *s, NGHTTP2_NO_ERROR);
    return 0;
  }
  s->pending.append(reinterpret_cast<const char*>(data), length);
  s->unconsumed += length;
  if (s->reading && s->wake) s->wake->cancel();
  return 0;
}

int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user_data) {
  H2Conn& c = conn_of(user_data);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  auto s = it->second;
  c.streams.erase(it);
  s->closed = true;
  // Bytes nobody will read still count against the connection's window.
  if (s->unconsumed) nghttp2_session_consume_connection(c.session, s->unconsumed);
  s->unconsumed = 0;
  if (error_code != NGHTTP2_NO_ERROR || !s->finished) fire_gone(*s);
  if (s->wake) s->wake->cancel();
  if (c.streams.empty()) {
    c.idle_since = Clock::now();
    wake_house_by(c, c.idle_since + milliseconds(c.head_ms));
  }
  return 0;
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  H2Conn& c = conn_of(user_data);
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto s = find_stream(c, frame->hd.stream_id);
  // Answered before the caller finished sending: the rest is dropped.
  if (s && !s->body_end && !s->discarding) {
    s->discarding = true;
    s->discard_since = Clock::now();
    s->pending.clear();
    give_back_window(c, *s);
    wake_house_by(c, s->discard_since + milliseconds(k_linger_ms));
  }
  return 0;
}

nghttp2_session_callbacks* make_callbacks() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, on_frame_send);
  nghttp2_session_callbacks_set_send_data_callback(cb, send_body);
  return cb;
}

nghttp2_option* make_options() {
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Request bytes are acknowledged as the handler reads them.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 256 * 1024);
  return opt;
}

bool start_session(H2Conn& c) {
  static nghttp2_session_callbacks* const callbacks = make_callbacks();
  static nghttp2_option* const options = make_options();
  if (nghttp2_session_server_new2(&c.session, callbacks, &c, options) != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, k_h2_max_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(k_h2_stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, k_h2_header_list_limit},
  };
  if (nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, k_h2_connection_window) == 0;
}

// Answers the request that asked for the Upgrade as stream 1.
bool start_upgraded(H2Conn& c) {
  auto req = std::move(c.handover.upgrade_request);
  auto settings = base64url_decode(c.handover.upgrade_settings);
  if (!settings) return false;
  const int head = req->method == "HEAD" ? 1 : 0;
  if (nghttp2_session_upgrade2(c.session, reinterpret_cast<const uint8_t*>(settings->data()), settings->size(), head,
                               nullptr) != 0)
    return false;
  std::erase_if(req->headers, [](const Header& h) { return is_connection_header(h.name); });
  for (auto& h : req->headers) h.name = lower_name(h.name);
  req->read_body = nullptr;
  req->read_body_piece = nullptr;
  req->body_length = 0;
  auto s = std::make_shared<Stream>();
  s->id = 1;
  s->began = Clock::now();
  s->req = std::move(req);
  s->body_end = true;
  c.streams[1] = s;
  begin_handling(c, s);
  return true;
}

void drain(H2Conn& c) {
  if (c.draining || c.closed) return;
  if (!c.session) {  // asked before the session began: it drains once begun
    c.drain_asked = true;
    return;
  }
  c.draining = true;
  nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(c.session),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick(c);
}

// ---- the connection's tasks ----

// Gathers what the session has to say into one write per turn.
Task<void> write_loop(std::shared_ptr<H2Conn> c) {
  auto& turn = c->turn;
  while (!c->closed && !c->finishing) {
    turn.clear();
    while (turn.bytes < k_write_limit) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c->session, &data);
      if (n < 0) {
        end_connection(*c);
        break;
      }
      if (n == 0) break;
      turn.copy(data, static_cast<size_t>(n));
    }
    if (c->closed) break;
    if (turn.bytes == 0) {
      if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) {
        finish(*c);
        break;
      }
      error_code ec;
      c->writer_idle = true;
      c->writer_wake.expires_at(Clock::time_point::max());
      co_await c->writer_wake.async_wait(redirect_into(ec));
      c->writer_idle = false;
      c->writer_kicked = false;
      continue;
    }
    error_code ec;
    c->write_pending = true;
    c->write_began = Clock::now();
    wake_house_by(*c, c->write_began + milliseconds(c->write_idle_ms));
    co_await asio::async_write(c->sock, turn.gather(), redirect_into(ec));
    c->write_pending = false;
    turn.holding.clear();  // the bodies it referred to may go
    if (ec) end_connection(*c);
  }
  turn.clear();
  c->writer_running = false;
  note_done(*c);
}

// Deadlines: the preface, a stream's headers, a reply its window holds back,
// a write the caller does not take, an idle connection, the closing linger.
Task<void> house_loop(std::shared_ptr<H2Conn> c) {
  const auto head = milliseconds(c->head_ms);
  const auto write_idle = milliseconds(c->write_idle_ms);
  while (!c->closed) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    auto due = [&](Clock::time_point at) {
      if (at <= now) return true;
      next = std::min(next, at);
      return false;
    };
    if (!c->preface_seen && due(c->began + head)) {
      end_connection(*c);
      break;
    }
    if (c->finishing && due(c->finishing_since + milliseconds(k_linger_ms))) {
      end_connection(*c);
      break;
    }
    if (c->write_pending && due(c->write_began + write_idle)) {
      end_connection(*c);
      break;
    }
    bool stuck_head = false;
    std::vector<std::shared_ptr<Stream>> held, lingering;
    for (auto& [id, s] : c->streams) {
      if (!s->headers_done && due(s->began + head)) stuck_head = true;
      if (s->has_data_waiting() && due(s->last_progress + write_idle)) held.push_back(s);
      if (s->discarding && due(s->discard_since + milliseconds(k_linger_ms))) lingering.push_back(s);
    }
    if (stuck_head) {
      end_connection(*c);
      break;
    }
    for (auto& s : held) reset_stream(*c, *s, NGHTTP2_INTERNAL_ERROR);
    for (auto& s : lingering) reset_stream(*c, *s, NGHTTP2_NO_ERROR);
    if (c->streams.empty() && c->tasks == 0 && !c->idle_ended && !c->finishing && due(c->idle_since + head)) {
      c->idle_ended = true;
      nghttp2_session_terminate_session(c->session, NGHTTP2_NO_ERROR);
      kick(*c);
    }
    c->house_next = next;
    error_code ec;
    c->house_wake.expires_at(next);
    co_await c->house_wake.async_wait(redirect_into(ec));
    c->house_next = Clock::time_point::max();
  }
  c->house_running = false;
  note_done(*c);
}

bool feed(H2Conn& c, const char* data, size_t length) {
  const ssize_t used = nghttp2_session_mem_recv(c.session, reinterpret_cast<const uint8_t*>(data), length);
  kick(c);
  // Started even when the bytes broke the session: each counts as a task
  // the connection waits for, and finds its caller gone.
  start_ready(c);
  return used >= 0;
}

}  // namespace

bool starts_h2_preface(std::string_view bytes) { return bytes.starts_with(k_preface_line); }

std::string_view h2c_switching_reply() {
  return "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: h2c\r\n\r\n";
}

bool accepts_h2c_upgrade(const Request& req, bool has_body) {
  if (has_body) return false;
  auto upgrade = req.header("upgrade");
  if (!upgrade) return false;
  bool h2c = false;
  for (std::string_view rest = *upgrade; !rest.empty();) {
    const auto comma = rest.find(',');
    if (ascii_equal_ignoring_case(trim_white_view(rest.substr(0, comma)), "h2c")) h2c = true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!h2c) return false;
  size_t settings_headers = 0;
  std::string_view settings;
  for (const auto& h : req.headers)
    if (ascii_equal_ignoring_case(h.name, "http2-settings")) {
      ++settings_headers;
      settings = h.value;
    }
  if (settings_headers != 1) return false;
  auto payload = base64url_decode(trim_white_view(settings));
  return payload && payload->size() % 6 == 0;
}

namespace {

// Serves the connection on its socket's executor until it ends and every
// request on it has been answered.
Task<void> run_connection(std::shared_ptr<H2Conn> c) {
  c->head_ms = timing_ms("server_head_deadline");
  c->write_idle_ms = timing_ms("server_write_idle");
  c->handover.upgrade_settings = std::string(trim_white_view(c->handover.upgrade_settings));
  if (!start_session(*c) || (c->handover.upgrade_request && !start_upgraded(*c))) {
    end_connection(*c);
    co_return;
  }
  if (c->drain_asked || (c->handover.stopping && c->handover.stopping())) drain(*c);

  c->writer_running = true;
  c->house_running = true;
  asio::co_spawn(c->sock.get_executor(), write_loop(c), asio::detached);
  asio::co_spawn(c->sock.get_executor(), house_loop(c), asio::detached);

  bool ok = feed(*c, c->handover.received.data(), c->handover.received.size());
  c->handover.received.clear();
  std::array<char, k_read_chunk> buffer;
  while (ok && !c->closed) {
    error_code ec;
    const size_t n = co_await c->sock.async_read_some(asio::buffer(buffer), redirect_into(ec));
    if (ec) break;
    if (c->finishing) continue;  // waiting for the caller to close
    ok = feed(*c, buffer.data(), n);
  }
  end_connection(*c);
  // Handlers still running learn that their caller is gone; the connection
  // counts as open until they are done.
  while (!c->all_done()) {
    error_code ec;
    c->done_wake.expires_at(Clock::time_point::max());
    co_await c->done_wake.async_wait(redirect_into(ec));
  }
}

// The same socket on a connection context: from here on the connection's
// reads, writes and streams all run on that context's one thread. Left where
// it is if it cannot be moved.
tcp::socket on_connection_thread(tcp::socket socket) {
  error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return socket;
  const auto fd = socket.release(ec);
  if (ec) return socket;
  tcp::socket moved(connection_context());
  moved.assign(protocol, fd, ec);
  if (ec) ::close(fd);  // the connection ends: the moved socket is not open
  return moved;
}

}  // namespace

Task<void> serve_http2(tcp::socket socket, Http2Handover handover) {
  auto c = std::make_shared<H2Conn>(on_connection_thread(std::move(socket)), std::move(handover));
  // Set here, on the HTTP/1.1 side's strand, which reads it; the drain itself
  // runs on the connection's thread.
  if (c->handover.on_drain) {
    c->handover.on_drain([weak = c->weak_from_this()] {
      auto c = weak.lock();
      if (!c) return;
      asio::dispatch(c->sock.get_executor(), [weak] {
        if (auto c = weak.lock()) drain(*c);
      });
    });
  }
  const auto executor = c->sock.get_executor();
  co_await asio::co_spawn(executor, run_connection(std::move(c)), asio::use_awaitable);
}

}  // namespace tovan
