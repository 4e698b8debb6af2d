#include "support/fake_relay.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/clock.h"
#include "core/spare_buffers.h"
#include "peers/any_stream.h"
#include "peers/ws_frames.h"

namespace tovan::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// Close, code 1000 (normal), unmasked: a server's.
constexpr std::string_view k_close_frame("\x88\x02\x03\xe8", 4);

struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void send(std::string text) = 0;
  virtual void ping(std::string payload) = 0;
  virtual void close_normally() = 0;
  virtual void drop() = 0;
  bool open = true;
};

// One relayed HTTP request waiting for the program's frames.
struct ForwardFrame {
  nlohmann::json frame;  // a "data" frame without its chunk
  std::string bytes;     // a "data" frame's chunk, decoded
  bool data = false;     // a "data" frame
};

// Decoded pieces that have piled up for a caller go out together, up to this many.
constexpr size_t k_pieces_per_write = 8;

// Touched on its HTTP connection's strand only, but for the spares and the
// room the websocket's reader waits for.
struct Forward {
  explicit Forward(asio::any_io_executor ex) : executor(ex), bell(ex) {}
  asio::any_io_executor executor;
  std::deque<ForwardFrame> frames;
  asio::steady_timer bell;
  // Decoded pieces handed over and not yet written (or counted).
  std::atomic<int> waiting{0};
  // The caller is done with (answered, gone or failed): nothing waits for room.
  std::atomic<bool> finished{false};
  // The websocket's reader waits for room; wake_reader wakes it.
  std::atomic<bool> reader_waiting{false};
  std::mutex wake_mutex;
  std::function<void()> wake_reader;
  // The reader, once held back, goes on when half the pieces are written:
  // waking it for every piece cost a thread switch each.
  void piece_taken() {
    if (waiting.fetch_sub(1) - 1 <= k_resume_at) wake_if_waiting();
  }
  static constexpr int k_resume_at = FakeRelay::k_pieces_waiting / 2;
  void finish() {
    finished = true;
    wake_if_waiting();
  }
  void wake_if_waiting() {
    if (!reader_waiting.load()) return;
    std::function<void()> wake;
    {
      std::lock_guard lock(wake_mutex);
      wake = wake_reader;
    }
    if (wake) wake();
  }
  bool full() const { return waiting.load() >= FakeRelay::k_pieces_waiting && !finished.load(); }
  bool held() const { return waiting.load() > k_resume_at && !finished.load(); }
  // The caller went away while the program was still answering.
  bool caller_gone = false;
  bool watching = false;
  // Buffers of written pieces, decoded into again by the websocket's reader.
  // Enough for the pieces that pile up while the caller reads slower than the
  // program sends (as a relay keeps its buffers): decoding into fresh memory
  // cost this side more than the decoding itself.
  SpareBuffers spares{32, 1024 * 1024};
};

