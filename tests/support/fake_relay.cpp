#include "support/fake_relay.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/clock.h"

namespace tovan::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void send(std::string text) = 0;
  virtual void ping(std::string payload) = 0;
  virtual void close_normally() = 0;
  virtual void drop() = 0;
  bool open = true;
};

// One relayed HTTP request waiting for the program's frames.
struct Forward {
  explicit Forward(asio::any_io_executor ex) : bell(ex) {}
  std::deque<nlohmann::json> frames;
  asio::steady_timer bell;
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

struct FakeRelay::Impl {
  asio::io_context io;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string expected_id, expected_secret;
  int refuse_status = 0;
  OnConnect action = OnConnect::stay;
  std::vector<RelayHandshake> handshakes;
  std::vector<std::string> frames;
  std::vector<std::string> pongs;
  std::vector<RelayMail> mails;
  int mail_status = 200;
  std::string mail_body = "{}";
  std::string mail_type = "application/json";
  bool is_connected = false;
  int open_connections = 0;

  // io thread only
  std::shared_ptr<ConnBase> current;
  std::map<std::string, std::shared_ptr<Forward>> forwards;
  uint64_t next_id = 0;

  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  void deliver(const std::string& text) {
    note([&] { frames.push_back(text); });
    auto frame = nlohmann::json::parse(text, nullptr, false);
    if (!frame.is_object() || !frame.contains("id") || !frame["id"].is_string()) return;
    auto it = forwards.find(frame["id"].get<std::string>());
    if (it == forwards.end()) return;
    it->second->frames.push_back(std::move(frame));
    it->second->bell.cancel();
  }
};

namespace {

template <class Stream>
struct WsConn : ConnBase, std::enable_shared_from_this<WsConn<Stream>> {
  struct Out {
    int kind;  // 0 text, 1 ping, 2 close
    std::string data;
  };
  WsConn(Stream&& stream, FakeRelay::Impl* relay) : ws(std::move(stream)), impl(relay) {}

  void send(std::string text) override { queue({0, std::move(text)}); }
  void ping(std::string payload) override { queue({1, std::move(payload)}); }
  void close_normally() override { queue({2, {}}); }
  void drop() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void queue(Out out) {
    outgoing.push_back(std::move(out));
    if (writing) return;
    writing = true;
    asio::co_spawn(impl->io, write_loop(this->shared_from_this()), asio::detached);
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
      } else {
        websocket::close_reason reason(websocket::close_code::normal);
        std::tie(ec) = co_await self->ws.async_close(reason, tuple_awaitable);
      }
      if (ec) break;
    }
    self->outgoing.clear();
    self->writing = false;
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<WsConn> self) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws.async_read(buffer, tuple_awaitable);
      if (ec) break;
      if (self->ws.got_text()) self->impl->deliver(beast::buffers_to_string(buffer.cdata()));
    }
    self->open = false;
    self->impl->note([&] { --self->impl->open_connections; });
    if (self->impl->current.get() == self.get()) {
      self->impl->current.reset();
      self->impl->note([&] { self->impl->is_connected = false; });
    }
  }

  websocket::stream<Stream> ws;
  FakeRelay::Impl* impl;
  std::deque<Out> outgoing;
  bool writing = false;
};

template <class Stream>
asio::awaitable<void> write_raw(Stream& stream, const std::string& bytes, bool& ok) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), tuple_awaitable);
  ok = !ec;
}

std::string head_text(int status, std::string_view content_type) {
  return fmt::format("HTTP/1.1 {} Relay\r\nContent-Type: {}\r\nConnection: close\r\n\r\n", status, content_type);
}

