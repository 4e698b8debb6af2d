/*
 * Decides whether a request may go on, and builds the JSON errors for those that may not.
 * guard_request is the full path: it compares the access code, loads the known devices if needed,
 * runs the device and two-step checks, and only then fires the request's "passed" callbacks. An
 * empty optional means the request passes; a Response is the refusal to send. The access code, the
 * two-step switch and the verified phones live in the shared settings and are read or changed
 * under settings_mutex. The remaining functions tell local callers apart by loopback, headers and
 * operating system user.
 */
#include "server/guard.h"
#include "core/json_fields.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "core/clock.h"
#include "core/codes.h"
#include "core/devices.h"
#include "core/local_call.h"
#include "core/services.h"
#include "core/text.h"
#include "core/text_utils.h"

namespace tovan {

namespace {

bool same_bytes(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time doesn't depend on where the bytes differ, which matters for codes and
  // secrets.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string error_body(std::string_view message, std::string_view type) {
  OrderedJson inner = OrderedJson::object();
  inner["message"] = message;
  inner["type"] = type;
  OrderedJson outer = OrderedJson::object();
  outer["error"] = std::move(inner);
  return compact_json(outer);
}

namespace {
Response error_reply(int status, std::string_view message) {
  Response res;
  // A status outside 100 to 999 can't be sent as a three-digit code, so 0, for instance, becomes
  // 502.
  res.status = status >= 100 && status <= 999 ? status : 502;
  res.headers.push_back({"content-type", "application/json"});
  res.body = error_body(message);
  return res;
}
}  // namespace

Response error_response(AppState& state, int status, std::string_view message) {
  app_log(state, "err", message);
  return error_reply(status, message);
}

Response refusal_response(AppState& state, const Request& req, int status, std::string_view message) {
  // The caller's address goes only into the log; the reply carries the bare message.
  app_log(state, "err", message, fmt::format("{} (from {})", message, req.peer_ip.empty() ? "?" : req.peer_ip));
  auto res = error_reply(status, message);
  res.access_refusal = status == 401;
  return res;
}

BearerCredential split_bearer(const Request& req) {
  // A missing header is treated as an empty one and gives an empty code and token.
  std::string_view value = trim_white_view(req.text_header("authorization").value_or(""));
  while (value.starts_with("Bearer")) value.remove_prefix(6);
  value = trim_white_view(value);
  // Splits at the first dot: "Bearer k7.t9.x" gives code "k7" and token "t9.x". Without a dot the
  // whole value is the code and the token stays empty.
  BearerCredential out;
  const auto dot = value.find('.');
  out.code = std::string(value.substr(0, dot));
  if (dot != std::string_view::npos) out.token = std::string(value.substr(dot + 1));
  return out;
}

bool access_code_matches(AppState& state, const Request& req) {
  const auto given = split_bearer(req).code;
  std::lock_guard lock(state.settings_mutex);
  const auto& code = state.settings.access_code;
  // An access code that is not set matches nothing; without this test a request with no code would
  // equal it.
  return !code.empty() && same_bytes(code, given);
}

DeviceHeaders read_device_headers(const Request& req) {
  return {squash_and_clip(req.text_header(k_device_header).value_or(""), 64),
          squash_and_clip(req.text_header(k_device_name_header).value_or(""), 48)};
}

// Browsers add these headers themselves, so any one of them marks the call as coming from a web
// page.
bool is_web_page_request(const Request& req) {
  return req.has_header("origin") || req.has_header("sec-fetch-site") || req.has_header("sec-fetch-mode");
}

// When the user behind the connection can't be found out, the answer is no.
bool is_this_users_caller(const Request& req) {
  const auto user = req.peer_user();
  return user && *user == platform::this_user();
}

// The kernel is asked last, once the cheap checks have passed.
bool is_loopback_program(const Request& req) {
  return req.peer_loopback && !req.has_header(k_bridge_client_header) && !is_web_page_request(req) &&
         is_this_users_caller(req);
}

// Differs from is_loopback_program in one point: a sec-fetch-mode header on its own doesn't rule
// the caller out.
bool is_agent_program(const Request& req) {
  return req.peer_loopback && !req.has_header(k_bridge_client_header) && !req.has_header("origin") &&
         !req.has_header("sec-fetch-site") && is_this_users_caller(req);
}

// The bridge client header marks a call passed on for someone else, so it doesn't count as this
// program's own even with the right secret.
bool is_own_program_call(const Request& req) {
  if (!req.peer_loopback || req.has_header(k_bridge_client_header)) return false;
  const auto given = req.header(k_local_call_header);
  return given && same_bytes(*given, local_call_secret());
}

// The counterpart of is_own_program_call: the secret shows that this program relayed the call, and
// the result names the client. It is empty when the call carries no client header.
std::optional<std::string_view> relayed_client(const Request& req) {
  if (!req.peer_loopback) return std::nullopt;
  const auto given = req.header(k_local_call_header);
  if (!given || !same_bytes(*given, local_call_secret())) return std::nullopt;
  return req.text_header(k_bridge_client_header);
}

void note_access_passed(Request& req) {
  // Both callbacks are taken out of the request before they run, so each fires at most once even
  // if this is called again.
  if (req.connection_proven) std::exchange(req.connection_proven, nullptr)();
  if (!req.access_passed) return;
  auto passed = std::move(req.access_passed);
  req.access_passed = nullptr;
  passed();
}

namespace {

Response wrong_code_refusal(AppState& state, const Request& req, std::string_view label) {
  return refusal_response(state, req, 401, fmt::format("{}: wrong access code. Copy it from Tovan Desktop into the phone's Tovan "
                                        "Desktop settings.",
                                        label));
}

}  // namespace

std::optional<Response> guard_access_refusal(AppState& state, const Request& req, std::string_view label) {
  if (access_code_matches(state, req)) return std::nullopt;
  return wrong_code_refusal(state, req, label);
}

namespace {

// A verified phone's last use is saved behind the request: the request never
// waits for it, and a failed save is logged by the save and retried with the
// next one.
void save_settings_behind(std::shared_ptr<AppState> state) {
  // The job holds its own reference to the state, which therefore outlives the request. The change
  // is announced only after a successful save.
  submit_blocking([state = std::move(state)] {
    if (persist_settings(*state)) emit_state_changed(*state);
  });
}

std::optional<Response> device_steps(const std::shared_ptr<AppState>& shared, const Request& req, bool require_2fa) {
  AppState& state = *shared;
  const auto device = read_device_headers(req);
  // The block is checked first and for every caller that names a device, including this program's
  // own calls, which skip only the two-step part.
  if (!device.id.empty() && device_is_blocked(state, device.id)) return refusal_response(state, req, 401, k_unlinked_text);

  // This program's own calls send the access code alone; with the per-run
  // secret they pass here, so the window cannot lock itself out.
  if (require_2fa && !is_own_program_call(req)) {
    const auto token = split_bearer(req).token;
    if (token.empty()) return refusal_response(state, req, 401, k_unverified_text);
    // The settings hold only hashes of the tokens, so the given token is hashed before the search.
    const auto hash = sha256_hex(token);
    const int64_t now = now_ms();
    // Also serves as the "found" mark: it stays empty when no verified phone has this token hash.
    std::optional<int64_t> previous_use;
    {
      std::lock_guard lock(state.settings_mutex);
      auto& phones = state.settings.devices;
      auto it = std::find_if(phones.begin(), phones.end(), [&](const Device& d) { return d.token_hash == hash; });
      if (it != phones.end()) {
        previous_use = it->last_used;
        it->last_used = now;
      }
    }
    if (!previous_use) return refusal_response(state, req, 401, k_unverified_text);
    // The last use is updated in memory on each call but saved only after a gap longer than the
    // set interval, so a burst of requests doesn't write the settings each time.
    if (now - *previous_use > timing_ms("verified_phone_save")) save_settings_behind(shared);
  }

  // Reached only once the checks above have passed, so a refused request is not recorded. An empty
  // name is passed on as no name.
  if (!device.id.empty())
    record_device(state, device.id, device.name.empty() ? std::nullopt : std::optional(device.name), shared);
  return std::nullopt;
}

}  // namespace

// Neither compares the access code nor loads the devices file; guard_request does both before it
// runs the same steps.
std::optional<Response> guard_device_steps(const std::shared_ptr<AppState>& shared, const Request& req) {
  bool require_2fa = false;
  {
    std::lock_guard lock(shared->settings_mutex);
    require_2fa = shared->settings.require_2fa;
  }
  return device_steps(shared, req, require_2fa);
}

Task<std::optional<Response>> guard_request(std::shared_ptr<AppState> state, std::shared_ptr<Request> req,
                                            std::string label) {
  // The code and the two-step switch under one hold of the settings lock.
  const auto given = split_bearer(*req).code;
  bool code_matches = false;
  bool require_2fa = false;
  {
    // The values are copied out and the lock is released before the co_await below, so no mutex is
    // held while the coroutine is suspended.
    std::lock_guard lock(state->settings_mutex);
    const auto& code = state->settings.access_code;
    code_matches = !code.empty() && same_bytes(code, given);
    require_2fa = state->settings.require_2fa;
  }
  if (!code_matches) co_return wrong_code_refusal(*state, *req, label);
  const bool has_device = req->has_header(k_device_header);
  // Needed before device_steps asks whether the device is blocked. It comes after the code check,
  // so a wrong code never causes the load.
  if (has_device && !devices_loaded(state->settings_path)) {
    // Once per run: the devices are read from their file, off the request threads.
    auto load = [path = state->settings_path] { load_devices(path); };
    co_await on_blocking_pool(std::move(load));
  }
  if (require_2fa || has_device) {
    if (auto refusal = device_steps(state, *req, require_2fa)) co_return refusal;
  }
  // Reached only when every check has passed; a refusal leaves the callbacks unfired.
  note_access_passed(*req);
  co_return std::nullopt;
}

}  // namespace tovan
