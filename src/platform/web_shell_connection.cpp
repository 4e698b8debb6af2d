// The connections of the window's page server: each request's head and body
// read, screened, answered and written back through the shared HTTP/1.1
// connection helper; an event stream keeps its connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/http_connection.h"
#include "platform/memory_stream.h"
#include "platform/web_shell_internal.h"

namespace tovan::platform {

using namespace webshell;

namespace {

using tcp = asio::ip::tcp;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;

// Covers the request line and header fields together, 16384 bytes; body size is limited
// separately, per route, in serve_connection.
constexpr uint32_t k_header_limit = 16 * 1024;
// Past this many, even connections of the session holder are refused: only
// a broken page opens that many.
constexpr size_t k_hard_connection_factor = 4;
constexpr std::chrono::milliseconds k_accept_retry{100};

// Makes an awaited operation store its error in ec instead of throwing. The caller's ec must stay
// alive until the await finishes.
auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable_t<Executor>(), ec); }

// Writes the status line, fields and body exactly as the response holds them. Nothing is added
// here, so any Content-Length must already be among the fields for the client to find the end of
// the body.
std::string response_text(const Response& res) {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", res.result_int(), std::string_view(res.reason()));
  for (const auto& field : res) {
    text += std::string_view(field.name_string());
    text += ": ";
    text += std::string_view(field.value());
    text += "\r\n";
  }
  text += "\r\n";
  text += res.body();
  return text;
}

// Alternates between writing a chunk and waiting in next_events for another, until a write fails
// or next_events returns nothing. Core holds raw pointers to events and timer, which live in this
// coroutine's frame; unregister is declared after them so it runs first and removes the pointer
// before they are destroyed.
template <class Stream>
Task<void> serve_events(Core* core, HttpConnection<Stream>& conn) {
  EventStream events;
  Timer timer(core->io.get_executor());
  events.wake = &timer;
  // Registered before the page sees the stream open, so listen() resolving
  // means no later event is missed.
  core->streams.push_back(&events);
  core->open_streams.fetch_add(1);
  const auto self = std::prev(core->streams.end());
  AtExit unregister{[&] {
    core->streams.erase(self);
    core->open_streams.fetch_sub(1);
  }};

  std::string out = core->event_stream_opening();
  for (;;) {
    if (co_await conn.write(out, core->options.timings.write_deadline)) co_return;
    auto next = co_await core->next_events(events, timer);
    if (!next) co_return;
    out = std::move(*next);
  }
}

Response too_large(Core* core, const Request& req) {
  auto res = core->reply(req, http::status::payload_too_large, "text/plain; charset=utf-8",
                         core->too_large_text(path_of(req.target())));
  // The oversized body may still be unread on the connection, where its bytes would be taken for
  // the next request's head, so the connection can't be reused.
  res.keep_alive(false);
  return res;
}

// Handles requests one after another until an error, a drop or a response without keep-alive.
// Declaration order matters: unregister is destroyed first, then self, then conn, so make_room
// never finds a list entry whose drop() refers to a dead connection.
template <class Stream>
Task<void> serve_connection(Core* core, std::weak_ptr<Core> weak, Stream stream, std::string who) {
  HttpConnection<Stream> conn(std::move(stream));
  OpenConnection self;
  self.drop = [&conn] { conn.cancel(); };
  core->connections.push_back(&self);
  AtExit unregister{[core, at = std::prev(core->connections.end())] { core->connections.erase(at); }};
  const auto& timings = core->options.timings;
  error_code ec;

  for (bool first = true; !self.dropped; first = false) {
    RequestParser parser;
    parser.header_limit(k_header_limit);
    // Each route's own limit applies once the request is screened.
    parser.body_limit(boost::none);
    // A fresh connection gets the read deadline and a reused one the idle deadline; without proof
    // of the session, either is capped by the unproven deadline.
    auto head_deadline = first ? timings.read_deadline : timings.idle_deadline;
    if (!self.proven) head_deadline = std::min(head_deadline, timings.unproven_deadline);
    ec = co_await conn.read_head(parser, head_deadline);
    // make_room can set the flag while this coroutine is suspended in a read, so it is checked
    // again after the read resumes.
    if (self.dropped) co_return;
    std::optional<Response> res;
    if (ec == http::error::body_limit) res = too_large(core, Request{});
    else if (ec) co_return;

    if (!res) res = core->screen(parser.get(), who, self.proven);
    if (!res) {
      const std::string_view path = path_of(parser.get().target());
      if (path == k_events_path) {
        // The stream takes over the connection for good, so only a GET with no body left to read
        // qualifies; others are closed without a response.
        if (parser.get().method() != http::verb::get || !parser.is_done()) co_return;
        co_await serve_events(core, conn);
        co_return;
      }
      const bool command = path.starts_with(k_invoke_path);
      // The parser checks a declared length only with the header.
      const uint64_t limit = core->body_limit_for(path);
      parser.body_limit(limit);
      // With a limit of 1000, a declared length of 1001 is refused before the body is read. A
      // chunked body declares no length, counts as 0 here, and is caught by read_body instead.
      if (parser.content_length().value_or(0) > limit) res = too_large(core, parser.get());
      if (!res && !parser.is_done()) {
        ec = co_await conn.read_body(parser, timings.read_deadline, ReadDeadline::whole);
        if (self.dropped) co_return;
        if (ec == http::error::body_limit)
          res = too_large(core, parser.get());
        else if (ec)
          co_return;
      }
      // Each handler runs only while res is still empty, so the first answer wins and serve_file
      // takes whatever no route claimed.
      if (!res && command) res = co_await core->run_command(weak, parser.get());
      if (!res && path.starts_with(k_reply_path)) res = core->take_reply(parser.get());
      if (!res && path == k_quit_path) res = core->quit(parser.get());
      if (!res && path == k_session_path) res = core->exchange_token(parser.get(), who, self.proven);
      if (!res && path == k_storage_path) res = core->storage_writes(parser.get());
      if (!res && path == k_drop_path) res = core->begin_drop(parser.get());
      // The slash check keeps a path that merely begins with the same letters out of this route;
      // it falls through to serve_file.
      if (!res && path.starts_with(k_drop_path) && path.size() > k_drop_path.size() && path[k_drop_path.size()] == '/')
        res = co_await core->keep_dropped_file(parser.get());
      if (!res) res = core->serve_file(parser.get());
    }

    const std::string text = response_text(*res);
    if (co_await conn.write(text, timings.write_deadline)) co_return;
    if (!res->keep_alive()) break;
  }
  if (!self.dropped) co_await conn.close_gently(timings.linger);
}

