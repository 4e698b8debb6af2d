#include "peers/bridge.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <functional>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <deque>
#include <span>
#include <unordered_map>

#include "core/async.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/connection_threads.h"
#include "core/services.h"
#include "core/utf8.h"
#include "peers/any_stream.h"
#include "peers/relay_frames.h"
#include "peers/relay_queue.h"
#include "peers/relay_request.h"
#include "peers/ws_frames.h"
#include "platform/system.h"

namespace tovan {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr size_t k_max_message = 100 * 1024 * 1024;
constexpr size_t k_most_pongs_owed = 16;
constexpr int k_longest_retry = 30;
constexpr int k_first_pause = 300;
constexpr int k_longest_pause = 3'600;

#ifdef TOVAN_TEST_HOOKS
std::mutex g_hooks_mutex;
std::optional<std::filesystem::path> g_ca_file;
BridgeWaits g_waits;
std::atomic<int> g_running{0};
std::atomic<int64_t> g_texts_read{0};
std::atomic<int64_t> g_silence_checks{0};
std::weak_ptr<RelayQueue> g_newest_queue;  // under g_hooks_mutex
#endif

void note_retry([[maybe_unused]] int units) {
#ifdef TOVAN_TEST_HOOKS
  std::lock_guard lock(g_hooks_mutex);
  g_waits.retries.push_back(units);
#endif
}

void note_pause([[maybe_unused]] int units) {
#ifdef TOVAN_TEST_HOOKS
  std::lock_guard lock(g_hooks_mutex);
  g_waits.pauses.push_back(units);
#endif
}

struct RunningTask {
#ifdef TOVAN_TEST_HOOKS
  RunningTask() { ++g_running; }
  ~RunningTask() { --g_running; }
#endif
};

bool still_current(const AppState& state, uint64_t generation) { return state.bridge_generation.load() == generation; }

// A task whose settings were replaced meanwhile must not overwrite the newer
// task's status (a handshake finishing after the bridge was turned off would
// otherwise show "Connected"). Checked under the status lock, so a newer task
// that counts its generation first always writes last.
bool set_status_if_current(AppState& state, uint64_t generation, std::string text) {
  {
    std::lock_guard lock(state.bridge_status_mutex);
    if (!still_current(state, generation)) return false;
    state.bridge_status = std::move(text);
  }
  emit_state_changed(state);
  return true;
}

// Where and how to connect, read from the settings at each attempt.
struct RelayTarget {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
  std::string secret;
};

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::expected<RelayTarget, std::string> relay_target(const Settings& settings) {
  const auto address = relay_socket_url(settings);
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return std::unexpected("relative URL without a base");
  const auto scheme = address.substr(0, scheme_end);
  // Only these two: the secret goes in the handshake, so nothing else may be
  // guessed at, and TLS is never left out by a spelling.
  if (scheme != "wss" && scheme != "ws")
    return std::unexpected("the bridge address must start with https://, wss://, http:// or ws://");
  auto rest = std::string_view(address).substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authority_end);
  auto target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  RelayTarget t;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    t.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::unexpected("invalid port number");
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty() && (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535))
    return std::unexpected("invalid port number");
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (!valid_header_value(settings.pc_secret)) return std::unexpected("bad secret");
  t.secret = settings.pc_secret;
  if (t.host.empty()) return std::unexpected("bad bridge address");
  t.tls = scheme == "wss";  // else "ws"
  t.port = !port.empty() ? std::string(port) : (t.tls ? "443" : "80");
  t.target = target.empty() ? "/" : std::string(target);
  if (t.target.front() == '?') t.target.insert(0, "/");
  return t;
}

// A timer that runs cancel() unless disarmed first; holds what cancel needs.
template <class Cancel>
std::shared_ptr<asio::steady_timer> arm_deadline(asio::any_io_executor ex, int64_t ms, std::shared_ptr<bool> fired,
                                                 Cancel cancel) {
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(ms));
  timer->async_wait([timer, fired, cancel = std::move(cancel)](boost::system::error_code ec) mutable {
    if (ec || *fired) return;
    *fired = true;
    cancel();
  });
  return timer;
}