std::map<std::string, std::string> query_values(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace

// Threads (two unless told otherwise) run the connections, each connection
// on a strand of its own, so reading the program's frames and writing a
// relayed answer to its caller can go on side by side.
struct FakeRelay::Impl {
  // The callers' own thread's loop, for answers forwarded in two stages; it
  // outlives the main loop, whose coroutines may hold answers waiting there.
  asio::io_context callers_io;
  asio::io_context io;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{asio::make_strand(io)};
  int port = 0;
  std::vector<std::thread> threads;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string expected_id, expected_secret;
  int refuse_status = 0;
  OnConnect action = OnConnect::stay;
  std::vector<RelayHandshake> handshakes;
  std::vector<std::string> frames;
  std::vector<std::string> cancels;  // ids of the "cancel" frames sent to the program
  bool keep_data = true;
  std::vector<std::string> pongs;
  std::vector<RelayMail> mails;
  int mail_status = 200;
  std::string mail_body = "{}";
  std::string mail_type = "application/json";
  bool is_connected = false;
  int open_connections = 0;
  struct AccountScript {
    int status = 404;
    std::string body;
    bool stall = false;
  };
  std::map<std::string, AccountScript> account;
  std::string account_token;
  std::vector<AccountCall> account_calls;

  // Shared by the connections' strands.
  mutable std::mutex route_mutex;
  std::shared_ptr<ConnBase> current;
  // The newest connection under each id it gave.
  std::map<std::string, std::weak_ptr<ConnBase>> by_id;
  std::map<std::string, std::shared_ptr<Forward>> forwards;
  uint64_t next_id = 0;
  std::atomic<FakeRelay::Forwarding> forwarding{FakeRelay::Forwarding::one_stage};
  std::atomic<int> most_waiting{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> callers_work;
  std::thread callers_thread;

  std::shared_ptr<ConnBase> current_conn() const {
    std::lock_guard lock(route_mutex);
    return current;
  }
  std::shared_ptr<ConnBase> conn_for(const std::string& id) const {
    std::lock_guard lock(route_mutex);
    auto it = by_id.find(id);
    if (it == by_id.end()) return nullptr;
    auto conn = it->second.lock();
    return conn && conn->open ? conn : nullptr;
  }

  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  // Hands one text frame of the program's on; returns the answer it became a
  // piece of, if any, so the reader can wait for room.
  std::shared_ptr<Forward> deliver(std::string_view text) {
    // Data frames carry the bulk of an answer: their chunk, which the program
    // always writes first, is decoded straight from the text, and only the
    // small rest goes through the JSON parser.
    static constexpr std::string_view data_start = "{\"chunk\":\"";
    ForwardFrame f;
    std::string_view rest = text;
    std::optional<std::string_view> chunk;
    if (text.starts_with(data_start)) {
      // The chunk's end is found from the frame's end: what follows it is a
      // few bytes (the id, which this relay gave, and the kind), the chunk
      // itself many thousands, with no quote in base64.
      const auto end = text.rfind("\",\"id\":");
      if (end != std::string_view::npos && end >= data_start.size()) {
        chunk = text.substr(data_start.size(), end - data_start.size());
        rest = text.substr(end + 2);
      }
    }
    note([&] {
      if (!chunk || keep_data) frames.emplace_back(text);
    });
    f.frame = chunk ? nlohmann::json::parse("{" + std::string(rest), nullptr, false)
                    : nlohmann::json::parse(text, nullptr, false);
    if (!f.frame.is_object() || !f.frame.contains("id") || !f.frame["id"].is_string()) return nullptr;
    std::shared_ptr<Forward> forward;
    {
      std::lock_guard lock(route_mutex);
      auto it = forwards.find(f.frame["id"].get<std::string>());
      if (it == forwards.end()) return nullptr;
      forward = it->second;
    }
    const bool piece = chunk || f.frame.value("t", "") == "data";
    if (piece) {
      f.bytes = forward->spares.take();
      base64_decode_into(f.bytes, chunk ? *chunk : f.frame.value("chunk", ""));
      f.data = true;
      const int now = forward->waiting.fetch_add(1) + 1;
      for (int most = most_waiting.load(); now > most && !most_waiting.compare_exchange_weak(most, now);) {
      }
    }
    asio::post(forward->executor, [forward, f = std::move(f)]() mutable {
      forward->frames.push_back(std::move(f));
      forward->bell.cancel();
    });
    return piece ? forward : nullptr;
  }
};

namespace {

// Plain or TLS alike, so the websocket code is compiled once.
using RelaySocket = websocket::stream<AnyStream, false>;

struct WsConn : ConnBase, std::enable_shared_from_this<WsConn> {
  struct Out {
    int kind;  // 0 text, 1 ping, 2 close, 3 fragments, 4 raw bytes, 5 end of the socket
    std::string data;
    std::vector<std::string> parts;  // fragments
  };
  WsConn(AnyStream&& stream, FakeRelay::Impl* relay) : ws(std::move(stream)), impl(relay) {}

  // Callable from any thread: the work goes to the connection's strand.
  void send(std::string text) override { queue({0, std::move(text)}); }
  void ping(std::string payload) override { queue({1, std::move(payload)}); }
  void fragments(std::vector<std::string> parts, std::string ping_between) {
    queue({3, std::move(ping_between), std::move(parts)});
  }
  void raw(std::string bytes) { queue({4, std::move(bytes)}); }
  void close_normally() override { queue({2, {}}); }
  void drop() override {
    asio::post(ws.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      self->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->ws.next_layer().socket().close(ignored);
    });
  }

  void queue(Out out) {
    asio::post(ws.get_executor(), [self = this->shared_from_this(), out = std::move(out)]() mutable {
      self->outgoing.push_back(std::move(out));
      self->start_writing();
    });
  }

  // Frames queued before the handshake is through wait for it.
  void start_writing() {
    if (writing || !accepted || outgoing.empty()) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), write_loop(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<WsConn> self) {
    while (!self->outgoing.empty()) {
      auto out = std::move(self->outgoing.front());
      self->outgoing.pop_front();
      boost::system::error_code ec;
      if (out.kind == 0) {
        self->ws.text(true);
        std::tie(ec, std::ignore) = co_await self->ws.async_write(asio::buffer(out.data), tuple_awaitable);
      } else if (out.kind == 1) {
        websocket::ping_data payload(out.data.c_str());
        std::tie(ec) = co_await self->ws.async_ping(payload, tuple_awaitable);
      } else if (out.kind == 3) {
        self->ws.text(true);
        for (size_t i = 0; i < out.parts.size() && !ec; ++i) {
          const bool last = i + 1 == out.parts.size();
          std::tie(ec, std::ignore) =
              co_await self->ws.async_write_some(last, asio::buffer(out.parts[i]), tuple_awaitable);
          if (i == 0 && !ec) {
            websocket::ping_data payload(out.data.c_str());
            std::tie(ec) = co_await self->ws.async_ping(payload, tuple_awaitable);
          }
        }
      } else if (out.kind == 4) {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(self->ws.next_layer(), asio::buffer(out.data), tuple_awaitable);
      } else if (out.kind == 2) {
        // The goodbye; the program's own close ends the reading.
        self->close_sent = true;
        std::tie(ec, std::ignore) =
            co_await asio::async_write(self->ws.next_layer(), asio::buffer(k_close_frame), tuple_awaitable);
      } else if (out.kind == 5) {
        boost::system::error_code ignored;
        self->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->ws.next_layer().socket().close(ignored);
      }
      if (ec) break;
    }
    self->outgoing.clear();
    self->writing = false;
  }

  // The program's frames, read as a relay server reads them: masked (and
  // unmasked here), text that is UTF-8, fragments joined, within the limit;
  // large reads, and a data frame's chunk decoded where it was received.
  static asio::awaitable<void> read_loop(std::shared_ptr<WsConn> self) {
    using Kind = ws::FrameReader::Event::Kind;
    ws::FrameReader reader(ws::FrameReader::Role::server, 200 * 1024 * 1024);
    auto& stream = self->ws.next_layer();
    bool over = false;
    while (!over) {
      auto room = reader.room(256 * 1024);
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(room.data(), room.size()), tuple_awaitable);
      if (ec) break;
      reader.received(n);
      for (auto e = reader.next(); e.kind != Kind::none && !over; e = reader.next()) {
        if (e.kind == Kind::text) {
          if (auto forward = self->impl->deliver(e.payload); forward && forward->full())
            co_await self->wait_for_room(std::move(forward));
        } else if (e.kind == Kind::pong) {
          self->impl->note([&] { self->impl->pongs.emplace_back(e.payload); });
        } else if (e.kind == Kind::close) {
          if (!self->close_sent) self->raw(std::string(k_close_frame));
          self->queue({5, {}});
          over = true;
        } else if (e.kind == Kind::failed) {
          self->queue({5, {}});
          over = true;
        }
      }
    }
    self->open = false;
    self->impl->note([&] { --self->impl->open_connections; });
    bool was_current = false;
    {
      std::lock_guard lock(self->impl->route_mutex);
      was_current = self->impl->current.get() == self.get();
      if (was_current) self->impl->current.reset();
    }
    if (was_current) self->impl->note([&] { self->impl->is_connected = false; });
  }

  // Until the answer's caller has taken half its pieces (or is done with): reading
  // on would pile decoded pieces up without end while the caller is slower.
  asio::awaitable<void> wait_for_room(std::shared_ptr<Forward> kept) {
    Forward& forward = *kept;
    {
      std::lock_guard lock(forward.wake_mutex);
      if (!forward.wake_reader)
        forward.wake_reader = [weak = this->weak_from_this()] {
          if (auto self = weak.lock()) asio::post(self->ws.get_executor(), [self] { self->room.cancel(); });
        };
    }
    while (forward.held()) {
      forward.reader_waiting = true;
      // A piece taken between the look above and the flag woke no one.
      if (!forward.held()) break;
      room.expires_at(asio::steady_timer::time_point::max());
      co_await room.async_wait(tuple_awaitable);
    }
    forward.reader_waiting = false;
  }

  RelaySocket ws;
  FakeRelay::Impl* impl;
  asio::steady_timer room{ws.get_executor()};
  std::deque<Out> outgoing;
  bool accepted = false;
  bool writing = false;
  bool close_sent = false;
};

asio::awaitable<void> write_raw(AnyStream& stream, const std::string& bytes, bool& ok) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), tuple_awaitable);
  ok = !ec;
}

