#include "server/http1.h"

#include <sys/resource.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>

#include "core/async.h"
#include "core/connection_threads.h"
#include "core/crash.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "platform/http_connection.h"
#include "platform/memory_stream.h"
#include "platform/socket_splice.h"
#include "server/http2.h"
#include "server/limits.h"

namespace tovan {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t k_write_slice = 256 * 1024;
constexpr size_t k_small_reply = 64 * 1024;  // head and body go out in one write
// While a handler works, bytes of a next request are kept up to this much.
constexpr size_t k_watch_buffer_limit = 64 * 1024;
constexpr int64_t k_accept_retry_ms = 100;

using Parser = platform::RequestParser;
using MemoryStream = platform::MemoryStream<asio::any_io_executor>;
using std::chrono::milliseconds;


// One connection. Everything here is touched on the connection's own thread
// only (a single-thread context; in memory, the stream's strand).
template <class Stream>
struct Conn {
  explicit Conn(Stream s) : wire(std::move(s)), watch_end(wire.get_executor()) {}

  platform::HttpConnection<Stream> wire;
  typename platform::HttpConnection<Stream>::Timer watch_end;  // wakes the connection when the caller watch ends
  std::optional<Parser> parser;  // in place: a new one per request without a trip to the heap
  bool idle = false;       // waiting for the next request's head
  bool handling = false;   // a request is being answered
  bool watching = false;   // the caller watch reads the socket
  bool stop_watch = false; // the watch is to end (a read that completed meanwhile must not start another)
  bool peer_gone = false;  // the caller closed or broke the connection
  bool body_started = false;
  bool body_taken = false;
  bool body_in_pieces = false;  // read piece by piece: the whole-body read is refused
  std::chrono::steady_clock::time_point body_deadline{};
  std::function<void()> drain_h2;  // set once the connection went over to HTTP/2
  bool pushed_out = false;  // ended to make room for a new caller
  // Tells the listener's counts that a request on it passed an access check.
  std::function<void()> proven;
  std::shared_ptr<const ConnectionPeer> peer;  // a caller on this PC, once a request asked
};

bool is_protocol_error(const error_code& ec) { return ec.category() == make_error_code(http::error::bad_method).category(); }

template <class Stream>
Task<error_code> write_all(Conn<Stream>& c, std::string_view data, int64_t idle_ms) {
  return c.wire.write(data, milliseconds(idle_ms), k_write_slice);
}

template <class Stream>
Task<void> close_gently(Conn<Stream>& c) {
  return c.wire.close_gently(milliseconds(k_linger_ms));
}

// Reads the socket while a handler works, to learn when the caller goes away.
template <class Stream>
Task<void> watch_caller(std::shared_ptr<Conn<Stream>> c, std::shared_ptr<StopSignal> gone) {
  while (!c->stop_watch && c->wire.buffer().size() < k_watch_buffer_limit) {
    const error_code ec = co_await c->wire.read_some();
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        c->peer_gone = true;
        gone->fire();
      }
      break;
    }
  }
  c->watching = false;
  c->watch_end.cancel();
}

// Called only while the watch runs: a coroutine frame per request is not free.
template <class Stream>
Task<void> stop_watching(Conn<Stream>& c) {
  error_code ec;
  // The caller's next request may already have completed the watch's read:
  // then there is nothing to cancel, and the watch must not read again.
  c.stop_watch = true;
  c.wire.cancel();
  while (c.watching) {
    c.watch_end.expires_at(decltype(c.watch_end)::time_point::max());
    co_await c.watch_end.async_wait(redirect_into(ec));
  }
}

bool wants_continue(const Parser& parser) {
  const auto& msg = parser.get();
  return msg.version() >= 11 && ascii_equal_ignoring_case(msg[http::field::expect], "100-continue");
}