Task<std::expected<tcp::socket, std::string>> connect_tcp(RelayTarget target) {
  auto ex = co_await asio::this_coro::executor;
  if (host_is_reserved_invalid("ws://" + target.host + "/")) {
    // The placeholder address: refused before any name lookup.
    co_return std::unexpected(fmt::format("couldn't look up {}: {}", target.host,
                                          asio::error::make_error_code(asio::error::host_not_found).message()));
  }
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto lookup_over = std::make_shared<bool>(false);
  auto lookup_timer =
      arm_deadline(ex, timing_ms("relay_lookup_limit"), lookup_over, [resolver] { resolver->cancel(); });
  auto [lookup_error, found] = co_await resolver->async_resolve(target.host, target.port, tuple_awaitable);
  const bool lookup_timed_out = *lookup_over;
  *lookup_over = true;
  lookup_timer->cancel();
  if (lookup_timed_out) co_return std::unexpected(fmt::format("couldn't look up {}: timed out", target.host));
  if (lookup_error) co_return std::unexpected(fmt::format("couldn't look up {}: {}", target.host, lookup_error.message()));

  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  std::stable_sort(endpoints.begin(), endpoints.end(),
                   [](const tcp::endpoint& a, const tcp::endpoint& b) { return a.address().is_v4() && !b.address().is_v4(); });
  if (endpoints.empty()) co_return std::unexpected(fmt::format("no address for {}", target.host));

  std::string last_error;
  for (const auto& endpoint : endpoints) {
    auto socket = std::make_shared<tcp::socket>(ex);
    auto over = std::make_shared<bool>(false);
    auto timer = arm_deadline(ex, timing_ms("relay_connect_limit"), over, [socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
    auto [ec] = co_await socket->async_connect(endpoint, tuple_awaitable);
    const bool timed_out = *over;
    *over = true;
    timer->cancel();
    if (timed_out) {
      last_error = "timed out";
      continue;
    }
    if (ec) {
      last_error = ec.message();
      continue;
    }
    // Frames go out as soon as they are written: a short frame (a streamed
    // chat chunk, the last piece of an answer) must not wait for the relay's
    // delayed acknowledgement of the one before.
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    co_return std::move(*socket);
  }
  co_return std::unexpected(last_error);
}

std::shared_ptr<ssl::context> client_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
#ifdef TOVAN_TEST_HOOKS
  {
    std::lock_guard lock(g_hooks_mutex);
    if (g_ca_file) {
      ctx->load_verify_file(g_ca_file->string());
      return ctx;
    }
  }
#endif
  ctx->set_default_verify_paths();
  return ctx;
}

// The opening handshake's own request: the websocket upgrade with the
// secret. Written and read here (not by a websocket library) so that frames
// the relay sends right behind its answer land in the connection's reader.
std::string websocket_key() {
  unsigned char nonce[16] = {};
  if (!platform::random_fill(nonce, sizeof nonce)) {
    const auto now = steady_ms();
    std::memcpy(nonce, &now, sizeof now);
  }
  return base64_encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
}

std::string websocket_accept(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string host_field(const RelayTarget& target) {
  const bool v6 = target.host.find(':') != std::string::npos;
  auto host = v6 ? "[" + target.host + "]" : target.host;
  const bool default_port = target.port == (target.tls ? "443" : "80");
  return default_port ? host : host + ":" + target.port;
}

// ---- one open connection

struct Connection {
  Connection(AnyStream&& socket, std::shared_ptr<AppState> app, uint64_t gen, asio::any_io_executor ex)
      : stream(std::move(socket)), reader(ws::FrameReader::Role::client, k_max_message), state(std::move(app)),
        generation(gen), executor(ex), end_signal(ex), tick_timer(ex), writer_timer(ex), reader_timer(ex),
        doorbell(std::make_shared<Doorbell>(ex, 1)) {
    queue = std::make_shared<RelayQueue>(k_relay_queue_limit, [bell = doorbell] {
      bell->try_send(boost::system::error_code{});
    });
#ifdef TOVAN_TEST_HOOKS
    std::lock_guard lock(g_hooks_mutex);
    g_newest_queue = queue;
#endif
  }

  void end(std::optional<std::string> error) {
    if (ended) return;
    ended = true;
    failure = std::move(error);
    end_signal.cancel();
    tick_timer.cancel();
    doorbell->try_send(boost::system::error_code{});
  }

  AnyStream stream;
  ws::FrameReader reader;
  ws::MaskKeys keys;
  std::shared_ptr<AppState> state;
  uint64_t generation;
  asio::any_io_executor executor;  // the connection's one thread
  asio::steady_timer end_signal;
  asio::steady_timer tick_timer;
  asio::steady_timer writer_timer;
  asio::steady_timer reader_timer;
  std::shared_ptr<Doorbell> doorbell;
  std::shared_ptr<RelayQueue> queue;
  // Pongs owed to the relay: they go out between frames, ahead of the answers queued.
  std::deque<std::string> pongs;
  std::unordered_map<std::string, std::shared_ptr<RelayRequestHandle>> requests;
  int64_t last_seen = steady_ms();
  uint64_t popped_seen = 0;  // the ticker's note of the queue's traffic
  bool ended = false;
  bool writer_done = false;
  bool reader_done = false;
  std::optional<std::string> failure;  // none: a normal end
  std::shared_ptr<ssl::context> tls_context;  // outlives the socket that uses it
};

// Queued frames sent in one write: at most this many, and no more added once
// they hold this many bytes (a queue's worth stays within the spare frames).
constexpr size_t k_most_frames_per_write = 8;
constexpr size_t k_bytes_per_write = 512 * 1024;

// Writes all of the parts, in as few calls as the socket takes.
Task<boost::system::error_code> write_parts(AnyStream& stream, std::span<asio::const_buffer> parts) {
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

// Masked frames of the payloads, each masked where it lies (the caller gives
// up their texts), sent in one gather write.
Task<boost::system::error_code> send_frames(Connection& c, ws::Opcode op, std::span<std::string> payloads) {
  std::array<std::array<char, ws::k_most_header>, k_most_frames_per_write> headers;
  std::array<asio::const_buffer, 2 * k_most_frames_per_write> parts;
  const size_t count = std::min(payloads.size(), k_most_frames_per_write);
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    auto& payload = payloads[i];
    // A data frame made whole and masked where it was encoded goes as it is.
    if (op == ws::Opcode::text && ws::is_whole_text_frame(payload)) {
      parts[used++] = asio::buffer(payload.data(), payload.size());
      continue;
    }
    uint8_t key[4];
    c.keys.next(key);
    const size_t header_size = ws::write_header(headers[i].data(), op, payload.size(), key);
    ws::apply_mask(payload.data(), payload.size(), key);
    parts[used++] = asio::buffer(headers[i].data(), header_size);
    parts[used++] = asio::buffer(payload.data(), payload.size());
  }
  co_return co_await write_parts(c.stream, std::span<asio::const_buffer>(parts.data(), used));
}

Task<boost::system::error_code> send_frame(Connection& c, ws::Opcode op, std::string& payload) {
  co_return co_await send_frames(c, op, std::span<std::string>(&payload, 1));
}

Task<void> bridge_writer(std::shared_ptr<Connection> c) {
  bool failed = false;
  std::array<std::string, k_most_frames_per_write> batch;
  for (;;) {
    if (!c->pongs.empty()) {
      auto pong = std::move(c->pongs.front());
      c->pongs.pop_front();
      if (co_await send_frame(*c, ws::Opcode::pong, pong)) {
        failed = true;
        break;
      }
      continue;
    }
    if (auto message = c->queue->pop()) {
      // Frames queued meanwhile go out with it, in one write: fewer calls
      // into the kernel while a large answer streams.
      size_t count = 0, bytes = message->size();
      batch[count++] = std::move(*message);
      while (count < batch.size() && bytes < k_bytes_per_write) {
        auto more = c->queue->pop();
        if (!more) break;
        bytes += more->size();
        batch[count++] = std::move(*more);
      }
      if (co_await send_frames(*c, ws::Opcode::text, std::span<std::string>(batch.data(), count))) {
        failed = true;
        break;
      }
      for (size_t i = 0; i < count; ++i) c->queue->spares().recycle(std::move(batch[i]));
      continue;
    }
    if (c->queue->closed()) break;
    co_await c->doorbell->async_receive(tuple_awaitable);
  }
  c->queue->close();  // producers waiting for room give up
  if (!failed) {
    std::string reason{static_cast<char>(ws::k_close_normal >> 8), static_cast<char>(ws::k_close_normal & 0xff)};
    if (!co_await send_frame(*c, ws::Opcode::close, reason)) {
      // The relay's own close (or the end of its side) is the goodbye's end.
      while (!c->reader_done) {
        c->reader_timer.expires_at(asio::steady_timer::time_point::max());
        co_await c->reader_timer.async_wait(tuple_awaitable);
      }
    }
  }
  c->writer_done = true;
  c->writer_timer.cancel();
}

void on_relay_text(const std::shared_ptr<Connection>& c, std::string_view text) {
  auto frame = read_relay_frame(text);
  if (!frame) return;
  const std::string& kind = frame->kind;
  const std::string& id = frame->id;
  if (kind == "req") {
    std::erase_if(c->requests, [](const auto& entry) { return entry.second->finished.load(); });
    auto handle = std::make_shared<RelayRequestHandle>();
    c->requests[id] = handle;
    start_relay_request(c->state, c->queue, std::move(frame->value), std::move(handle), c->executor);
  } else if (kind == "cancel") {
    if (auto it = c->requests.find(id); it != c->requests.end()) {
      c->queue->abort(*it->second);
      c->requests.erase(it);
    }
  } else if (kind == "replaced") {
    app_log(*c->state, "info", "Another copy of Tovan Desktop took over this PC, so this one stopped using the bridge");
    set_status_if_current(*c->state, c->generation, "Another copy of Tovan Desktop is using this PC");
    c->end("replaced by another copy");
  }
}

// Takes the events out of what was received; false once the connection is over.
bool on_relay_bytes(const std::shared_ptr<Connection>& c) {
  using Kind = ws::FrameReader::Event::Kind;
  for (;;) {
    auto event = c->reader.next();
    switch (event.kind) {
      case Kind::none:
        return true;
      case Kind::text:
#ifdef TOVAN_TEST_HOOKS
        ++g_texts_read;
#endif
        on_relay_text(c, event.payload);
        if (c->ended) return false;
        break;
      case Kind::ping:
        // A relay that pings faster than the socket drains gets a pong for
        // the latest of them, as the protocol allows, not an ever longer list.
        if (c->pongs.size() >= k_most_pongs_owed)
          c->pongs.back().assign(event.payload);
        else
          c->pongs.emplace_back(event.payload);
        c->doorbell->try_send(boost::system::error_code{});
        break;
      case Kind::close:
        c->end(std::nullopt);
        return false;
      case Kind::failed:
        c->end(event.error);
        return false;
      case Kind::binary:
      case Kind::pong:
        break;
    }
  }
}

Task<void> relay_reader(std::shared_ptr<Connection> c) {
  while (!c->ended) {
    auto room = c->reader.room();
    auto [ec, size] = co_await c->stream.async_read_some(asio::buffer(room.data(), room.size()), tuple_awaitable);
    c->last_seen = steady_ms();
    if (c->ended) break;
    // A socket that ends without a close message was dropped: a failure.
    if (ec) {
      c->end(ec.message());
      break;
    }
    c->reader.received(size);
    if (!on_relay_bytes(c)) break;
  }
  c->reader_done = true;
  c->reader_timer.cancel();
}

Task<void> relay_ticker(std::shared_ptr<Connection> c) {
  const int64_t tick = timing_ms("relay_tick");
  const int64_t silence = timing_ms("relay_silence");
  for (;;) {
    if (c->ended) co_return;
    if (!still_current(*c->state, c->generation)) {
      c->end(std::nullopt);
      co_return;
    }
    if (steady_ms() - c->last_seen > silence) {
      c->end("no answer from the bridge");
      co_return;
    }
#ifdef TOVAN_TEST_HOOKS
    ++g_silence_checks;
#endif
    // The spare frame buffers of a large answer go back once it is over.
    if (c->queue->quiet_since(c->popped_seen)) c->queue->spares().clear();
    c->tick_timer.expires_after(std::chrono::milliseconds(tick));
    co_await c->tick_timer.async_wait(tuple_awaitable);
  }
}

void spawn_on(asio::any_io_executor ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (...) {
      log_crash(current_exception_message());
    }
  });
}

