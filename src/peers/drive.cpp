/*
 * Keeps a Google sign-in in gdrive.json and turns it into access tokens. gdrive_sign_in opens a
 * loopback listener, sends the browser to Google, trades the returned code for tokens and stores
 * them. drive_access_token later hands out the stored access token, or gets a new one with the
 * refresh token. The file is the state these calls share, and writes to it go through
 * change_drive_store. No lock is held while Google is asked, so both flows compare the store again
 * before they write their result.
 */
#include "peers/drive.h"

#include <fmt/format.h>

#include <limits>

#include "core/clock.h"
#include "core/services.h"
#include "core/sign_in_listener.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "peers/account_link.h"
#include "platform/opener.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Gives an empty string for a non-object, a missing key and a value that isn't text alike; callers
// that must tell these from an empty text ask drive_is_text first.
std::string drive_text_at(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool drive_is_text(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_string();
}

// One load-change-save of gdrive.json under its lock. A damaged file counts
// as the empty store (and is kept aside first); one that can't be read is
// left alone.
template <class Change>
void change_drive_store(AppState& state, Change&& change) {
  const StoreFile store(drive_store_path(state.settings_path));
  // Held from the load to the save, so a change made by another writer in between can't be lost.
  auto held = store.lock();
  auto loaded = load_store<DriveStore>(store, held, parse_drive_store);
  if (!loaded) return;
  DriveStore value = loaded->value_or(DriveStore{});
  // A change returns false to leave the file as it is, which is how a flow drops a result that no
  // longer fits the store.
  if (!change(value)) return;
  if (auto saved = store.save(held, drive_store_text(value)); !saved)
    app_log(state, "err", fmt::format("Couldn't save the Google Drive sign-in: {}", saved.error().system_text()));
}

// Serves both as a request body and as a query: the pairs a=1 and b=2 give "a=1&b=2". Names and
// values are encoded, so a separator inside a value can't start a new pair.
std::string form_text(const Pairs& pairs) {
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body.push_back('&');
    body += percent_encode(name) + "=" + percent_encode(value);
  }
  return body;
}

HttpResult<HttpResponse> send_to_google(const HttpClientConfig& client, HttpRequest request) {
  request.timeout_ms = timing_ms("google_request_limit");
  return send_to_service(client, request);
}

}  // namespace

fs::path drive_store_path(const fs::path& settings_path) {
  const auto parent = settings_path.parent_path();
  return parent.empty() ? fs::path("gdrive.json") : parent / "gdrive.json";
}

std::optional<DriveStore> parse_drive_store(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  DriveStore s;
  // One field that fails to read rejects the whole text, so a half-filled store never comes out.
  if (!read_field(*value, "client_id", s.client_id) || !read_field(*value, "client_secret", s.client_secret) ||
      !read_field(*value, "refresh", s.refresh) || !read_field(*value, "access", s.access) ||
      !read_field(*value, "expires_at", s.expires_at) || !read_field(*value, "email", s.email))
    return std::nullopt;
  return s;
}

std::string drive_store_text(const DriveStore& s) {
  OrderedJson j = OrderedJson::object();
  j["client_id"] = s.client_id;
  j["client_secret"] = s.client_secret;
  j["refresh"] = s.refresh;
  j["access"] = s.access;
  j["expires_at"] = s.expires_at;
  j["email"] = s.email;
  return pretty_json_text(j);
}

// Takes no lock, so the result may be out of date by the time it is used. The refresh and the
// sign-in therefore check the store again inside change_drive_store.
DriveStore load_drive_store(const fs::path& settings_path) {
  const StoreFile store(drive_store_path(settings_path));
  auto bytes = store.read();
  if (!bytes || !*bytes) return {};
  return parse_drive_store(**bytes).value_or(DriveStore{});
}

// Replaces every field whatever the file held, unlike the other writers here, which change single
// fields of the loaded store.
void save_drive_store(AppState& state, const DriveStore& value) {
  change_drive_store(state, [&](DriveStore& s) {
    s = value;
    return true;
  });
}