template <class Stream>
Task<BodyRead> read_body_into(std::weak_ptr<Conn<Stream>> weak, Request* req, uint64_t limit, int64_t write_idle_ms) {
  auto c = weak.lock();
  if (!c) co_return BodyRead::failed;
  if (c->body_in_pieces) co_return BodyRead::failed;
  if (c->body_taken) co_return BodyRead::ok;
  if (c->watching) co_await stop_watching(*c);
  Parser& parser = *c->parser;
  if (!parser.is_done()) {
    if (c->body_started) co_return BodyRead::failed;
    if (const BodyRead started = co_await start_body(*c, limit, write_idle_ms); started != BodyRead::ok)
      co_return started;
    // A chunked body may take as long as the largest body it is allowed to be.
    const uint64_t length = parser.content_length().value_or(limit);
    const error_code ec =
        co_await c->wire.read_body(parser, milliseconds(body_deadline_ms(length)), platform::ReadDeadline::whole);
    if (ec == http::error::body_limit) co_return BodyRead::too_large;
    if (ec) co_return BodyRead::failed;
  }
  req->body = std::move(parser.get().body());
  c->body_taken = true;
  co_return BodyRead::ok;
}

// Starts reading a body: refuses a declared length over the limit, sets the
// limit and sends the interim 100 when the caller waits for one.
template <class Stream>
Task<BodyRead> start_body(Conn<Stream>& c, uint64_t limit, int64_t write_idle_ms) {
  Parser& parser = *c.parser;
  c.body_started = true;
  if (auto length = parser.content_length(); length && *length > limit) co_return BodyRead::too_large;
  parser.body_limit(limit);
  if (wants_continue(parser) && c.wire.buffer().size() == 0) {
    if (co_await write_all(c, "HTTP/1.1 100 Continue\r\n\r\n", write_idle_ms)) co_return BodyRead::failed;
  }
  co_return BodyRead::ok;
}

// Large enough for few trips to the disk, small enough to hold per request.
constexpr size_t k_body_piece = 256 * 1024;

template <class Stream>
Task<BodyRead> read_body_piece_into(std::weak_ptr<Conn<Stream>> weak, std::string* piece, uint64_t limit,
                                    int64_t write_idle_ms) {
  piece->clear();
  auto c = weak.lock();
  if (!c) co_return BodyRead::failed;
  if (c->body_taken) co_return BodyRead::ok;
  Parser& parser = *c->parser;
  if (!c->body_started) {
    if (c->watching) co_await stop_watching(*c);
    c->body_in_pieces = true;
    if (const BodyRead started = co_await start_body(*c, limit, write_idle_ms); started != BodyRead::ok)
      co_return started;
    // The same whole deadline as a body read at once: a trickle cannot hold the connection.
    const uint64_t length = parser.content_length().value_or(limit);
    c->body_deadline = std::chrono::steady_clock::now() + milliseconds(body_deadline_ms(length));
  } else if (!c->body_in_pieces) {
    co_return BodyRead::failed;
  }
  auto& body = parser.get().body();
  if (!parser.is_done() && body.size() < k_body_piece) {
    const auto left = std::chrono::duration_cast<milliseconds>(c->body_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return BodyRead::failed;
    const error_code ec = co_await c->wire.read_body_part(parser, k_body_piece, left);
    if (ec == http::error::body_limit) co_return BodyRead::too_large;
    if (ec) co_return BodyRead::failed;
  }
  *piece = std::move(body);
  body = std::string();
  if (piece->empty() && parser.is_done()) c->body_taken = true;
  co_return BodyRead::ok;
}

std::string_view reason_of(int status) {
  if (status < 100 || status > 999) return {};
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return {};
  return http::obsolete_reason(known);
}

bool is_framing_header(std::string_view name) {
  return ascii_equal_ignoring_case(name, "content-length") || ascii_equal_ignoring_case(name, "transfer-encoding") ||
         ascii_equal_ignoring_case(name, "connection");
}

void append_header(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  for (char ch : value)
    if (ch != '\r' && ch != '\n') head += ch;
  head += "\r\n";
}

}  // namespace