// Runs an open connection to its end; the error text, or none for a normal end.
Task<std::optional<std::string>> run_connection(std::shared_ptr<Connection> c) {
  auto ex = co_await asio::this_coro::executor;
  spawn_on(ex, bridge_writer(c));
  spawn_on(ex, relay_reader(c));
  spawn_on(ex, relay_ticker(c));
  if (!c->ended) {
    c->end_signal.expires_at(asio::steady_timer::time_point::max());
    co_await c->end_signal.async_wait(tuple_awaitable);
  }
  for (auto& [id, handle] : c->requests) c->queue->abort(*handle);
  c->requests.clear();
  c->queue->close();
  if (!c->writer_done) {
    // The writer gets the time of a handshake to say goodbye; then the socket goes.
    c->writer_timer.expires_after(std::chrono::milliseconds(timing_ms("relay_handshake_limit")));
    co_await c->writer_timer.async_wait(tuple_awaitable);
  }
  c->stream.close();
  while (!c->writer_done || !c->reader_done) {
    auto& timer = !c->writer_done ? c->writer_timer : c->reader_timer;
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(tuple_awaitable);
  }
  co_return c->failure;
}

// The websocket upgrade on a connected (and, for wss, TLS-checked) stream;
// its error text, or none with the bytes read past the answer handed to the
// connection's reader.
Task<std::optional<std::string>> websocket_handshake(Connection& c, const RelayTarget& target, int64_t handshake_ms) {
  auto over = std::make_shared<bool>(false);
  auto timer = arm_deadline(c.executor, handshake_ms, over, [&c] { c.stream.close(); });
  struct Disarm {
    std::shared_ptr<bool> over;
    std::shared_ptr<asio::steady_timer> timer;
    ~Disarm() {
      *over = true;
      timer->cancel();
    }
  };
  const bool* timed_out = over.get();
  Disarm disarm{over, timer};

  const auto key = websocket_key();
  http::request<http::empty_body> request{http::verb::get, target.target, 11};
  request.set(http::field::host, host_field(target));
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, key);
  request.set(http::field::sec_websocket_version, "13");
  request.set("x-tovan-secret", target.secret);
  auto [write_error, written] = co_await http::async_write(c.stream, request, tuple_awaitable);
  if (*timed_out) co_return "timed out";
  if (write_error) co_return write_error.message();

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(64 * 1024);
  parser.skip(true);  // the body of a refusal is not needed
  auto [read_error, read] = co_await http::async_read_header(c.stream, buffer, parser, tuple_awaitable);
  if (*timed_out) co_return "timed out";
  if (read_error) co_return read_error.message();
  const auto& answer = parser.get();
  if (answer.result_int() != 101) {
    if (answer.result_int() == 403) co_return "this PC ID belongs to another PC";
    co_return fmt::format("the bridge refused the connection with HTTP status {}", answer.result_int());
  }
  if (!header_has_token(answer[http::field::upgrade], "websocket") ||
      !header_has_token(answer[http::field::connection], "upgrade"))
    co_return "the bridge did not upgrade the connection to a websocket";
  if (answer[http::field::sec_websocket_accept] != websocket_accept(key))
    co_return "the bridge answered the websocket handshake with a wrong key";
  if (!answer[http::field::sec_websocket_extensions].empty())
    co_return "the bridge asked for a websocket extension this PC did not offer";
  // Frames the relay sent right behind its answer.
  const auto rest = buffer.cdata();
  if (rest.size() > 0) {
    auto room = c.reader.room(rest.size());
    std::memcpy(room.data(), rest.data(), rest.size());
    c.reader.received(rest.size());
  }
  co_return std::nullopt;
}

