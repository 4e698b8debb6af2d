#include "models/chatgpt_sign_in.h"

#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/async.h"
#include "core/base64.h"
#include "core/codes.h"
#include "core/services.h"
#include "core/utf8.h"
#include "models/chatgpt_tokens.h"
#include "models/models.h"
#include "platform/opener.h"
#include "platform/url_text.h"

namespace tovan {

namespace {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

std::string url_safe_random(size_t n) {
  const auto bytes = random_bytes(n);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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

int listener_port() { return static_cast<int>(timing_ms("chatgpt_sign_in_port")); }

// What ends the wait: the code, or the error that ends the sign-in.
struct WaitOutcome {
  bool ok = false;
  std::string text;
};

// The listeners and the connections of one sign-in; touched only on its strand.
struct Waiting {
  explicit Waiting(Strand s) : strand(std::move(s)), deadline(strand), result(io().get_executor(), 1) {}
  Strand strand;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::set<std::shared_ptr<tcp::socket>> open;
  asio::steady_timer deadline;
  std::string expected_state;
  size_t listening = 0;
  std::string accept_error;
  bool done = false;
  asio::experimental::concurrent_channel<void(error_code, WaitOutcome)> result;

  void finish(WaitOutcome outcome) {
    if (done) return;
    done = true;
    result.try_send(error_code{}, std::move(outcome));
  }
  void close_all() {
    error_code ec;
    for (auto& a : acceptors) a->close(ec);
    for (auto& s : open) s->close(ec);
    open.clear();
    deadline.cancel();
  }
};

// The target of the request's first line ("GET /auth/callback?... HTTP/1.1").
std::string request_target(std::string_view text) {
  auto line = text.substr(0, text.find_first_of("\r\n"));
  auto first = line.find(' ');
  if (first == std::string_view::npos) return {};
  auto rest = line.substr(first + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

// Each connection on its own, with a short read deadline, so an idle one a
// browser opened early cannot hold up the real callback.
Task<void> serve_call(std::shared_ptr<Waiting> w, std::shared_ptr<tcp::socket> socket) {
  w->open.insert(socket);
  asio::steady_timer read_limit(w->strand, std::chrono::milliseconds(timing_ms("chatgpt_sign_in_read")));
  read_limit.async_wait([socket](error_code ec) {
    if (ec) return;
    error_code ignored;
    socket->close(ignored);
  });
  std::string buffer(8192, '\0');
  error_code ec;
  const size_t n = co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  read_limit.cancel();
  if (ec || w->done) {
    w->open.erase(socket);
    error_code ignored;
    socket->close(ignored);
    co_return;
  }
  const std::string text = utf8_lossy(std::string_view(buffer).substr(0, n));
  const std::string target = request_target(text);
  std::string page;
  std::optional<WaitOutcome> outcome;
  if (!target.starts_with("/auth/callback")) {
    page = sign_in_reply_page(404, "Not found");
  } else {
    const auto q = target.find('?');
    const auto judged =
        judge_callback(decode_form(q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1)),
                       w->expected_state);
    page = sign_in_reply_page(judged.status, judged.page_message);
    outcome = judged.code ? WaitOutcome{true, *judged.code} : WaitOutcome{false, judged.code.error()};
  }
  co_await asio::async_write(*socket, asio::buffer(page), asio::redirect_error(asio::use_awaitable, ec));
  error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
  w->open.erase(socket);
  if (outcome) w->finish(std::move(*outcome));
}

Task<void> accept_calls(std::shared_ptr<Waiting> w, tcp::acceptor* acceptor) {
  for (;;) {
    error_code ec;
    auto socket = co_await acceptor->async_accept(w->strand, asio::redirect_error(asio::use_awaitable, ec));
    if (w->done) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // A listener that keeps failing stops; the sign-in ends when none is left.
      w->accept_error = ec.message();
      if (--w->listening == 0)
        w->finish({false, fmt::format("The sign-in listener stopped: {}", w->accept_error)});
      co_return;
    }
    asio::co_spawn(w->strand, serve_call(w, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
  }
}

std::expected<void, std::string> listen_on(Waiting& w, const tcp::endpoint& at) {
  auto acceptor = std::make_unique<tcp::acceptor>(w.strand);
  error_code ec;
  acceptor->open(at.protocol(), ec);
  if (!ec && at.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  w.acceptors.push_back(std::move(acceptor));
  return {};
}

// Closes the listeners and connections and waits until that is done, so the
// port is free when the sign-in ends.
Task<void> close_listeners(std::shared_ptr<Waiting> w) {
  auto closed = std::make_shared<asio::experimental::concurrent_channel<void(error_code)>>(io().get_executor(), 1);
  asio::post(w->strand, [w, closed] {
    w->close_all();
    closed->try_send(error_code{});
  });
  error_code ec;
  co_await closed->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

Task<std::expected<std::string, std::string>> exchange_code(std::shared_ptr<AppState> state, std::string code,
                                                            std::string verifier) {
  HttpRequest request;
  request.method = "POST";
  request.url = chatgpt_token_url();
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = fmt::format("grant_type=authorization_code&code={}&redirect_uri={}&client_id={}&code_verifier={}",
                             percent_encode(code), percent_encode(chatgpt_redirect_uri()),
                             percent_encode(k_chatgpt_client_id), percent_encode(verifier));
  auto job = [client = state->http_client, request = std::move(request)] { return request_chatgpt_token(client, request); };
  auto reply = co_await on_blocking_pool(std::move(job));
  if (!reply) co_return std::unexpected(reply.error());
  auto tokens = tokens_from_reply(*reply, std::nullopt);
  if (!tokens) co_return std::unexpected(tokens.error());
  const Tokens saved = *tokens;
  // A sign-in the next start would forget is not reported as done.
  if (auto stored = change_settings(*state, [&saved](Settings& s) { s.chatgpt = saved; }); !stored)
    co_return std::unexpected(unsaved_change_text(stored.error()));
  const std::string email = chatgpt_email(saved.id_token);
  app_log(*state, "info", fmt::format("Signed in to ChatGPT as {}", email.empty() ? std::string("ChatGPT user") : email));
  co_return email;
}

Task<std::expected<std::string, std::string>> wait_and_sign_in(std::shared_ptr<AppState> state) {
  const SignInValues values = make_sign_in_values();
  const std::string authorize = chatgpt_authorize_url(values);
  const int port = listener_port();

  auto w = std::make_shared<Waiting>(asio::make_strand(io()));
  w->expected_state = values.state;
  if (auto bound = listen_on(*w, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}); !bound)
    co_return std::unexpected(
        fmt::format("Port {} is in use (is Codex signing in right now?): {}", port, bound.error()));
  (void)listen_on(*w, {asio::ip::address_v6::loopback(), static_cast<unsigned short>(port)});
  w->listening = w->acceptors.size();

  auto open = [authorize] { return platform::open_in_browser(authorize); };
  auto opened = co_await on_blocking_pool(std::move(open));
  if (!opened) {
    co_await close_listeners(w);
    co_return std::unexpected(fmt::format("Couldn't open the browser: {}", opened.error()));
  }
  app_log(*state, "info", "Opened the ChatGPT sign-in page in your browser");

  // One deadline for the whole wait.
  asio::post(w->strand, [w] {
    w->deadline.expires_after(std::chrono::milliseconds(timing_ms("chatgpt_sign_in_wait")));
    w->deadline.async_wait([w](error_code ec) {
      if (!ec) w->finish({false, "Sign-in timed out. Try again."});
    });
    for (auto& a : w->acceptors) asio::co_spawn(w->strand, accept_calls(w, a.get()), asio::detached);
  });

  error_code ec;
  WaitOutcome outcome = co_await w->result.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_await close_listeners(w);
  if (!outcome.ok) co_return std::unexpected(outcome.text);
  co_return co_await exchange_code(state, std::move(outcome.text), values.verifier);
}

}  // namespace

SignInValues make_sign_in_values() {
  SignInValues v;
  v.verifier = url_safe_random(32);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(v.verifier.data()), v.verifier.size(), digest);
  v.challenge = base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  v.state = url_safe_random(16);
  return v;
}

std::string chatgpt_redirect_uri() { return fmt::format("http://localhost:{}/auth/callback", listener_port()); }

std::string chatgpt_authorize_url(const SignInValues& values) {
  const std::pair<std::string_view, std::string> pairs[] = {
      {"response_type", "code"},
      {"client_id", std::string(k_chatgpt_client_id)},
      {"redirect_uri", chatgpt_redirect_uri()},
      {"scope", "openid profile email offline_access"},
      {"code_challenge", values.challenge},
      {"code_challenge_method", "S256"},
      {"id_token_add_organizations", "true"},
      {"codex_cli_simplified_flow", "true"},
      {"state", values.state},
      {"originator", "codex_cli_rs"},
  };
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query.push_back('&');
    query += percent_encode(key) + "=" + percent_encode(value);
  }
  return service_url("openai_auth") + "/oauth/authorize?" + query;
}

std::string percent_encode(std::string_view text) { return platform::percent_encode(text); }

std::map<std::string, std::string, std::less<>> decode_form(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto& [key, value] : platform::form_pairs(query)) out[utf8_lossy(key)] = utf8_lossy(value);
  return out;
}

std::string sign_in_reply_page(int status, std::string_view message) {
  const std::string body = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tovan Desktop</title>"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"></head>"
      "<body style=\"margin:0;background:#16181D;color:#eee;font-family:system-ui,-apple-system,'Segoe UI',sans-serif;"
      "font-size:20px;text-align:center;padding:64px 24px\">"
      "<div style=\"font-size:48px\">\u2726</div><h2>{}</h2></body></html>",
      html_escape(message));
  return fmt::format(
      "HTTP/1.1 {} OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

CallbackJudgement judge_callback(const std::map<std::string, std::string, std::less<>>& query,
                                 std::string_view expected_state) {
  if (auto error = query.find("error"); error != query.end()) {
    auto description = query.find("error_description");
    const std::string text = "Sign-in failed: " + (description != query.end() ? description->second : error->second);
    return {400, text, std::unexpected(text)};
  }
  auto state = query.find("state");
  if (state == query.end() || state->second != expected_state)
    return {400, "Sign-in state mismatch. Try again from Tovan Desktop.",
            std::unexpected(std::string("Sign-in state mismatch"))};
  if (auto code = query.find("code"); code != query.end())
    return {200, "Signed in. You can close this tab and go back to Tovan Desktop.", code->second};
  return {400, "No code came back. Try again.", std::unexpected(std::string("No code returned"))};
}

Task<std::expected<std::string, std::string>> chatgpt_sign_in(std::shared_ptr<AppState> state) {
  auto result = co_await wait_and_sign_in(state);
  if (!result) app_log(*state, "err", result.error());
  start_model_refresh(state);
  co_return result;
}

std::expected<void, std::string> chatgpt_sign_out(std::shared_ptr<AppState> state) {
  auto stored = change_settings(*state, [](Settings& s) { s.chatgpt.reset(); });
  if (stored) app_log(*state, "info", "Signed out of ChatGPT");
  start_model_refresh(std::move(state));
  if (!stored) return std::unexpected(unsaved_change_text(stored.error()));
  return {};
}

}  // namespace tovan