int64_t body_deadline_ms(uint64_t length) {
  constexpr uint64_t k_step = 64 * 1024;
  const uint64_t steps = (length + k_step - 1) / k_step;
  return timing_ms("server_body_deadline") + static_cast<int64_t>(steps) * timing_ms("server_body_per_64k");
}

struct Http1Listener::Core {
  explicit Core(tcp::acceptor a) : acceptor(std::move(a)) {}

  tcp::acceptor acceptor;  // on its own strand
  uint16_t port = 0;
  std::shared_ptr<const Router> router;
  std::function<void(std::optional<std::string>)> on_end;
  int64_t head_deadline_ms = 30'000;
  int64_t first_head_deadline_ms = 10'000;
  int64_t write_idle_ms = 60'000;
  std::unique_ptr<ConnectionCounts> counts;
  bool loopback_as_network = false;

  // Read by every request: no lock for it.
  std::atomic<bool> stopping = false;
  mutable std::mutex mutex;
  bool accepting = false;
  bool ended = false;
  // One entry per open connection: ends it if it waits for a next request.
  std::list<std::function<void()>> conns;

  bool is_stopping() const { return stopping.load(std::memory_order_acquire); }

  // Ends serving once nothing is left, or at once with an error.
  void end_if_done(std::optional<std::string> error = std::nullopt) {
    std::function<void(std::optional<std::string>)> callback;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      if (!error && (!stopping || accepting || !conns.empty())) return;
      ended = true;
      callback = std::move(on_end);
    }
    if (callback) callback(std::move(error));
  }
};

namespace {

using Core = Http1Listener::Core;

void load_timings(Core& core) {
  core.head_deadline_ms = timing_ms("server_head_deadline");
  core.first_head_deadline_ms = std::min(timing_ms("server_first_head_deadline"), core.head_deadline_ms);
  core.write_idle_ms = timing_ms("server_write_idle");
}

template <class Stream>
std::shared_ptr<Request> make_request(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn<Stream>>& c,
                                      const tcp::endpoint& peer, const std::string& peer_ip) {
  const auto& msg = c->parser->get();
  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  std::string_view target = msg.target();
  // An absolute target ("http://host/path") names its path after the authority.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    const auto slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const auto q = target.find('?');
  req->path = std::string(target.substr(0, q));
  if (req->path.empty()) req->path = "/";
  if (q != std::string_view::npos) req->query = std::string(target.substr(q + 1));
  req->headers.reserve(8);
  for (const auto& field : msg) req->headers.push_back({std::string(field.name_string()), std::string(field.value())});
  req->peer_ip = peer_ip;
  req->peer_port = peer.port();
  req->peer_loopback = peer.address().is_loopback();
  // Only a caller on this PC may need its owner told; the connection keeps
  // its ends, so the kernel is asked once however many requests it carries.
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    if (req->peer_loopback && !c->peer) {
      error_code ec;
      const auto local = c->wire.stream().local_endpoint(ec);
      if (!ec)
        c->peer = std::make_shared<ConnectionPeer>(
            platform::TcpEnds{peer_ip, peer.port(), local.address().to_string(), local.port()});
    }
    req->connection_peer = c->peer;
  }

  req->connection_proven = c->proven;

  if (c->parser->is_done()) {
    req->body_length = 0;
  } else {
    if (auto length = c->parser->content_length()) req->body_length = *length;
    req->read_body = [weak = std::weak_ptr<Conn<Stream>>(c), raw = req.get(),
                      write_idle = core->write_idle_ms](uint64_t limit) {
      return read_body_into(weak, raw, limit, write_idle);
    };
    req->read_body_piece = [weak = std::weak_ptr<Conn<Stream>>(c), write_idle = core->write_idle_ms](
                               uint64_t limit, std::string& piece) {
      return read_body_piece_into(weak, &piece, limit, write_idle);
    };
  }
  req->watch_caller = [weak = std::weak_ptr<Conn<Stream>>(c)](std::shared_ptr<StopSignal> gone) {
    auto c = weak.lock();
    if (!c) return;
    asio::dispatch(c->wire.get_executor(), [weak, gone] {
      auto c = weak.lock();
      if (!c || !c->handling || c->watching) return;
      if (c->peer_gone) {
        gone->fire();
        return;
      }
      c->watching = true;
      c->stop_watch = false;
      asio::co_spawn(c->wire.get_executor(), watch_caller(c, gone), asio::detached);
    });
  };
  return req;
}