// With now at 1,000,000 and an expires_in of 3599, the token ends at 1,000,000 + 3,599,000 =
// 4,599,000.
uint64_t drive_expires_at(const nlohmann::json& answer, int64_t now) {
  int64_t seconds = 3600;
  if (answer.is_object())
    if (auto it = answer.find("expires_in"); it != answer.end()) {
      // An unsigned number above INT64_MAX would turn negative when read as int64_t and make the
      // token look long expired, so it keeps the default of 3600.
      if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
        seconds = it->get<int64_t>();
    }
  // Too large for milliseconds counts as missing.
  if (seconds > (std::numeric_limits<int64_t>::max() - std::max<int64_t>(now, 0)) / 1000 ||
      seconds < std::numeric_limits<int64_t>::min() / 1000)
    seconds = 3600;
  const int64_t at = now + seconds * 1000;
  // A negative expires_in can put the end below zero: now 1000 and -5 seconds give -4000, which
  // becomes 0 instead of wrapping to a huge unsigned time.
  return at < 0 ? 0 : static_cast<uint64_t>(at);
}

// Fails when Google can't be reached or answers with an error status. A successful answer is
// passed on without a look at its fields, so each caller checks for the tokens it needs.
Task<std::expected<nlohmann::json, std::string>> google_token_request(std::shared_ptr<AppState> state, Pairs pairs) {
  HttpRequest request;
  request.method = "POST";
  request.url = service_url("google_oauth") + "/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_text(pairs);
  // The client and the request are captured by value because the call runs on the blocking pool,
  // away from this coroutine's thread.
  auto send = [client = state->http_client, request = std::move(request)] { return send_to_google(client, request); };
  auto answer = co_await on_blocking_pool(std::move(send));
  if (!answer) co_return std::unexpected(fmt::format("Couldn't reach Google: {}", answer.error().message));
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  // A body that isn't JSON becomes null. With a success status the caller then finds no token in
  // it; with an error status the reason stays "unknown".
  if (value.is_discarded()) value = nullptr;
  if (answer->ok()) co_return value;
  std::string reason = "unknown";
  // The description is the readable sentence, so it goes before the short error code.
  if (drive_is_text(value, "error_description"))
    reason = drive_text_at(value, "error_description");
  else if (drive_is_text(value, "error"))
    reason = drive_text_at(value, "error");
  co_return std::unexpected(fmt::format("Google said no: {}", reason));
}

Task<std::expected<std::string, std::string>> drive_access_token(std::shared_ptr<AppState> state) {
  auto load = [path = state->settings_path] { return load_drive_store(path); };
  const DriveStore store = co_await on_blocking_pool(std::move(load));
  if (store.refresh.empty()) co_return std::unexpected(std::string(k_drive_not_connected));
  const int64_t now = now_ms();
  // The comparison is strict: with now at 1,000,000 and a margin of 60,000, a token ending at
  // 1,060,000 is refreshed and one ending at 1,060,001 is still handed out.
  if (!store.access.empty() && static_cast<uint64_t>(std::max<int64_t>(now + k_drive_refresh_margin_ms, 0)) < store.expires_at)
    co_return store.access;
  // Google is asked without the store's lock: a sign-out meanwhile wins.
  Pairs pairs = {{"grant_type", "refresh_token"},
                 {"refresh_token", store.refresh},
                 {"client_id", store.client_id},
                 {"client_secret", store.client_secret}};
  auto answer = co_await google_token_request(state, std::move(pairs));
  if (!answer) co_return std::unexpected(answer.error());
  if (!drive_is_text(*answer, "access_token")) co_return std::unexpected(std::string("Google gave no access token"));
  const std::string access = drive_text_at(*answer, "access_token");
  const uint64_t expires_at = drive_expires_at(*answer, now_ms());
  auto keep = [state, used = store.refresh, access, expires_at] {
    change_drive_store(*state, [&](DriveStore& s) {
      // Writes only while the refresh token is the one this request used. After a sign-out it is
      // empty, and after a new sign-in it differs; saving then would mix an old access token into
      // the new state.
      if (s.refresh.empty() || s.refresh != used) return false;
      s.access = access;
      s.expires_at = expires_at;
      return true;
    });
  };
  co_await on_blocking_pool(std::move(keep));
  // The caller gets the new token even when the store changed meanwhile and nothing was written.
  co_return access;
}

