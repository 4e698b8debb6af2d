/*
 * Keeps the saved ChatGPT tokens usable and builds the requests that carry them. A caller asks for
 * tokens; if they are close to expiry it queues on one process-wide lock, reads the settings
 * again, renews on the blocking pool and writes the result back under the settings mutex. Sign-in
 * and renewal share the same sending and reply-reading steps, and differ only in whether earlier
 * tokens can fill gaps. Account, e-mail and expiry are read from the payloads of the tokens
 * themselves.
 */
#include "models/chatgpt_tokens.h"

#include <fmt/format.h>

#include "core/fast_json.h"
#include "core/async.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/codes.h"
#include "core/services.h"
#include "core/text.h"
#include "platform/system.h"

namespace tovan {

using nlohmann::json;

namespace {

// The sign-in service's claim that carries the ChatGPT account.
constexpr std::string_view k_auth_claim = "https://api.openai.com/auth";

// One renewal at a time: two renewals with one refresh token can end the sign-in.
FifoLock& renewal_lock() {
  // A function-local static gives the whole process one lock, created on first use.
  static FifoLock lock;
  return lock;
}

// Gives nothing for a non-object, a missing key or a value that is not text. The type check
// matters because get would throw on a number or null.
std::optional<std::string> claim_text(const json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts 3600 but not "3600" or 3600.0, so an odd reply falls through to the caller's next source
// instead of throwing.
std::optional<int64_t> whole_number_at(const json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

// Blocking, so it runs on the pool with its own copies. The stored tokens go along as the previous
// ones: a reply without a new refresh token keeps the old one, and the next renewal still has
// something to send.
std::expected<Tokens, std::string> renew(HttpClientConfig client, Tokens stored) {
  HttpRequest request;
  request.method = "POST";
  request.url = chatgpt_token_url();
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json{{"client_id", k_chatgpt_client_id},
                      {"grant_type", "refresh_token"},
                      {"refresh_token", stored.refresh},
                      {"scope", "openid profile email"}}
                     .dump();
  auto reply = request_chatgpt_token(client, request);
  if (!reply) return std::unexpected(fmt::format("ChatGPT sign-in expired ({}). Sign in again in Tovan Desktop.", reply.error()));
  return tokens_from_reply(*reply, stored);
}

}  // namespace

std::string chatgpt_token_url() { return service_url("openai_auth") + "/oauth/token"; }

// With the margin of 300,000, tokens expiring at 1,000,000 are due from 700,000 on but not at
// 699,999. Tokens already past expiry give a negative difference and are due too.
bool chatgpt_tokens_due(int64_t expires_at, int64_t now) { return expires_at - now <= k_chatgpt_renew_margin_ms; }

Task<std::expected<Tokens, std::string>> chatgpt_access_token(std::shared_ptr<AppState> state) {
  auto saved = settings_snapshot(*state).chatgpt;
  if (!saved) co_return std::unexpected(std::string("Not signed in to ChatGPT. Open Tovan Desktop and sign in."));
  if (!chatgpt_tokens_due(saved->expires_at, now_ms())) co_return *saved;

  // Held until this coroutine returns, which covers the write to the settings, so the next caller
  // in line reads the renewed tokens and leaves without a request of its own.
  auto turn = co_await renewal_lock().lock();
  // Another caller may have renewed (or the user signed out) while this one waited.
  saved = settings_snapshot(*state).chatgpt;
  if (!saved) co_return std::unexpected(std::string("Not signed in to ChatGPT. Open Tovan Desktop and sign in."));
  if (!chatgpt_tokens_due(saved->expires_at, now_ms())) co_return *saved;

  auto job = [client = state->http_client, stored = *saved] { return renew(client, stored); };
  auto renewed = co_await on_blocking_pool(std::move(job));
  // A failed renewal leaves the saved tokens as they were; the next caller tries again.
  if (!renewed) co_return std::unexpected(renewed.error());

  // Only over the sign-in that was renewed: a sign-out or a new sign-in made
  // meanwhile is not undone.
  const std::string used_refresh = saved->refresh;
  bool stored = false;
  {
    std::lock_guard lock(state->settings_mutex);
    // The refresh token identifies the sign-in. If "A" was renewed but the settings now hold "B",
    // or nothing, they stay untouched.
    if (state->settings.chatgpt && state->settings.chatgpt->refresh == used_refresh) {
      state->settings.chatgpt = *renewed;
      stored = true;
    }
  }
  // Saving and announcing wait until the block above has released settings_mutex, and are skipped
  // when nothing was replaced.
  if (stored) {
    persist_settings(*state);
    emit_state_changed(*state);
  }
  // The caller gets the renewed tokens even when they were not stored, so its own request can
  // still go ahead.
  co_return *renewed;
}

// Takes the part between the first two dots: "aaa.bbb.ccc" gives "bbb", and "aaa.bbb" does as
// well, since a missing second dot leaves the rest whole. Text without a dot, with bad Base64 or
// with bad JSON gives nothing.
std::optional<json> jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto part = token.substr(first + 1);
  part = part.substr(0, part.find('.'));
  while (!part.empty() && part.back() == '=') part.remove_suffix(1);
  auto bytes = base64url_decode(part);
  if (!bytes) return std::nullopt;
  auto j = parse_other_json(*bytes);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The account id sits one level down, inside the object stored under the auth claim, so both
// levels must be present.
std::optional<std::string> account_id_claim(std::string_view token) {
  auto payload = jwt_payload(token);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto claim = payload->find(k_auth_claim);
  if (claim == payload->end()) return std::nullopt;
  return claim_text(*claim, "chatgpt_account_id");
}

std::string chatgpt_email(std::string_view id_token) {
  auto payload = jwt_payload(id_token);
  if (!payload) return {};
  return claim_text(*payload, "email").value_or("");
}

// Nothing means no usable file or id token; an empty text means there is an id token but no e-mail
// could be read from it.
std::optional<std::string> codex_account_email() {
  auto home = platform::profile_dir();
  if (!home) return std::nullopt;
  auto text = platform::read_small_file(*home / ".codex" / "auth.json");
  if (!text) return std::nullopt;
  auto j = parse_other_json(*text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto tokens = j.find("tokens");
  if (tokens == j.end()) return std::nullopt;
  auto id_token = claim_text(*tokens, "id_token");
  if (!id_token) return std::nullopt;
  return chatgpt_email(*id_token);
}

// Fails in three stages: no answer, a status that is not a success, or a body that is not JSON.
// The quoted body is clipped to keep the message short.
std::expected<json, std::string> request_chatgpt_token(const HttpClientConfig& client, const HttpRequest& request) {
  auto answer = http_send(client, request);
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->ok())
    return std::unexpected(fmt::format("token request failed ({}): {}", answer->status, squash_and_clip(answer->body, 200)));
  return read_other_json(answer->body);
}

// An empty text counts as missing, so a reply with an empty refresh token does not wipe out the
// previous one.
std::string token_field(const json& reply, std::string_view key, const std::optional<std::string>& previous) {
  if (auto text = claim_text(reply, key); text && !text->empty()) return *text;
  return previous.value_or("");
}

// Only the access token is required from the reply itself; the other fields have fallbacks.
std::expected<Tokens, std::string> tokens_from_reply(const json& reply, const std::optional<Tokens>& previous) {
  auto access = claim_text(reply, "access_token");
  if (!access) return std::unexpected(std::string("No access token came back"));
  Tokens t;
  t.access = *access;
  t.refresh = token_field(reply, "refresh_token", previous ? std::optional(previous->refresh) : std::nullopt);
  t.id_token = token_field(reply, "id_token", previous ? std::optional(previous->id_token) : std::nullopt);
  // The id token is asked first, then the access token, then the earlier sign-in. If none of them
  // names an account, account_id keeps its initial value.
  if (auto id = account_id_claim(t.id_token))
    t.account_id = *id;
  else if (auto from_access = account_id_claim(t.access))
    t.account_id = *from_access;
  else if (previous)
    t.account_id = previous->account_id;
  // Expiry is kept in milliseconds, while both sources give seconds: an exp of 1,700,000,000
  // becomes 1,700,000,000,000. An unreadable access token turns into JSON null, which yields no
  // number, so expires_in counted from now is tried, then one hour. With the five-minute margin,
  // that last guess comes due after 55 minutes.
  if (auto exp = whole_number_at(jwt_payload(t.access).value_or(json()), "exp"))
    t.expires_at = *exp * 1000;
  else if (auto in = whole_number_at(reply, "expires_in"))
    t.expires_at = now_ms() + *in * 1000;
  else
    t.expires_at = now_ms() + 3'600'000;
  return t;
}

// Twelve bytes split evenly into groups of three, each giving four characters, so the text needs
// no padding.
std::string chatgpt_session_id() {
  const auto random = random_bytes(12);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
}

// Expects tokens that are still valid, as chatgpt_access_token returns them, because nothing here
// checks the expiry. The body is moved in unchanged, and the Accept header asks for the answer as
// an event stream.
HttpRequest chatgpt_responses_request(const Tokens& tokens, const std::string& session_id, std::string body) {
  HttpRequest request;
  request.method = "POST";
  // The table's address ends in "/backend-api".
  request.url = service_url("chatgpt") + "/codex/responses";
  request.body = std::move(body);
  request.headers = {
      {"Authorization", "Bearer " + tokens.access},
      {"chatgpt-account-id", tokens.account_id},
      {"OpenAI-Beta", "responses=experimental"},
      {"originator", "codex_cli_rs"},
      {"session_id", session_id},
      {"Accept", "text/event-stream"},
      {"Content-Type", "application/json"},
  };
  return request;
}

}  // namespace tovan