// What a body moved socket to socket may hold back from a slow caller, beside
// the sockets' own buffers: a slow phone holds the tool back.
constexpr size_t k_splice_pipe = 1024 * 1024;

// Writes a streamed body straight from its source's socket; false when the
// reply broke off (cut short, the time limit, the caller gone).
Task<bool> write_socket_body(const Core& core, Conn<tcp::socket>& c, const Request& req, SocketBody source,
                             std::optional<uint64_t> length, bool chunked) {
  error_code ec;
  tcp::socket from(c.wire.get_executor());
  from.assign(tcp::v4(), source.fd, ec);
  if (ec) {
    ::close(source.fd);
    co_return false;
  }
  bool sink_failed = false;
  if (!source.first.empty()) {
    if (length && source.first.size() > *length) co_return false;  // longer than announced
    if (length) *length -= source.first.size();
    if (chunked) source.first = fmt::format("{:x}\r\n{}\r\n", source.first.size(), source.first);
    sink_failed = static_cast<bool>(co_await write_all(c, source.first, core.write_idle_ms));
  }
  auto end = platform::SpliceEnd::sink_failed;
  if (!sink_failed) {
    platform::SpliceLimits limits;
    limits.deadline = source.deadline;
    limits.sink_idle = milliseconds(core.write_idle_ms);
    limits.pipe_size = k_splice_pipe;
    end = co_await platform::splice_socket(from, c.wire.stream(), length, chunked, limits);
  }
  if (end == platform::SpliceEnd::sink_failed) {
    c.peer_gone = true;
    req.caller_gone()->fire();
  }
  co_return end == platform::SpliceEnd::done;
}