// The websocket handshake, then the connection itself; how it ended.
Task<std::optional<std::string>> handshake_and_run(std::shared_ptr<Connection> c, RelayTarget target,
                                                   int64_t handshake_ms, std::function<void()> on_connected) {
  if (auto failed = co_await websocket_handshake(*c, target, handshake_ms)) co_return failed;
  on_connected();
  // Frames that came with the handshake's answer are read first.
  if (c->reader.held() > 0) on_relay_bytes(c);
  co_return co_await run_connection(c);
}

// Connects, runs the connection and returns how it ended. The status
// "Connected" and its log line are set here once the handshake is through.
Task<std::optional<std::string>> connect_and_run(std::shared_ptr<AppState> state, uint64_t generation,
                                                 bool& connected) {
  connected = false;
  auto ex = co_await asio::this_coro::executor;
  auto target = relay_target(settings_snapshot(*state));
  if (!target) co_return target.error();
  auto socket = co_await connect_tcp(*target);
  if (!socket) co_return socket.error();

  const int64_t handshake_ms = timing_ms("relay_handshake_limit");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(handshake_ms);

  std::function<void()> on_connected = [&] {
    connected = true;
    if (set_status_if_current(*state, generation, "Connected"))
      app_log(*state, "info", "Connected to the Tovan bridge: your phone can reach this PC from anywhere");
  };

  if (target->tls) {
    auto ctx = client_tls_context();
    beast::ssl_stream<beast::tcp_stream> tls(beast::tcp_stream(std::move(*socket)), *ctx);
    boost::system::error_code ip_error;
    asio::ip::make_address(target->host, ip_error);
    if (ip_error && !SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str()))
      co_return "bad bridge address";
    tls.set_verify_callback(ssl::host_name_verification(target->host));
    beast::get_lowest_layer(tls).expires_at(deadline);
    auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (tls_error == beast::error::timeout || tls_error == asio::error::operation_aborted) co_return "timed out";
    if (tls_error) co_return tls_error.message();
    beast::get_lowest_layer(tls).expires_never();
    auto c = std::make_shared<Connection>(AnyStream(std::move(tls)), state, generation, ex);
    c->tls_context = ctx;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    co_return co_await handshake_and_run(c, *target, std::max<int64_t>(1, left.count()), on_connected);
  }
  auto c = std::make_shared<Connection>(AnyStream(beast::tcp_stream(std::move(*socket))), state, generation, ex);
  co_return co_await handshake_and_run(c, *target, handshake_ms, on_connected);
}