template <class Stream>
asio::awaitable<void> serve_forward(FakeRelay::Impl* impl, Stream& stream, http::request<http::string_body> req,
                                    std::string path) {
  bool ok = true;
  auto conn = impl->current;
  if (!conn) {
    const auto answer = head_text(502, "text/plain") + "no PC";
    co_await write_raw(stream, answer, ok);
    co_return;
  }
  const auto id = fmt::format("h{}", ++impl->next_id);
  nlohmann::json frame = {{"t", "req"}, {"id", id}, {"path", path}, {"method", std::string(req.method_string())}};
  nlohmann::json headers = nlohmann::json::object();
  for (const char* name : {"authorization", "content-type", "x-tovan-device", "x-tovan-device-name"})
    if (auto it = req.find(name); it != req.end()) headers[name] = std::string(it->value());
  frame["headers"] = headers;
  if (!req.body().empty()) frame["body"] = base64_encode(req.body());
  auto forward = std::make_shared<Forward>(impl->io.get_executor());
  impl->forwards[id] = forward;
  conn->send(frame.dump());
  bool head_sent = false;
  for (;;) {
    if (forward->frames.empty()) {
      forward->bell.expires_at(asio::steady_timer::time_point::max());
      co_await forward->bell.async_wait(tuple_awaitable);
      continue;
    }
    auto f = std::move(forward->frames.front());
    forward->frames.pop_front();
    const auto kind = f.value("t", "");
    if (kind == "head") {
      head_sent = true;
      const auto head = head_text(f.value("status", 502), f["headers"].value("content-type", ""));
      co_await write_raw(stream, head, ok);
    } else if (kind == "data") {
      auto bytes = base64_decode_strict(f.value("chunk", ""));
      const auto piece = bytes.value_or("");
      co_await write_raw(stream, piece, ok);
    } else if (kind == "end") {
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
      if (impl->current) impl->current->send(nlohmann::json({{"t", "cancel"}, {"id", id}}).dump());
      break;
    }
  }
  impl->forwards.erase(id);
}

template <class Stream>
asio::awaitable<void> serve_http(FakeRelay::Impl* impl, Stream stream) {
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
    auto conn = std::make_shared<WsConn<Stream>>(std::move(stream), impl);
    conn->ws.read_message_max(200 * 1024 * 1024);
    conn->ws.control_callback([impl](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) impl->note([&] { impl->pongs.emplace_back(payload); });
    });
    auto [accept_error] = co_await conn->ws.async_accept(req, tuple_awaitable);
    if (accept_error) co_return;
    // Older connections stay open: ending them is the program's own business.
    impl->current = conn;
    impl->note([&] {
      impl->is_connected = true;
      ++impl->open_connections;
    });
    asio::co_spawn(impl->io, WsConn<Stream>::read_loop(conn), asio::detached);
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
  if (path.starts_with("/p/")) {
    // "/p/{id}/rest": the rest, query included, goes to the PC.
    const auto slash = target.find('/', 3);
    std::string rest = slash == std::string::npos ? "/" : target.substr(slash);
    co_await serve_forward(impl, stream, std::move(req), std::move(rest));
    co_return;
  }
  const auto answer = head_text(404, "text/plain");
  co_await write_raw(stream, answer, ok);
}

asio::awaitable<void> accept_loop(FakeRelay::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(tuple_awaitable);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    if (impl->tls) {
      auto run = [](FakeRelay::Impl* impl, tcp::socket s) -> asio::awaitable<void> {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *impl->tls);
        auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, tuple_awaitable);
        if (hs) co_return;
        co_await serve_http(impl, std::move(stream));
      };
      asio::co_spawn(impl->io, run(impl, std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(impl->io, serve_http(impl, beast::tcp_stream(std::move(socket))), asio::detached);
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
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeRelay::~FakeRelay() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->current) impl->current->drop();
    impl->current.reset();
    impl->forwards.clear();
  });
  asio::post(impl_->io, [impl = impl_.get()] { impl->io.stop(); });
  impl_->thread.join();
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
void FakeRelay::on_connect(OnConnect action) {
  impl_->note([&] { impl_->action = action; });
}

void FakeRelay::send_text(std::string text) {
  asio::post(impl_->io, [impl = impl_.get(), text = std::move(text)]() mutable {
    if (impl->current) impl->current->send(std::move(text));
  });
}
void FakeRelay::send_ping(std::string payload) {
  asio::post(impl_->io, [impl = impl_.get(), payload = std::move(payload)]() mutable {
    if (impl->current) impl->current->ping(std::move(payload));
  });
}
void FakeRelay::close_normally() {
  asio::post(impl_->io, [impl = impl_.get()] {
    if (impl->current) impl->current->close_normally();
  });
}
void FakeRelay::drop() {
  asio::post(impl_->io, [impl = impl_.get()] {
    if (impl->current) impl->current->drop();
  });
}

std::vector<RelayHandshake> FakeRelay::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}
std::vector<std::string> FakeRelay::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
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

void FakeRelay::answer_mail(int status, std::string body, std::string content_type) {
  impl_->note([&] {
    impl_->mail_status = status;
    impl_->mail_body = std::move(body);
    impl_->mail_type = std::move(content_type);
  });
}

}  // namespace tovan::test