// Writes all of the parts with as few calls as the socket takes: a composed
// write hands the socket at most 64 KiB per call, a call into the kernel and
// a look for events each.
asio::awaitable<boost::system::error_code> write_parts(AnyStream& stream, std::vector<asio::const_buffer>& parts) {
  size_t first = 0;
  while (first < parts.size()) {
    auto [ec, n] = co_await stream.async_write_some(
        std::span<const asio::const_buffer>(parts.data() + first, parts.size() - first), tuple_awaitable);
    if (ec) co_return ec;
    while (n > 0 && first < parts.size()) {
      const size_t step = std::min(n, parts[first].size());
      parts[first] += step;
      n -= step;
      if (parts[first].size() == 0) ++first;
    }
  }
  co_return boost::system::error_code{};
}

std::string head_text(int status, std::string_view content_type) {
  return fmt::format("HTTP/1.1 {} Relay\r\nContent-Type: {}\r\nConnection: close\r\n\r\n", status, content_type);
}

// Reads from the caller while its answer is on the way: the caller sends
// nothing more, so the end of its side (or a failure) means it left.
asio::awaitable<void> watch_caller(std::shared_ptr<Forward> forward, AnyStream& stream) {
  char scrap[256];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scrap), tuple_awaitable);
    if (ec) break;
  }
  forward->caller_gone = true;
  forward->watching = false;
  forward->bell.cancel();
}

