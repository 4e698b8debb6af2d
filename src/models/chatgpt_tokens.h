#pragma once
// The user's ChatGPT sign-in: a valid access token for requests to the
// ChatGPT back end, renewed when it is about to run out; the token requests
// that the sign-in and the renewal share; and who is signed in.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "core/http_client.h"
#include "core/records.h"
#include "core/state.h"

namespace tovan {

// The sign-in service's public client identifier (not a secret).
inline constexpr std::string_view k_chatgpt_client_id = "app_EMoamEEZ73f0CkXaXp7hrann";
// Tokens that expire within this many milliseconds are renewed first.
inline constexpr int64_t k_chatgpt_renew_margin_ms = 300'000;

// "{sign-in service}/oauth/token".
std::string chatgpt_token_url();

// The saved tokens, renewed first when they expire within five minutes; an
// error text when the user is not signed in or renewal failed. Callers use
// `access` and `account_id`. Renewals are single-flight: callers that find
// the tokens near expiry together wait for one renewal.
boost::asio::awaitable<std::expected<Tokens, std::string>> chatgpt_access_token(std::shared_ptr<AppState> state);

// True when tokens expiring at expires_at must be renewed at now.
bool chatgpt_tokens_due(int64_t expires_at, int64_t now);

// The `email` claim of the id token, or empty.
std::string chatgpt_email(std::string_view id_token);
// The e-mail of the account Codex is signed in with ($USERPROFILE or
// $HOME/.codex/auth.json); nothing when there is no readable sign-in file.
// Blocking.
std::optional<std::string> codex_account_email();

// Sends a token request (blocking) and reads the JSON answer; the error is
// the client's text, "token request failed ({status}): {body}" or the JSON
// reader's text. Never holds a token.
std::expected<nlohmann::json, std::string> request_chatgpt_token(const HttpClientConfig& client,
                                                                 const HttpRequest& request);
// The tokens of a token reply; `previous` fills what the reply leaves out.
std::expected<Tokens, std::string> tokens_from_reply(const nlohmann::json& reply, const std::optional<Tokens>& previous);
// The key's value when it is a non-empty text, else previous, else empty.
std::string token_field(const nlohmann::json& reply, std::string_view key, const std::optional<std::string>& previous);
// The JSON payload of a JSON Web Token (its signature unchecked).
std::optional<nlohmann::json> jwt_payload(std::string_view token);
// `chatgpt_account_id` of the token's auth claim.
std::optional<std::string> account_id_claim(std::string_view token);

// A fresh session id: 12 random bytes in URL-safe Base64 (16 characters).
std::string chatgpt_session_id();

// The streamed POST to the back end's Responses endpoint on the user's
// sign-in, with the session id as its cache key.
HttpRequest chatgpt_responses_request(const Tokens& tokens, const std::string& session_id, std::string body);

}  // namespace tovan
