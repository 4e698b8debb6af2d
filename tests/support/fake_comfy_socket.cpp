/*
 * Plays a scripted websocket and HTTP peer on a loopback port: one thread accepts connections, and
 * each connection gets a thread that stalls, answers plain HTTP, refuses the client id or plays
 * the script. Tests change the script and read the records from their own thread, so that shared
 * state sits behind one mutex, with a condition variable to wake waiters. A connection copies the
 * script after its handshake, so script() has to come before the client connects. Teardown shuts
 * sockets down to wake blocked threads, then joins them.
 */
#include "support/fake_comfy_socket.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tovan::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

ComfyStep comfy_binary(uint32_t event, uint32_t image, std::string picture) {
  std::string bytes;
  // The high byte goes first: event 1 and image 2 give 00 00 00 01 00 00 00 02 ahead of the
  // picture.
  for (uint32_t word : {event, image})
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((word >> shift) & 0xff);
  return {ComfyStep::Kind::binary, bytes + picture};
}

struct FakeComfySocket::Impl {
  // Set before the acceptor thread starts and only read afterwards, so it needs no lock.
  std::string client_id;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  bool stalling = false;
  std::vector<ComfyStep> steps;
  bool stay_open = false;
  size_t connections = 0;
  size_t ended = 0;
  std::vector<std::string> client_ids;
  std::vector<std::string> http_requests;
  // Connections still being served, so the destructor can shut them down and wake threads blocked
  // on them.
  std::vector<int> open_fds;
  std::vector<std::thread> threads;
  std::thread acceptor_thread;

  // The change runs with the mutex held, so it must not call anything that locks it again.
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(ioc);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Checking stopping and registering the descriptor happen under one lock: a new connection
      // is either in open_fds when the destructor walks it, or dropped here.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      ++connections;
      open_fds.push_back(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
      changed.notify_all();
    }
  }

  static std::string query_client_id(std::string_view target) {
    const auto at = target.find("clientId=");
    if (at == std::string_view::npos) return {};
    // Skips the 9 characters of "clientId=": "/ws?clientId=abc&x=1" gives "abc". With no '&', find
    // returns npos and the rest is taken.
    auto value = target.substr(at + 9);
    return std::string(value.substr(0, value.find('&')));
  }

  // The descriptor leaves the list before it closes, so the fake's stop
  // never shuts down a number another socket has taken since.
  void serve(tcp::socket socket) {
    serve_on(socket);
    std::lock_guard lock(mutex);
    std::erase(open_fds, socket.native_handle());
  }

  void serve_on(tcp::socket& socket) {
    {
      std::unique_lock lock(mutex);
      // Looked at once, before any read: a connection that stalls stays stalled until teardown,
      // even after stall(false).
      if (stalling) {
        changed.wait(lock, [&] { return stopping; });
        return;
      }
    }
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    if (!websocket::is_upgrade(req)) {
      // Recorded before the answer is written, so a client that has its answer can count on
      // finding the request in http_requests().
      note([&] { http_requests.push_back(std::string(req.method_string()) + " " + std::string(req.target())); });
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"prompt_id":"fake"})";
      res.prepare_payload();
      res.keep_alive(false);
      http::write(socket, res, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    const std::string id = query_client_id(req.target());
    // Refused before the websocket handshake, so a wrong id never reaches client_ids().
    if (id != client_id) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.prepare_payload();
      http::write(socket, res, ec);
      return;
    }
    websocket::stream<tcp::socket&> ws(socket);
    // The handshake request has already been read from the socket, so it is passed in rather than
    // read again.
    ws.accept(req, ec);
    if (ec) return;
    note([&] { client_ids.push_back(id); });
    std::vector<ComfyStep> script;
    bool keep_open = false;
    {
      std::lock_guard lock(mutex);
      // A copy, so the writes below run without the lock and a later script() leaves this
      // connection alone.
      script = steps;
      keep_open = stay_open;
    }
    bool closed = false;
    for (const auto& step : script) {
      if (ec) break;
      switch (step.kind) {
        case ComfyStep::Kind::text:
          ws.text(true);
          ws.write(asio::buffer(step.bytes), ec);
          break;
        case ComfyStep::Kind::binary:
          ws.binary(true);
          ws.write(asio::buffer(step.bytes), ec);
          break;
        case ComfyStep::Kind::oversized: {
          const std::string big(16 * 1024 * 1024 + 1, 'x');
          ws.text(true);
          ws.write(asio::buffer(big), ec);
          break;
        }
        // Steps after a close are not sent, and closed keeps the code below from closing a second
        // time.
        case ComfyStep::Kind::close:
          ws.close(websocket::close_code::normal, ec);
          closed = true;
          break;
      }
      if (closed) break;
    }
    if (!closed && !ec) {
      if (!keep_open) ws.close(websocket::close_code::normal, ec);
    }
    // Until the client's side closes (or the fake stops).
    beast::flat_buffer rest;
    while (!ec) ws.read(rest, ec), rest.consume(rest.size());
    // Reached after normal closes and failed writes alike, but not after a refused or failed
    // handshake.
    note([&] { ++ended; });
  }
};

FakeComfySocket::FakeComfySocket(std::string client_id) : impl_(std::make_shared<Impl>()) {
  impl_->client_id = std::move(client_id);
  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the system pick a free port, which is read back below once bound.
  impl_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The thread holds a plain pointer to Impl, which stays valid because the destructor joins the
  // thread before impl_ goes.
  impl_->acceptor_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeComfySocket::~FakeComfySocket() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // The acceptor is joined first, so no connection thread can be added once the list is taken.
  impl_->acceptor_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // Moved out so the joins run without the mutex: each connection thread locks it on its way
    // out, and joining under the lock would deadlock.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

int FakeComfySocket::port() const { return impl_->port; }

void FakeComfySocket::script(std::vector<ComfyStep> steps, bool stay_open) {
  std::lock_guard lock(impl_->mutex);
  impl_->steps = std::move(steps);
  impl_->stay_open = stay_open;
}

void FakeComfySocket::stall(bool stall) {
  std::lock_guard lock(impl_->mutex);
  impl_->stalling = stall;
}

size_t FakeComfySocket::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::vector<std::string> FakeComfySocket::client_ids() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_ids;
}

size_t FakeComfySocket::sockets_ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}

std::vector<std::string> FakeComfySocket::http_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->http_requests;
}

bool FakeComfySocket::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    // done() usually calls accessors that take this same mutex, so it runs unlocked. It is tried
    // at least once, even with a zero timeout.
    lock.unlock();
    if (done()) return true;
    lock.lock();
    // A change can slip in between done() and this wait and its notification be missed, so each
    // wait lasts 20 ms at most: a 50 ms timeout rechecks at about 20 and 40 ms.
    if (impl_->changed.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until)
      return false;
  }
}

}  // namespace tovan::test