asio::awaitable<void> serve_forward(FakeRelay::Impl* impl, AnyStream& stream, http::request<http::string_body> req,
                                    std::string pc, std::string path, FakeRelay::Forwarding how) {
  const bool count_only = how == FakeRelay::Forwarding::count_only;
  size_t counted = 0;
  bool ok = true;
  auto conn = impl->conn_for(pc);
  if (!conn) {
    const auto answer = head_text(502, "text/plain") + "no PC";
    co_await write_raw(stream, answer, ok);
    co_return;
  }
  std::string id;
  auto forward = std::make_shared<Forward>(stream.get_executor());
  {
    std::lock_guard lock(impl->route_mutex);
    id = fmt::format("h{}", ++impl->next_id);
    impl->forwards[id] = forward;
  }
  nlohmann::json frame = {{"t", "req"}, {"id", id}, {"path", path}, {"method", std::string(req.method_string())}};
  nlohmann::json headers = nlohmann::json::object();
  for (const char* name : {"authorization", "content-type", "x-tovan-device", "x-tovan-device-name"})
    if (auto it = req.find(name); it != req.end()) headers[name] = std::string(it->value());
  frame["headers"] = headers;
  if (!req.body().empty()) frame["body"] = base64_encode(req.body());
  conn->send(frame.dump());
  // Not kept alive from here: the caller's side may run on the callers' own
  // loop, which ends after the websocket's.
  const std::weak_ptr<ConnBase> weak_conn = conn;
  conn.reset();
  auto send_cancel = [&] {
    if (auto c = weak_conn.lock()) c->send(nlohmann::json({{"t", "cancel"}, {"id", id}}).dump());
    impl->note([&] { impl->cancels.push_back(id); });
  };
  forward->watching = true;
  asio::co_spawn(stream.get_executor(), watch_caller(forward, stream), asio::detached);
  bool head_sent = false;
  for (;;) {
    if (forward->caller_gone) {
      // The caller left before its answer was through: the program stops the request.
      send_cancel();
      break;
    }
    if (forward->frames.empty()) {
      forward->bell.expires_at(asio::steady_timer::time_point::max());
      co_await forward->bell.async_wait(tuple_awaitable);
      continue;
    }
    auto item = std::move(forward->frames.front());
    forward->frames.pop_front();
    auto& f = item.frame;
    auto& bytes = item.bytes;
    const auto kind = f.value("t", "");
    if (kind == "head") {
      head_sent = true;
      const auto head = head_text(f.value("status", 502), f["headers"].value("content-type", ""));
      co_await write_raw(stream, head, ok);
    } else if (kind == "data" && count_only) {
      counted += bytes.size();
      forward->spares.recycle(std::move(bytes));
      forward->piece_taken();
    } else if (kind == "data") {
      // The pieces that have piled up go out in one write.
      std::vector<std::string> batch;
      batch.push_back(std::move(bytes));
      while (batch.size() < k_pieces_per_write && !forward->frames.empty() && forward->frames.front().data) {
        batch.push_back(std::move(forward->frames.front().bytes));
        forward->frames.pop_front();
      }
      std::vector<asio::const_buffer> buffers;
      for (const auto& piece : batch) buffers.push_back(asio::buffer(piece));
      ok = !co_await write_parts(stream, buffers);
      for (auto& piece : batch) {
        forward->spares.recycle(std::move(piece));
        forward->piece_taken();
      }
    } else if (kind == "end") {
      if (count_only && head_sent) co_await write_raw(stream, std::to_string(counted), ok);
      break;
    } else if (kind == "err") {
      if (!head_sent) {
        nlohmann::json body = {{"error", {{"message", f.value("message", "")}}}};
        const auto answer = head_text(502, "application/json") + body.dump();
        co_await write_raw(stream, answer, ok);
      }
      break;
    }
    if (!ok) {
      // The caller left: the program stops the request.
      send_cancel();
      break;
    }
  }
  {
    std::lock_guard lock(impl->route_mutex);
    impl->forwards.erase(id);
  }
  forward->finish();
  // The watcher reads from the stream this coroutine's caller owns: it has
  // to be over before the stream goes.
  if (forward->watching) {
    boost::system::error_code ignored;
    stream.socket().cancel(ignored);
    while (forward->watching) {
      forward->bell.expires_at(asio::steady_timer::time_point::max());
      co_await forward->bell.async_wait(tuple_awaitable);
    }
  }
}