// Makes room for a new connection: the oldest one that has not shown the
// session goes. False when every open connection has shown it and there are
// too many even so.
bool make_room(Core* core) {
  // A configured maximum of 0 still allows one connection. With a cap of 8 and every live
  // connection proven, newcomers are admitted until 32 are live.
  const size_t cap = std::max<size_t>(core->options.max_connections, 1);
  size_t live = 0;
  OpenConnection* oldest_unproven = nullptr;
  for (OpenConnection* c : core->connections) {
    // Dropped connections stay listed until their coroutine unwinds, but their place already
    // counts as free.
    if (c->dropped) continue;
    ++live;
    // Connections are appended as they start, so the first unproven one found is the oldest.
    if (!c->proven && !oldest_unproven) oldest_unproven = c;
  }
  if (live < cap) return true;
  if (oldest_unproven) {
    // Set before drop() so the cancelled coroutine sees the flag when it resumes and ends without
    // answering.
    oldest_unproven->dropped = true;
    oldest_unproven->drop();
    return true;
  }
  return live < cap * k_hard_connection_factor;
}

// Used as the completion step of spawned coroutines; a null pointer means the coroutine ended
// normally.
void log_escape(Core* core, std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    core->log("err", fmt::format("The window's {} failed: {}", what, ex.what()));
  } catch (...) {
    core->log("err", fmt::format("The window's {} failed", what));
  }
}

Task<void> accept_loop(Core* core, std::weak_ptr<Core> weak, Acceptor acceptor) {
  for (;;) {
    error_code ec;
    Socket socket = co_await acceptor.async_accept(redirect(ec));
    // Reported when the acceptor is closed or cancelled, which ends the loop; other errors are
    // retried after a pause.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      Timer pause(acceptor.get_executor(), k_accept_retry);
      co_await pause.async_wait(redirect(ec));
      continue;
    }
    if (!make_room(core)) {
      socket.close(ec);
      continue;
    }
    // This can fail if the peer has already gone, so who falls back to a fixed text.
    const auto remote = socket.remote_endpoint(ec);
    std::string who =
        ec ? std::string("an unknown address") : fmt::format("{}:{}", remote.address().to_string(), remote.port());
    // Spawned rather than awaited, so a slow connection doesn't hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), serve_connection(core, weak, std::move(socket), std::move(who)),
                   [core](std::exception_ptr e) { log_escape(core, "connection", e); });
  }
}

}  // namespace

namespace webshell {

// Port 0 lets the system choose a free port, which is returned to the caller. Each step runs only
// if the last succeeded, so the first error is the one reported.
std::expected<int, std::string> start_serving(const std::shared_ptr<Core>& core) {
  Acceptor acceptor(core->io.get_executor());
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("The window couldn't listen on 127.0.0.1: {}.", ec.message()));
  // Read before the acceptor is moved into accept_loop.
  const int port = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(fmt::format("The window couldn't listen on 127.0.0.1: {}.", ec.message()));
  std::weak_ptr<Core> weak = core;
  asio::co_spawn(core->io, accept_loop(core.get(), weak, std::move(acceptor)),
                 [c = core.get()](std::exception_ptr e) { log_escape(c, "listener", e); });
  return port;
}

// Serves an in-memory stream through the same request loop, without passing make_room, though it
// counts towards the live total there. on_end may be empty; otherwise it runs after normal and
// failed endings alike.
void serve_in_memory(const std::shared_ptr<Core>& core, MemoryStream<Executor> stream, std::string who,
                     std::function<void()> on_end) {
  auto serving = serve_connection(core.get(), core, std::move(stream), std::move(who));
  asio::co_spawn(core->io, std::move(serving), [c = core.get(), on_end = std::move(on_end)](std::exception_ptr e) {
    log_escape(c, "connection", e);
    if (on_end) on_end();
  });
}

}  // namespace webshell

}  // namespace tovan::platform