Task<void> wait_units(int units, int64_t unit_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(units * unit_ms));
  co_await timer.async_wait(tuple_awaitable);
}

Task<void> run_bridge(std::shared_ptr<AppState> state, uint64_t generation) {
  [[maybe_unused]] RunningTask running;
  int retry = 1;
  int pause = k_first_pause;
  bool log_next_failure = false;
  for (;;) {
    if (!still_current(*state, generation)) co_return;
    const auto settings = settings_snapshot(*state);
    if (!settings.use_bridge || relay_base_url(settings.bridge_url).empty()) {
      set_status_if_current(*state, generation, "Off");
      co_return;
    }
    if (host_is_reserved_invalid(settings.bridge_url)) {
      if (set_status_if_current(*state, generation, std::string(k_relay_not_set_up_status)))
        app_log(*state, "info", k_relay_not_set_up_text);
      co_return;
    }
    bool connected = false;
    auto failure = co_await connect_and_run(state, generation, connected);
    if (connected && failure != "replaced by another copy") set_status_if_current(*state, generation, "Reconnecting…");

    if (!failure) {
      retry = 1;
      if (still_current(*state, generation)) app_log(*state, "info", "Lost the bridge connection, reconnecting…");
      log_next_failure = true;
    } else if (*failure == "replaced by another copy") {
      note_pause(pause);
      const int64_t unit = timing_ms("relay_pause_unit");
      for (int i = 0; i < pause; ++i) {
        if (!still_current(*state, generation)) co_return;
        co_await wait_units(1, unit);
      }
      pause = std::min(2 * pause, k_longest_pause);
      continue;
    } else {
      if (!still_current(*state, generation)) co_return;
      if (failure->find("belongs to another PC") != std::string::npos)
        set_status_if_current(*state, generation, "The bridge says another PC has this PC's id. Retrying…");
      else
        set_status_if_current(*state, generation, fmt::format("Can't reach the bridge ({}). Retrying…", *failure));
      if (log_next_failure || retry == 1) {
        app_log(*state, "err", fmt::format("Bridge: {}", *failure));
        log_next_failure = false;
      }
    }
    note_retry(retry);
    co_await wait_units(retry, timing_ms("relay_retry_unit"));
    retry = std::min(2 * retry, k_longest_retry);
  }
}

}  // namespace