asio::awaitable<void> serve_http(FakeRelay::Impl* impl, AnyStream stream) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(200 * 1024 * 1024);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
  if (ec) co_return;
  auto req = parser.release();
  const std::string target(req.target());
  const auto qmark = target.find('?');
  const std::string path = target.substr(0, qmark);
  bool ok = true;

  if (websocket::is_upgrade(req) && path == "/desktop") {
    auto q = query_values(qmark == std::string::npos ? "" : std::string_view(target).substr(qmark + 1));
    RelayHandshake hs{q["id"], q["also"], std::string(req["x-tovan-secret"]), steady_ms()};
    int refuse = 0;
    FakeRelay::OnConnect action;
    impl->note([&] {
      impl->handshakes.push_back(hs);
      refuse = impl->refuse_status;
      if (!refuse && ((!impl->expected_id.empty() && hs.id != impl->expected_id) ||
                      (!impl->expected_secret.empty() && hs.secret != impl->expected_secret)))
        refuse = 401;
      action = impl->action;
    });
    if (refuse) {
      const auto answer = fmt::format("HTTP/1.1 {} No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", refuse);
      co_await write_raw(stream, answer, ok);
      co_return;
    }
    auto conn = std::make_shared<WsConn>(std::move(stream), impl);
    // The newest connection from the moment the handshake is answered, so
    // that whatever a test does once the program calls itself connected
    // reaches it. Older connections stay open: ending them is the program's
    // own business.
    {
      std::lock_guard lock(impl->route_mutex);
      impl->current = conn;
      impl->by_id[hs.id] = conn;
      std::string_view also = hs.also;
      while (!also.empty()) {
        const auto comma = also.find(',');
        if (auto one = also.substr(0, comma); !one.empty()) impl->by_id[std::string(one)] = conn;
        also = comma == std::string_view::npos ? std::string_view() : also.substr(comma + 1);
      }
    }
    auto [accept_error] = co_await conn->ws.async_accept(req, tuple_awaitable);
    if (accept_error) {
      std::lock_guard lock(impl->route_mutex);
      if (impl->current == conn) impl->current.reset();
      co_return;
    }
    conn->accepted = true;
    conn->start_writing();
    impl->note([&] {
      impl->is_connected = true;
      ++impl->open_connections;
    });
    asio::co_spawn(conn->ws.get_executor(), WsConn::read_loop(conn), asio::detached);
    if (action == FakeRelay::OnConnect::send_replaced) conn->send(R"({"t":"replaced"})");
    if (action == FakeRelay::OnConnect::close_normally) conn->close_normally();
    if (action == FakeRelay::OnConnect::drop) conn->drop();
    co_return;
  }
  if (path == "/mail" && req.method() == http::verb::post) {
    int status = 0;
    std::string body, type;
    impl->note([&] {
      impl->mails.push_back({std::string(req["x-tovan-secret"]), std::string(req["content-type"]), req.body()});
      status = impl->mail_status;
      body = impl->mail_body;
      type = impl->mail_type;
    });
    const auto answer = head_text(status, type) + body;
    co_await write_raw(stream, answer, ok);
    co_return;
  }
  if (path.starts_with("/account/")) {
    FakeRelay::Impl::AccountScript script;
    AccountCall call{path.substr(9), std::string(req.method_string()), std::string(req["authorization"]), req.body()};
    bool allowed = true;
    impl->note([&] {
      impl->account_calls.push_back(call);
      if (auto it = impl->account.find(call.op); it != impl->account.end()) script = it->second;
      if (call.op != "code" && call.op != "verify")
        allowed = !impl->account_token.empty() && call.authorization == "Bearer " + impl->account_token;
    });
    if (!allowed) {
      const auto answer = head_text(401, "application/json") + R"({"error":{"message":"Sign in again."}})";
      co_await write_raw(stream, answer, ok);
      co_return;
    }
    if (script.stall) {
      asio::steady_timer never(stream.get_executor(), std::chrono::hours(1));
      boost::system::error_code ignored;
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return;
    }
    const auto answer = head_text(script.status, "application/json") + script.body;
    co_await write_raw(stream, answer, ok);
    co_return;
  }
  if (path.starts_with("/p/")) {
    // "/p/{id}/rest": the rest, query included, goes to the PC of that id.
    const auto slash = target.find('/', 3);
    std::string pc = target.substr(3, slash == std::string::npos ? std::string::npos : slash - 3);
    std::string rest = slash == std::string::npos ? "/" : target.substr(slash);
    const auto how = impl->forwarding.load();
    if (how == FakeRelay::Forwarding::two_stages && !impl->tls) {
      // The caller's socket moves to the callers' thread.
      auto& socket = stream.socket();
      const auto protocol = socket.local_endpoint().protocol();
      tcp::socket moved(asio::make_strand(impl->callers_io), protocol, socket.release());
      auto run = [](FakeRelay::Impl* impl, tcp::socket s, http::request<http::string_body> req, std::string pc,
                    std::string rest, FakeRelay::Forwarding how) -> asio::awaitable<void> {
        AnyStream caller(beast::tcp_stream(std::move(s)));
        co_await serve_forward(impl, caller, std::move(req), std::move(pc), std::move(rest), how);
      };
      const auto executor = moved.get_executor();
      asio::co_spawn(executor, run(impl, std::move(moved), std::move(req), std::move(pc), std::move(rest), how),
                     asio::detached);
      co_return;
    }
    co_await serve_forward(impl, stream, std::move(req), std::move(pc), std::move(rest), how);
    co_return;
  }
  const auto answer = head_text(404, "text/plain");
  co_await write_raw(stream, answer, ok);
}

