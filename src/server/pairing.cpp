/*
 * Trades an access code and a current two-step code for a device token. pair_phone checks the
 * access code, then that two-step verification is on, then the lockout, then the code; only after
 * that is a device saved and its token returned. Wrong codes and the last accepted step sit in one
 * record shared by all callers, whose mutex is released before anything is awaited.
 */
#include "server/pairing.h"
#include "core/json_fields.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "core/clock.h"
#include "core/codes.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/totp.h"
#include "server/guard.h"

namespace tovan {

namespace {

constexpr std::string_view k_off_text = "Two-step verification is off in Tovan Desktop, so there's nothing to verify.";
constexpr std::string_view k_too_many_text = "Too many wrong codes. Wait 10 minutes and try again.";
constexpr std::string_view k_wrong_code_text =
    "Wrong code. Use the current 6-digit code for Tovan Desktop in your authenticator app.";

// Wrong codes from all callers together, and the last time step accepted, so
// that an accepted code is never accepted again.
struct PairLockout {
  std::mutex mutex;
  uint32_t wrong = 0;
  int64_t since = 0;
  std::string secret_hash;  // of the secret the step belongs to
  int64_t last_step = std::numeric_limits<int64_t>::min();
};

// Allocated once and never freed, so no destructor runs at exit while a request may still use the
// mutex.
PairLockout& lockout() {
  static auto* l = new PairLockout();
  return *l;
}

Response refusal_2fa(std::string_view message) {
  Response res;
  res.status = 403;
  res.headers.push_back({"content-type", "application/json"});
  res.body = error_body(message, "tovan_2fa");
  return res;
}

}  // namespace

Task<Response> pair_phone(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  if (!access_code_matches(*state, *req)) {
    co_return refusal_response(*state, *req, 401, k_wrong_access_code_text);
  }
  note_access_passed(*req);
  const auto code = string_or_empty(req->json, "code");
  const auto given_name = string_or_empty(req->json, "name");

  bool required = false;
  std::string secret;
  {
    // Both values are copied under one lock, so they come from the same state of the settings.
    std::lock_guard lock(state->settings_mutex);
    required = state->settings.require_2fa;
    secret = state->settings.totp_secret;
  }
  if (!required || secret.empty()) co_return refusal_2fa(k_off_text);

  auto& record = lockout();
  const int64_t window = timing_ms("pair_lockout_window");
  const int64_t now = now_ms();
  {
    std::lock_guard lock(record.mutex);
    // The window runs from the first wrong code, not the last. With the limit at 5, the fifth
    // wrong code is still answered as wrong; the next try is refused here, even with a right code,
    // until the window has passed.
    if (record.wrong >= k_pair_wrong_limit && now - record.since < window) co_return refusal_2fa(k_too_many_text);
  }

  const auto step = check_totp_code_step(secret, code);
  if (!step) {
    uint32_t count = 0;
    {
      std::lock_guard lock(record.mutex);
      if (now - record.since > window) {
        record.since = now;
        record.wrong = 1;
      } else {
        ++record.wrong;
      }
      count = record.wrong;
    }
    app_log(*state, "err", fmt::format("A phone entered a wrong verification code ({} of {})", count, k_pair_wrong_limit));
    co_return refusal_2fa(k_wrong_code_text);
  }

  // Steps are compared only under the same secret: after step 100 is accepted, 99 and 100 are
  // refused and 101 passes, while a changed secret starts afresh.
  const auto secret_hash = sha256_hex(secret);
  {
    std::lock_guard lock(record.mutex);
    // A code already used (seen by someone looking on, or sent twice) is
    // refused like a wrong one, without counting against the phone.
    if (record.secret_hash == secret_hash && *step <= record.last_step) co_return refusal_2fa(k_wrong_code_text);
    record.wrong = 0;
    record.since = 0;
    record.secret_hash = secret_hash;
    record.last_step = *step;
  }

  const auto token = random_code(32);
  std::string name(first_chars(trim_white_view(given_name), 40));
  if (name.empty()) name = "Phone";
  Device phone;
  phone.id = random_code(8);
  phone.name = name;
  // Only the hash goes into the settings; the token itself leaves in the reply.
  phone.token_hash = sha256_hex(token);
  phone.added = now_ms();
  phone.last_used = now_ms();
  app_log(*state, "info", fmt::format("Verified a new phone: {}", name));
  // Holds its own copies, as it runs on the blocking pool. The step is already used up here, so
  // after a failed save the phone needs a later code.
  auto save = [state, phone] { return change_settings(*state, [&](Settings& s) { s.devices.push_back(phone); }); };
  const auto saved = co_await on_blocking_pool(std::move(save));
  // A token this PC would forget at its next start is not handed out.
  if (!saved) co_return error_response(*state, 500, saved.error());

  Json reply = Json::object();
  reply["token"] = token;
  co_return json_response(200, reply);
}

void reset_pair_lockout_for_tests() {
  auto& record = lockout();
  std::lock_guard lock(record.mutex);
  record.wrong = 0;
  record.since = 0;
  record.secret_hash.clear();
  record.last_step = std::numeric_limits<int64_t>::min();
}

}  // namespace tovan
