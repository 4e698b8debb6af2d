/*
 * Carries one sign-in attempt from a fresh set of values to saved tokens, and clears those tokens
 * again on sign-out. The values tie the steps together: the state text goes out in the
 * authorization address and must come back in the callback, while the verifier is held back until
 * the code is exchanged. The listener has to be open before the browser is, and its judge turns
 * the callback into either a code or an error text. Success and failure both travel back as
 * expected values, and a model refresh follows either way.
 */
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

// The port comes from the timing table. The listener and the redirect address both read it here,
// so the browser is sent back to the port that is being listened on.
int listener_port() { return static_cast<int>(timing_ms("chatgpt_sign_in_port")); }

// Trades the code for tokens, saves them and returns the e-mail. The verifier matches the
// challenge sent earlier, which shows that the exchange comes from whoever started the sign-in.
Task<std::expected<std::string, std::string>> exchange_code(std::shared_ptr<AppState> state, std::string code,
                                                            std::string verifier) {
  HttpRequest request;
  request.method = "POST";
  request.url = chatgpt_token_url();
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = fmt::format("grant_type=authorization_code&code={}&redirect_uri={}&client_id={}&code_verifier={}",
                             percent_encode(code), percent_encode(chatgpt_redirect_uri()),
                             percent_encode(k_chatgpt_client_id), percent_encode(verifier));
  // The job owns its copy of the client settings and the moved request, so it needs nothing from
  // this coroutine's frame while the blocking call runs on the pool.
  auto job = [client = state->http_client, request = std::move(request)] { return request_chatgpt_token(client, request); };
  auto reply = co_await on_blocking_pool(std::move(job));
  if (!reply) co_return std::unexpected(reply.error());
  // A first sign-in has no earlier tokens to fall back on: a refresh or id token left out of the
  // reply ends up empty, and only a missing access token is an error.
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

  // Opened before the browser, so that a quick redirect finds something listening and a port
  // already in use is reported before any page appears.
  auto listener = SignInListener::open(static_cast<uint16_t>(port), true);
  if (!listener)
    co_return std::unexpected(
        fmt::format("Port {} is in use (is Codex signing in right now?): {}", port, listener.error()));
  auto open = [authorize] { return platform::open_in_browser(authorize); };
  auto opened = co_await on_blocking_pool(std::move(open));
  if (!opened) {
    // No callback can come without a browser page, so the port is given up at once and the next
    // attempt can open it.
    co_await (*listener)->close();
    co_return std::unexpected(fmt::format("Couldn't open the browser: {}", opened.error()));
  }
  app_log(*state, "info", "Opened the ChatGPT sign-in page in your browser");

  // The judge keeps its own copy of the state text. A request for another path, such as
  // /favicon.ico, gets a 404 page and carries no result, so it is not taken for the callback.
  ListenerJudge judge = [expected_state = values.state](std::string_view target) -> ListenerAnswer {
    if (!target.starts_with("/auth/callback")) return {sign_in_reply_page(404, "Not found"), std::nullopt};
    const auto q = target.find('?');
    // For "/auth/callback?code=a&state=b" the part decoded is "code=a&state=b"; without a question
    // mark an empty query is judged, which ends in the state mismatch.
    const auto judged = judge_callback(decode_form(q == std::string_view::npos ? std::string_view() : target.substr(q + 1)),
                                       expected_state);
    return {sign_in_reply_page(judged.status, judged.page_message), judged.code};
  };
  auto outcome = co_await (*listener)->wait(std::move(judge), timing_ms("chatgpt_sign_in_wait"),
                                            timing_ms("chatgpt_sign_in_read"), "Sign-in timed out. Try again.");
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return co_await exchange_code(state, std::move(*outcome), values.verifier);
}

}  // namespace

// Used for both the authorization address and the code exchange, because OAuth requires the two to
// carry the same redirect address.
std::string chatgpt_redirect_uri() { return fmt::format("http://localhost:{}/auth/callback", listener_port()); }

// Only the challenge goes into the address, not the verifier, since the address passes through the
// browser. The scope offline_access is what asks for a refresh token, which later renewals depend
// on.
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
    // The separator goes in front of each pair but the first, so the query neither starts nor ends
    // with "&".
    if (!query.empty()) query.push_back('&');
    query += percent_encode(key) + "=" + percent_encode(value);
  }
  return service_url("openai_auth") + "/oauth/authorize?" + query;
}

// The message can hold text taken from the callback's query, so it is escaped before it goes into
// the page. Content-Length counts bytes, not characters: the star alone adds three in UTF-8.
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

// Checks in a fixed order: a reported error, then the state, then the code. A code is therefore
// accepted only once the state has matched, and status 200 goes only with a code.
CallbackJudgement judge_callback(const std::map<std::string, std::string, std::less<>>& query,
                                 std::string_view expected_state) {
  if (auto error = query.find("error"); error != query.end()) {
    auto description = query.find("error_description");
    // The readable description is preferred over the short error value; the same text reaches the
    // page and the caller.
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
  // Runs after failures as well as successes, and after the new tokens are saved, so the refresh
  // works from the current sign-in.
  start_model_refresh(state);
  co_return result;
}

// The refresh starts even when saving failed, and the failure is returned after it; the log line
// appears only for a saved sign-out.
std::expected<void, std::string> chatgpt_sign_out(std::shared_ptr<AppState> state) {
  auto stored = change_settings(*state, [](Settings& s) { s.chatgpt.reset(); });
  if (stored) app_log(*state, "info", "Signed out of ChatGPT");
  start_model_refresh(std::move(state));
  if (!stored) return std::unexpected(unsaved_change_text(stored.error()));
  return {};
}

}  // namespace tovan