asio::awaitable<void> accept_loop(FakeRelay::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::make_strand(impl->io), tuple_awaitable);
    if (ec) co_return;
    const auto executor = socket.get_executor();
    socket.set_option(tcp::no_delay(true));
    if (impl->tls) {
      auto run = [](FakeRelay::Impl* impl, tcp::socket s) -> asio::awaitable<void> {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *impl->tls);
        auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, tuple_awaitable);
        if (hs) co_return;
        AnyStream plain_or_tls(std::move(stream));
        co_await serve_http(impl, std::move(plain_or_tls));
      };
      asio::co_spawn(executor, run(impl, std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(executor, serve_http(impl, AnyStream(beast::tcp_stream(std::move(socket)))), asio::detached);
    }
  }
}

}  // namespace

FakeRelay::FakeRelay(FakeRelayOptions options) : impl_(std::make_shared<Impl>()) {
  if (options.tls_certificate) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(options.tls_certificate->string());
    impl_->tls->use_private_key_file(options.tls_key->string(), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->acceptor.get_executor(), accept_loop(impl_.get()), asio::detached);
  for (int i = 0; i < std::max(1, options.threads); ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
  impl_->callers_work.emplace(impl_->callers_io.get_executor());
  impl_->callers_thread = std::thread([impl = impl_.get()] { impl->callers_io.run(); });
}

FakeRelay::~FakeRelay() {
  std::promise<void> closed;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get(), &closed] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  {
    std::lock_guard lock(impl_->route_mutex);
    if (impl_->current) impl_->current->drop();
    impl_->current.reset();
    impl_->forwards.clear();
  }
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->callers_io.stop();
  impl_->callers_thread.join();
}