void start_bridge(std::shared_ptr<AppState> state) {
  const uint64_t generation = state->bridge_generation.fetch_add(1, std::memory_order_seq_cst) + 1;
  // The task, its connection's reader, ticker and writer and the relayed
  // requests' calls live on one thread of their own: a relayed answer's pieces
  // go from the local API to the socket with no hand-over between threads.
  // Each hand-over woke a thread (a futex pair, a scheduler turn) several
  // times per frame, which cost more than the frames' encoding and masking.
  auto& context = connection_context();
  asio::co_spawn(context.get_executor(), run_bridge(std::move(state), generation), [](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (...) {
      log_crash(current_exception_message());
    }
  });
}

void set_bridge_status(AppState& state, std::string text) {
  {
    std::lock_guard lock(state.bridge_status_mutex);
    state.bridge_status = std::move(text);
  }
  emit_state_changed(state);
}

std::string bridge_status(AppState& state) {
  std::lock_guard lock(state.bridge_status_mutex);
  return state.bridge_status;
}

#ifdef TOVAN_TEST_HOOKS
void set_bridge_ca_file_for_tests(std::optional<std::filesystem::path> ca_file) {
  std::lock_guard lock(g_hooks_mutex);
  g_ca_file = std::move(ca_file);
}

BridgeWaits bridge_waits_for_tests() {
  std::lock_guard lock(g_hooks_mutex);
  return g_waits;
}

void clear_bridge_waits_for_tests() {
  std::lock_guard lock(g_hooks_mutex);
  g_waits = {};
}

int running_bridge_tasks_for_tests() { return g_running.load(); }
int64_t bridge_texts_read_for_tests() { return g_texts_read.load(); }
int64_t bridge_silence_checks_for_tests() { return g_silence_checks.load(); }

size_t relay_queue_threads_for_tests() {
  std::shared_ptr<RelayQueue> queue;
  {
    std::lock_guard lock(g_hooks_mutex);
    queue = g_newest_queue.lock();
  }
  return queue ? queue->threads_seen_for_tests() : 0;
}
#endif

}  // namespace tovan