// Writes the reply; false when the connection must end.
template <class Stream>
Task<bool> write_response(const std::shared_ptr<Core>& core, Conn<Stream>& c, const Request& req, Response& res,
                          bool keep_alive) {
  const bool head_only = req.method == "HEAD";
  const bool streamed = res.stream && !head_only;
  const bool sized = res.stream && res.stream_length.has_value();
  const bool chunked = streamed && !sized && c.parser->get().version() >= 11;
  if (streamed && !sized && !chunked) keep_alive = false;  // the body ends with the connection

  const uint64_t body_bytes = streamed ? 0 : body_length(res);
  std::string out;
  out.reserve(256 + (streamed || head_only || body_bytes > k_small_reply ? 0 : body_bytes));
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", res.status, reason_of(res.status));
  for (const auto& h : res.headers)
    if (!is_framing_header(h.name)) append_header(out, h.name, h.value);
  if (chunked)
    out += "transfer-encoding: chunked\r\n";
  else if (sized)
    out += fmt::format("content-length: {}\r\n", *res.stream_length);
  else if (!streamed)
    out += fmt::format("content-length: {}\r\n", body_bytes);
  if (!keep_alive) out += "connection: close\r\n";
  out += "\r\n";

  if (!streamed) {
    c.handling = false;
    if (c.watching) co_await stop_watching(c);
    if (head_only) {
      if (co_await write_all(c, out, core->write_idle_ms)) co_return false;
    } else if (!res.body_parts.empty()) {
      // Small parts join the head; a large one goes out from where it is kept.
      for (const auto& part : res.body_parts) {
        if (!part || part->empty()) continue;
        if (out.size() + part->size() <= k_small_reply) {
          out += *part;
          continue;
        }
        if (!out.empty()) {
          if (co_await write_all(c, out, core->write_idle_ms)) co_return false;
          out.clear();
        }
        const std::string_view kept = *part;
        if (co_await write_all(c, kept, core->write_idle_ms)) co_return false;
      }
      if (!out.empty()) {
        if (co_await write_all(c, out, core->write_idle_ms)) co_return false;
      }
    } else if (res.body.size() <= k_small_reply) {
      out += res.body;
      if (co_await write_all(c, out, core->write_idle_ms)) co_return false;
    } else {
      if (co_await write_all(c, out, core->write_idle_ms)) co_return false;
      if (co_await write_all(c, res.body, core->write_idle_ms)) co_return false;
    }
    co_return keep_alive;
  }

  bool ok = !co_await write_all(c, out, core->write_idle_ms);
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // A body that can come socket to socket never passes through this program.
    if (ok && res.take_socket) {
      auto taking = res.take_socket();
      if (auto source = co_await std::move(taking)) {
        const std::optional<uint64_t> length = sized ? res.stream_length : std::nullopt;
        ok = co_await write_socket_body(*core, c, req, std::move(*source), length, chunked);
        if (ok && chunked) ok = !co_await write_all(c, "0\r\n\r\n", core->write_idle_ms);
        c.handling = false;
        if (c.watching) co_await stop_watching(c);
        co_return ok && keep_alive;
      }
    }
  }
  uint64_t left = sized ? *res.stream_length : 0;
  while (ok) {
    auto next = co_await next_stream_piece(res.stream);
    if (next.broken_off) {
      ok = false;
      break;
    }
    auto& piece = next.piece;
    if (!piece) {
      if (sized && left != 0) ok = false;  // shorter than announced
      break;
    }
    if (piece->empty()) continue;
    if (sized) {
      if (piece->size() > left) {
        ok = false;  // longer than announced: the caller would misread what follows
        break;
      }
      left -= piece->size();
    }
    if (chunked) *piece = fmt::format("{:x}\r\n{}\r\n", piece->size(), *piece);
    if (co_await write_all(c, *piece, core->write_idle_ms)) {
      ok = false;
      c.peer_gone = true;
      req.caller_gone()->fire();
    } else if (res.spent) {
      res.spent(std::move(*piece));
    }
  }
  if (ok && chunked) ok = !co_await write_all(c, "0\r\n\r\n", core->write_idle_ms);
  c.handling = false;
  if (c.watching) co_await stop_watching(c);
  co_return ok && keep_alive;
}

// Serves the rest of the connection as HTTP/2: from its preface,
// or with the request that asked for the Upgrade.
Task<void> hand_over_to_h2(std::shared_ptr<Core> core, std::shared_ptr<Conn<tcp::socket>> c, tcp::endpoint peer,
                           std::shared_ptr<Request> upgrade) {
  Http2Handover h;
  h.router = core->router;
  h.peer = peer;
  const auto buffered = c->wire.buffer().data();
  h.received.append(static_cast<const char*>(buffered.data()), buffered.size());
  c->wire.buffer().consume(buffered.size());
  if (upgrade) {
    h.upgrade_settings = std::string(upgrade->header("http2-settings").value_or(""));
    h.upgrade_request = std::move(upgrade);
  }
  h.stopping = [core] { return core->is_stopping(); };
  h.on_drain = [c](std::function<void()> drain) { c->drain_h2 = std::move(drain); };
  h.proven = c->proven;
  co_await serve_http2(std::move(c->wire.stream()), std::move(h));
  c->drain_h2 = nullptr;
}