int FakeRelay::port() const { return impl_->port; }
std::string FakeRelay::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}

void FakeRelay::expect(std::string id, std::string secret) {
  impl_->note([&] {
    impl_->expected_id = std::move(id);
    impl_->expected_secret = std::move(secret);
  });
}
void FakeRelay::refuse_handshakes(int status) {
  impl_->note([&] { impl_->refuse_status = status; });
}
void FakeRelay::forward_with(Forwarding how) { impl_->forwarding = how; }
int FakeRelay::most_pieces_waiting() const { return impl_->most_waiting.load(); }
void FakeRelay::forget_pieces_waiting() { impl_->most_waiting = 0; }
void FakeRelay::on_connect(OnConnect action) {
  impl_->note([&] { impl_->action = action; });
}

void FakeRelay::send_text(std::string text) {
  if (auto conn = impl_->current_conn()) conn->send(std::move(text));
}
void FakeRelay::send_ping(std::string payload) {
  if (auto conn = impl_->current_conn()) conn->ping(std::move(payload));
}
void FakeRelay::send_fragmented(std::vector<std::string> parts, std::string ping_between) {
  if (auto conn = std::dynamic_pointer_cast<WsConn>(impl_->current_conn()))
    conn->fragments(std::move(parts), std::move(ping_between));
}
void FakeRelay::send_raw(std::string bytes) {
  if (auto conn = std::dynamic_pointer_cast<WsConn>(impl_->current_conn())) conn->raw(std::move(bytes));
}
void FakeRelay::close_normally() {
  if (auto conn = impl_->current_conn()) conn->close_normally();
}
void FakeRelay::drop() {
  if (auto conn = impl_->current_conn()) conn->drop();
}

std::vector<RelayHandshake> FakeRelay::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}
std::vector<std::string> FakeRelay::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}
std::vector<std::string> FakeRelay::cancels_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cancels;
}
void FakeRelay::keep_data_frames(bool keep) {
  std::lock_guard lock(impl_->mutex);
  impl_->keep_data = keep;
}

std::vector<std::string> FakeRelay::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}
std::vector<RelayMail> FakeRelay::mails() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->mails;
}
int FakeRelay::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_connections;
}
bool FakeRelay::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->is_connected;
}

bool FakeRelay::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool FakeRelay::wait_for_frame(const std::string& frame, std::chrono::milliseconds timeout) const {
  return wait_for(
      [&] {
        auto all = frames();
        return std::find(all.begin(), all.end(), frame) != all.end();
      },
      timeout);
}

void FakeRelay::answer_account(std::string op, int status, std::string body, bool stall) {
  impl_->note([&] { impl_->account[std::move(op)] = {status, std::move(body), stall}; });
}
void FakeRelay::expect_account_token(std::string token) {
  impl_->note([&] { impl_->account_token = std::move(token); });
}
std::vector<AccountCall> FakeRelay::account_calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_calls;
}

void FakeRelay::answer_mail(int status, std::string body, std::string content_type) {
  impl_->note([&] {
    impl_->mail_status = status;
    impl_->mail_body = std::move(body);
    impl_->mail_type = std::move(content_type);
  });
}

}  // namespace tovan::test
