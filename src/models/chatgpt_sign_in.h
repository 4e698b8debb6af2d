#pragma once
// Signing in to ChatGPT from the window: the authorization page in the user's
// browser, the answer on a loopback listener, and the code exchanged for
// tokens (OAuth 2.0 authorization code with PKCE, S256).
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/sign_in_listener.h"
#include "core/state.h"

namespace tovan {

// "http://localhost:{port}/auth/callback" with the listener's port.
std::string chatgpt_redirect_uri();
// "{sign-in service}/oauth/authorize?{query}".
std::string chatgpt_authorize_url(const SignInValues& values);

// One whole HTTP/1.1 answer of the listener: the page with the message
// (HTML-escaped) as its heading.
std::string sign_in_reply_page(int status, std::string_view message);

// How the listener judged a callback: the page it answers, and the code or
// the error that ends the sign-in.
struct CallbackJudgement {
  int status = 400;
  std::string page_message;
  std::expected<std::string, std::string> code;
};
CallbackJudgement judge_callback(const std::map<std::string, std::string, std::less<>>& query,
                                 std::string_view expected_state);

// The window's command: signs in and returns the account's e-mail (empty when
// the id token has none). After every attempt that got as far as the listener
// a model refresh starts in the background.
boost::asio::awaitable<std::expected<std::string, std::string>> chatgpt_sign_in(std::shared_ptr<AppState> state);

// The window's sign-out: drops the saved sign-in, saves, announces, logs and
// starts a model refresh in the background. A sign-out that could not be
// saved comes back as a failure (the next start would still be signed in).
std::expected<void, std::string> chatgpt_sign_out(std::shared_ptr<AppState> state);

}  // namespace tovan
