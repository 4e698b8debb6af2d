/*
 * Runs a short-lived loopback server that hands the browser's return from a sign-in back to a
 * waiting coroutine, next to the helpers that make the sign-in's random values and take requests
 * apart. open() binds the ports, then wait() installs the judge and starts an accept loop per
 * listener, each accepted connection being read in its own coroutine. The judge turns a request
 * target into a reply and perhaps an outcome. The first outcome, whether from the judge, the
 * deadline or failed listeners, goes through a one-slot channel to wait(), which closes everything
 * before returning it.
 */
#include "core/sign_in_listener.h"

#include <set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/base64.h"
#include "core/codes.h"
#include "core/utf8.h"
#include "platform/url_text.h"

namespace tovan {

namespace {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using Outcome = std::expected<std::string, std::string>;

// The count is in raw bytes, not characters: 32 bytes become 43 characters and 16 become 22.
std::string url_safe_random(size_t n) {
  const auto bytes = random_bytes(n);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// The listeners and connections of one sign-in; touched only on its strand.
struct SignInListener::Impl {
  // The timer is built on the strand member, so strand must stay declared before deadline.
  explicit Impl(Strand s) : strand(std::move(s)), deadline(strand), result(io().get_executor(), 1) {}
  Strand strand;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::set<std::shared_ptr<tcp::socket>> open;
  asio::steady_timer deadline;
  ListenerJudge judge;
  int64_t read_ms = 0;
  size_t listening = 0;
  // Goes from false to true once and is never reset, so one listener serves one sign-in.
  bool done = false;
  bool closed = false;
  // The single slot holds an outcome sent before wait() starts receiving.
  asio::experimental::concurrent_channel<void(error_code, Outcome)> result;

  void finish(Outcome outcome) {
    if (done) return;
    done = true;
    result.try_send(error_code{}, std::move(outcome));
  }
  // Closing the acceptors and sockets makes their pending operations complete with an error, which
  // lets the coroutines end. Each serve_call still holds its own reference to its socket, so
  // clearing the set is fine and its later erase finds nothing.
  void close_all() {
    closed = true;
    error_code ec;
    for (auto& a : acceptors) a->close(ec);
    for (auto& s : open) s->close(ec);
    open.clear();
    deadline.cancel();
  }
};

namespace {

using Impl = SignInListener::Impl;

// Reads until the end of the head, the cap, the client's end or the deadline.
Task<void> serve_call(std::shared_ptr<Impl> w, std::shared_ptr<tcp::socket> socket) {
  w->open.insert(socket);
  // Shared with the timer's handler, which can run after this coroutine has finished.
  auto late = std::make_shared<bool>(false);
  asio::steady_timer read_limit(w->strand, std::chrono::milliseconds(w->read_ms));
  read_limit.async_wait([socket, late](error_code ec) {
    if (ec) return;
    *late = true;
    error_code ignored;
    socket->close(ignored);
  });
  std::string head;
  std::string piece(k_sign_in_head_most, '\0');
  for (;;) {
    error_code ec;
    // Never zero, since the loop ends once the cap is reached: with 8000 bytes held, 192 may still
    // come.
    const size_t room = k_sign_in_head_most - head.size();
    const size_t n = co_await socket->async_read_some(asio::buffer(piece.data(), room),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    head.append(piece.data(), n);
    if (ec || head.size() >= k_sign_in_head_most || head.find("\r\n\r\n") != std::string::npos) break;
  }
  read_limit.cancel();
  // A client that ends its side after sending something is still judged; one that sent nothing,
  // ran late or came after the outcome is dropped unanswered.
  if (*late || w->done || head.empty()) {
    w->open.erase(socket);
    error_code ignored;
    socket->close(ignored);
    co_return;
  }
  const ListenerAnswer answer = w->judge(request_target(utf8_lossy(head)));
  error_code ec;
  co_await asio::async_write(*socket, asio::buffer(answer.reply), asio::redirect_error(asio::use_awaitable, ec));
  error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
  w->open.erase(socket);
  // Comes after the write because the outcome makes wait() close every socket, which could cut off
  // the browser's page. A failed write doesn't lose the outcome.
  if (answer.outcome) w->finish(*answer.outcome);
}

Task<void> accept_calls(std::shared_ptr<Impl> w, tcp::acceptor* acceptor) {
  for (;;) {
    error_code ec;
    auto socket = co_await acceptor->async_accept(w->strand, asio::redirect_error(asio::use_awaitable, ec));
    if (w->done) co_return;
    if (ec) {
      // An abort means the acceptor was closed on purpose, so it isn't counted as a failure. With
      // two listeners, the first failure leaves one serving and the second ends the wait.
      if (ec == asio::error::operation_aborted) co_return;
      // A listener that keeps failing stops; the sign-in ends when none is left.
      if (--w->listening == 0) w->finish(std::unexpected(fmt::format("The sign-in listener stopped: {}", ec.message())));
      co_return;
    }
    asio::co_spawn(w->strand, serve_call(w, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
  }
}

// Each step runs only if those before it succeeded, and the acceptor joins the list last, so a
// failed one is closed as it goes out of scope. The port is read back from the socket because a
// request for port 0 gets a system-chosen one.
std::expected<uint16_t, std::string> listen_on(Impl& w, const tcp::endpoint& at) {
  auto acceptor = std::make_unique<tcp::acceptor>(w.strand);
  error_code ec;
  acceptor->open(at.protocol(), ec);
  if (!ec && at.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  const auto local = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  w.acceptors.push_back(std::move(acceptor));
  return local.port();
}

}  // namespace

SignInValues make_sign_in_values() {
  SignInValues v;
  v.verifier = url_safe_random(32);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's 43 encoded characters, not the 32 bytes behind them.
  SHA256(reinterpret_cast<const unsigned char*>(v.verifier.data()), v.verifier.size(), digest);
  v.challenge = base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  v.state = url_safe_random(16);
  return v;
}

std::string percent_encode(std::string_view text) { return platform::percent_encode(text); }

std::map<std::string, std::string, std::less<>> decode_form(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto& [key, value] : platform::form_pairs(query)) out[utf8_lossy(key)] = utf8_lossy(value);
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// "GET /cb?code=x HTTP/1.1" gives "/cb?code=x". Without a space the result is empty; without a
// second one it is the rest of the line.
std::string request_target(std::string_view text) {
  auto line = text.substr(0, text.find_first_of("\r\n"));
  auto first = line.find(' ');
  if (first == std::string_view::npos) return {};
  auto rest = line.substr(first + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

std::expected<std::shared_ptr<SignInListener>, std::string> SignInListener::open(uint16_t port, bool also_ipv6) {
  std::shared_ptr<SignInListener> listener(new SignInListener());
  listener->impl_ = std::make_shared<Impl>(asio::make_strand(io()));
  auto bound = listen_on(*listener->impl_, {asio::ip::address_v4::loopback(), port});
  if (!bound) return std::unexpected(bound.error());
  listener->port_ = *bound;
  // Uses the port IPv4 actually got, so both addresses share it even when 0 was asked for. A
  // failure here is ignored and the sign-in goes on over IPv4 alone.
  if (also_ipv6) (void)listen_on(*listener->impl_, {asio::ip::address_v6::loopback(), listener->port_});
  listener->impl_->listening = listener->impl_->acceptors.size();
  return listener;
}

SignInListener::~SignInListener() {
  // A listener dropped without close() still lets go of its port.
  asio::post(impl_->strand, [w = impl_] {
    if (!w->closed) w->close_all();
  });
}

Task<void> SignInListener::close() {
  auto closed = std::make_shared<asio::experimental::concurrent_channel<void(error_code)>>(io().get_executor(), 1);
  asio::post(impl_->strand, [w = impl_, closed] {
    // Set before closing so that a connection still being read is dropped instead of judged.
    w->done = true;
    w->close_all();
    closed->try_send(error_code{});
  });
  error_code ec;
  co_await closed->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

Task<std::expected<std::string, std::string>> SignInListener::wait(ListenerJudge judge, int64_t wait_ms, int64_t read_ms,
                                                                   std::string timeout_text) {
  auto w = impl_;
  asio::post(w->strand, [w, judge = std::move(judge), wait_ms, read_ms, timeout_text]() mutable {
    w->judge = std::move(judge);
    w->read_ms = read_ms;
    w->deadline.expires_after(std::chrono::milliseconds(wait_ms));
    // Cancelling the timer also calls this handler, with an error, so only a real expiry counts as
    // a timeout.
    w->deadline.async_wait([w, timeout_text](error_code ec) {
      if (!ec) w->finish(std::unexpected(timeout_text));
    });
    for (auto& a : w->acceptors) asio::co_spawn(w->strand, accept_calls(w, a.get()), asio::detached);
  });
  error_code ec;
  Outcome outcome = co_await w->result.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_await close();
  co_return outcome;
}

}  // namespace tovan