template <class Stream>
Task<void> serve_connection(std::shared_ptr<Core> core, std::shared_ptr<Conn<Stream>> c, tcp::endpoint peer) {
  error_code ec;
  // A new connection shows its first request sooner than a kept-alive one its
  // next: a caller cannot hold many connections by trickling heads.
  int64_t head_deadline_ms = core->first_head_deadline_ms;
  bool first = true;
  const std::string peer_ip = peer.address().to_string();
  for (;;) {
    if (core->is_stopping() || c->pushed_out) break;
    c->parser.emplace();
    c->parser->header_limit(k_request_head_limit);
    c->parser->body_limit(boost::none);  // the router sets the limit that applies
    c->body_started = false;
    c->body_taken = false;
    c->body_in_pieces = false;
    c->idle = true;
    ec = co_await c->wire.read_head(*c->parser, milliseconds(head_deadline_ms));
    c->idle = false;
    head_deadline_ms = core->head_deadline_ms;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // The HTTP/2 preface is no HTTP/1.1 head: its bytes are still buffered.
      const auto buffered = c->wire.buffer().data();
      if (ec && first && starts_h2_preface({static_cast<const char*>(buffered.data()), buffered.size()})) {
        co_await hand_over_to_h2(core, c, peer, nullptr);
        break;
      }
    }
    first = false;
    if (ec) {
      if (ec == http::error::header_limit) {
        if (!co_await write_all(*c, "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n"
                                    "connection: close\r\n\r\n",
                                core->write_idle_ms))
          co_await close_gently(*c);
      } else if (is_protocol_error(ec)) {
        if (!co_await write_all(*c, "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
                                core->write_idle_ms))
          co_await close_gently(*c);
      }
      break;
    }

    auto req = make_request(core, c, peer, peer_ip);
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (c->parser->get().version() == 11 && !core->is_stopping() &&
          accepts_h2c_upgrade(*req, !c->parser->is_done())) {
        if (co_await write_all(*c, h2c_switching_reply(), core->write_idle_ms)) break;
        co_await hand_over_to_h2(core, c, peer, std::move(req));
        break;
      }
    }
    c->handling = true;
    Response res = co_await route_request(core->router, req);
    const bool keep_alive =
        c->parser->get().keep_alive() && c->parser->is_done() && !c->peer_gone && !core->is_stopping();
    const bool again = co_await write_response(core, *c, *req, res, keep_alive);
    if (!again) {
      if (!c->peer_gone) co_await close_gently(*c);
      break;
    }
  }
}

// Serves a connection on its stream's executor, counted among the open ones.
template <class Stream>
void start_connection(const std::shared_ptr<Core>& core, Stream stream, const tcp::endpoint& peer,
                      std::function<void()> on_end = {}, std::function<void()>* push_out = nullptr,
                      std::function<void()> proven = {}) {
  auto conn = std::make_shared<Conn<Stream>>(std::move(stream));
  conn->proven = std::move(proven);
  if (push_out) {
    *push_out = [weak = std::weak_ptr<Conn<Stream>>(conn)] {
      auto c = weak.lock();
      if (!c) return;
      asio::post(c->wire.get_executor(), [weak] {
        auto conn = weak.lock();
        if (!conn) return;
        conn->pushed_out = true;
        if (conn->drain_h2) conn->drain_h2();
        conn->wire.cancel();
      });
    };
  }
  auto end_if_idle = [weak = std::weak_ptr<Conn<Stream>>(conn)] {
    auto c = weak.lock();
    if (!c) return;
    asio::post(c->wire.get_executor(), [weak] {
      auto conn = weak.lock();
      if (conn && conn->drain_h2) conn->drain_h2();
      if (!conn || !conn->idle) return;
      conn->wire.cancel();
    });
  };
  std::list<std::function<void()>>::iterator entry;
  {
    std::lock_guard lock(core->mutex);
    entry = core->conns.insert(core->conns.end(), std::move(end_if_idle));
  }
  auto executor = conn->wire.get_executor();
  asio::co_spawn(executor, serve_connection(core, std::move(conn), peer),
                 [core, entry, on_end = std::move(on_end)](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (...) {
                       log_crash(current_exception_message());
                     }
                   }
                   {
                     std::lock_guard lock(core->mutex);
                     core->conns.erase(entry);
                   }
                   core->end_if_done();
                   if (on_end) on_end();
                 });
}