// The message can hold text taken from the request's query, so it is escaped before it goes into
// the page.
std::string sign_in_page(int status, std::string_view message) {
  const std::string body = fmt::format(
      "<html><head><meta name='viewport' content='width=device-width, initial-scale=1'><title>Tovan Desktop</title>"
      "</head><body style='font-family:system-ui,sans-serif;background:#16181D;color:#eee;padding:64px 24px;"
      "text-align:center;font-size:20px'><div style='font-size:48px'>\U0001F525</div><h2>{}</h2></body></html>",
      html_escape(message));
  // Content-Length counts the bytes of the finished body, not its characters, so the body has to
  // be built first.
  return fmt::format(
      "HTTP/1.1 {} OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

std::string drive_authorize_url(std::string_view client_id, std::string_view redirect, std::string_view challenge,
                                std::string_view state) {
  // Offline access together with the consent prompt makes Google issue a refresh token even to a
  // user who agreed before; gdrive_sign_in fails without one. The challenge is the hashed form of
  // the verifier that is sent later with the code.
  const Pairs pairs = {{"response_type", "code"},
                       {"client_id", std::string(client_id)},
                       {"redirect_uri", std::string(redirect)},
                       {"scope", std::string(k_drive_scope)},
                       {"code_challenge", std::string(challenge)},
                       {"code_challenge_method", "S256"},
                       {"access_type", "offline"},
                       {"prompt", "consent"},
                       {"state", std::string(state)}};
  return service_url("google_accounts") + "/o/oauth2/v2/auth?" + form_text(pairs);
}

// A pair: whether a client id is stored, and the signed-in address. Without a refresh token the
// address is empty even if the file still holds one.
nlohmann::json gdrive_status(AppState& state) {
  const DriveStore s = load_drive_store(state.settings_path);
  return nlohmann::json::array({!s.client_id.empty(), s.refresh.empty() ? std::string() : s.email});
}

void gdrive_save_client(AppState& state, std::string_view id, std::string_view secret) {
  change_drive_store(state, [&](DriveStore& s) {
    const std::string new_id = trim_white(id);
    // Tokens belong to the client they were issued to, so another id ends the sign-in. A new
    // secret for the same id keeps it. expires_at can stay, since it isn't looked at while the
    // access token is empty.
    if (new_id != s.client_id) {
      s.refresh.clear();
      s.access.clear();
      s.email.clear();
    }
    s.client_id = new_id;
    s.client_secret = trim_white(secret);
    return true;
  });
}

// Clears the local sign-in only and asks nothing of Google; the client id and secret stay for the
// next sign-in.
void gdrive_sign_out(AppState& state) {
  change_drive_store(state, [](DriveStore& s) {
    s.refresh.clear();
    s.access.clear();
    s.email.clear();
    return true;
  });
  app_log(state, "info", "Signed out of Google Drive");
}

Task<std::expected<std::string, std::string>> gdrive_sign_in(std::shared_ptr<AppState> state) {
  auto load = [path = state->settings_path] { return load_drive_store(path); };
  const DriveStore store = co_await on_blocking_pool(std::move(load));
  if (store.client_id.empty()) co_return std::unexpected(std::string(k_drive_no_client));
  const SignInValues values = make_sign_in_values();
  // Opened before the authorization address is built, because the redirect in that address carries
  // the listener's port.
  auto listener = SignInListener::open(0, false);
  if (!listener) co_return std::unexpected(fmt::format("Couldn't listen for the sign-in: {}", listener.error()));
  const std::string redirect = fmt::format("http://127.0.0.1:{}", (*listener)->port());
  const std::string authorize = drive_authorize_url(store.client_id, redirect, values.challenge, values.state);
  auto open = [authorize] { return platform::open_in_browser(authorize); };
  auto opened = co_await on_blocking_pool(std::move(open));
  if (!opened) {
    // The listener is already open here, so this early way out has to close it.
    co_await (*listener)->close();
    co_return std::unexpected(fmt::format("Couldn't open the browser: {}", opened.error()));
  }
  app_log(*state, "info", "Opened the Google sign-in page in your browser");

  // Decides on each request the listener receives: the page to send back, and the sign-in's
  // outcome if the request settles it.
  ListenerJudge judge = [expected_state = values.state](std::string_view target) -> ListenerAnswer {
    const auto q = target.find('?');
    const auto query = decode_form(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    const auto code = query.find("code"), error = query.find("error"), given = query.find("state");
    // Browsers also ask for things such as /favicon.ico. A request with neither a code nor an
    // error gets a 404 page and no outcome.
    if (code == query.end() && error == query.end()) return {sign_in_page(404, "Not found"), std::nullopt};
    if (error != query.end()) {
      const std::string text = "Sign-in failed: " + error->second;
      return {sign_in_page(400, text), std::unexpected(text)};
    }
    // The state ties the code to this sign-in: a code that arrives with a missing or different
    // state is refused and never traded for tokens.
    if (given == query.end() || given->second != expected_state)
      return {sign_in_page(400, "Sign-in state mismatch. Try again from Tovan Desktop."),
              std::unexpected(std::string("Sign-in state mismatch"))};
    return {sign_in_page(200, "Google Drive is connected. You can close this tab and go back to Tovan Desktop."),
            code->second};
  };
  auto code = co_await (*listener)->wait(std::move(judge), timing_ms("gdrive_sign_in_wait"),
                                         timing_ms("sign_in_connection_read"), "Sign-in timed out. Try again.");
  if (!code) co_return std::unexpected(code.error());

  // redirect_uri must be the same text as in the authorization address, or Google refuses the
  // code. The verifier leaves this PC only here and proves that the code is used by the one who
  // asked for it.
  Pairs pairs = {{"grant_type", "authorization_code"}, {"code", *code},
                 {"redirect_uri", redirect},           {"client_id", store.client_id},
                 {"client_secret", store.client_secret}, {"code_verifier", values.verifier}};
  auto answer = co_await google_token_request(state, std::move(pairs));
  if (!answer) co_return std::unexpected(answer.error());
  // An access token alone would stop working at its end with no way to renew it, so the sign-in
  // counts as failed.
  if (!drive_is_text(*answer, "refresh_token")) co_return std::unexpected(std::string(k_drive_no_refresh_token));
  const std::string refresh = drive_text_at(*answer, "refresh_token");
  const std::string access = drive_text_at(*answer, "access_token");
  const uint64_t expires_at = drive_expires_at(*answer, now_ms());

  HttpRequest info;
  info.url = service_url("drive") + "/oauth2/v2/userinfo";
  info.headers = {{"Authorization", "Bearer " + access}};
  auto ask = [client = state->http_client, info = std::move(info)] { return send_to_google(client, info); };
  auto who = co_await on_blocking_pool(std::move(ask));
  // The address is only for display: if this request fails, email stays empty and the sign-in
  // still succeeds.
  std::string email;
  if (who && who->ok()) email = drive_text_at(nlohmann::json::parse(who->body, nullptr, false), "email");

  // Only the sign-in's own fields, and only for the client it signed in with.
  auto save = [state, client_id = store.client_id, refresh, access, expires_at, email] {
    bool same_client = false;
    change_drive_store(*state, [&](DriveStore& s) {
      // The browser wait leaves time for gdrive_save_client to store another client, and these
      // tokens would be of no use with that one.
      same_client = s.client_id == client_id;
      if (!same_client) return false;
      s.refresh = refresh;
      s.access = access;
      s.expires_at = expires_at;
      s.email = email;
      return true;
    });
    return same_client;
  };
  if (!co_await on_blocking_pool(std::move(save))) co_return std::unexpected(std::string(k_drive_client_changed));
  app_log(*state, "info", email.empty() ? std::string("Signed in to Google Drive")
                                        : fmt::format("Signed in to Google Drive as {}", email));
  co_return email;
}

}  // namespace tovan