Task<void> accept_loop(std::shared_ptr<Core> core) {
  for (;;) {
    if (core->is_stopping()) break;
    // The connection lives whole on one thread: its reads, writes, handlers
    // and the upstream transfers they start wake no other thread.
    tcp::socket socket(connection_context());
    error_code ec;
    co_await core->acceptor.async_accept(socket, redirect_into(ec));
    if (ec == asio::error::operation_aborted || core->is_stopping()) break;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      co_await sleep_ms(k_accept_retry_ms);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    const auto peer = socket.remote_endpoint(ec);
    if (ec) continue;  // the caller is gone already
    // Accepted and closed at once when its caller has no room left, so that
    // the callers who do have room are still let in.
    const std::string address = peer.address().to_string();
    const bool loopback = peer.address().is_loopback() && !core->loopback_as_network;
    // Filled before the next admit, the only place that pushes connections out:
    // both run on the acceptor's strand.
    auto push_out = std::make_shared<std::function<void()>>();
    const auto id = core->counts->admit(address, loopback, [push_out] {
      if (*push_out) (*push_out)();
    });
    if (!id) {
      socket.close(ec);
      continue;
    }
    start_connection(
        core, std::move(socket), peer, [core, id = *id] { core->counts->release(id); }, push_out.get(),
        [core, id = *id] { core->counts->mark_proven(id); });
  }
  error_code ignored;
  core->acceptor.close(ignored);
  {
    std::lock_guard lock(core->mutex);
    core->accepting = false;
  }
  core->end_if_done();
}

void raise_open_file_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  });
}

}  // namespace

std::expected<std::shared_ptr<Http1Listener>, std::string> Http1Listener::bind(const std::string& address,
                                                                             uint16_t port,
                                                                             std::optional<ServerLimits> limits) {
  raise_open_file_limit();
  error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(ec.message());
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(asio::make_strand(io()));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  auto core = std::make_shared<Core>(std::move(acceptor));
  core->port = core->acceptor.local_endpoint(ec).port();
  const ServerLimits chosen = limits ? *limits : server_limits();
  core->counts = std::make_unique<ConnectionCounts>(chosen);
  core->loopback_as_network = chosen.loopback_as_network;
  load_timings(*core);
  return std::shared_ptr<Http1Listener>(new Http1Listener(std::move(core)));
}

Http1Listener::Http1Listener(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Http1Listener::~Http1Listener() = default;

uint16_t Http1Listener::port() const { return core_->port; }

void Http1Listener::serve(std::shared_ptr<const Router> router, std::function<void(std::optional<std::string>)> on_end) {
  {
    std::lock_guard lock(core_->mutex);
    core_->router = std::move(router);
    core_->on_end = std::move(on_end);
    core_->accepting = true;
  }
  auto core = core_;
  asio::co_spawn(core->acceptor.get_executor(), accept_loop(core), [core](std::exception_ptr e) {
    if (!e) return;
    std::string why;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      why = ex.what();
    } catch (...) {
      why = "unknown error";
    }
    {
      std::lock_guard lock(core->mutex);
      core->accepting = false;
    }
    core->end_if_done(why);
  });
}

void Http1Listener::stop() {
  std::vector<std::function<void()>> open;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    core_->stopping.store(true, std::memory_order_release);
    open.assign(core_->conns.begin(), core_->conns.end());
  }
  auto core = core_;
  asio::post(core->acceptor.get_executor(), [core] {
    error_code ignored;
    core->acceptor.cancel(ignored);
    core->acceptor.close(ignored);
  });
  // Idle connections end now; busy ones end after their reply.
  for (auto& end_if_idle : open) end_if_idle();
  core->end_if_done();
}

size_t Http1Listener::open_connections() const {
  std::lock_guard lock(core_->mutex);
  return core_->conns.size();
}

void serve_in_memory(std::shared_ptr<const Router> router, platform::MemoryStream<asio::any_io_executor> stream,
                     const std::string& peer_ip, uint16_t peer_port, std::function<void()> on_end) {
  auto core = std::make_shared<Core>(tcp::acceptor(stream.get_executor()));
  core->counts = std::make_unique<ConnectionCounts>(server_limits());
  core->router = std::move(router);
  load_timings(*core);
  const tcp::endpoint peer(asio::ip::make_address(peer_ip), peer_port);
  start_connection(core, std::move(stream), peer, std::move(on_end));
}

}  // namespace tovan
