// The access screen of the window's page server: one-time addresses, each
// exchanged once for the run's session cookie, and the checks of Host, Origin
// and cookie that every request passes.
#include <openssl/crypto.h>

#include <fmt/format.h>

#include "platform/web_shell_internal.h"

namespace tovan::platform {

using namespace webshell;

namespace {

constexpr size_t k_max_open_tokens = 32;  // a page that never got opened must not pile up tokens

#ifdef _WIN32
constexpr std::string_view k_refused_text =
    "This Tovan Desktop window address is not valid. Open the window from the tray menu, or start Tovan Desktop "
    "again, to get a new address.\n";
#else
// There is no tray here: a new start prints a fresh address.
constexpr std::string_view k_refused_text =
    "This Tovan Desktop window address is not valid. Start Tovan Desktop again to get a new address.\n";
#endif

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of one query parameter, taken as it stands (tokens need no decoding).
std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any cookie of that name holds the secret (another local site may
// have set a stale one of the same name beside ours).
bool has_session_cookie(const Request& req, std::string_view name, std::string_view secret) {
  bool found = false;
  const auto [first, last] = req.equal_range(http::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto pair = trim_spaces(rest.substr(0, semi));
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && trim_spaces(pair.substr(0, eq)) == name &&
          same_secret(trim_spaces(pair.substr(eq + 1)), secret))
        found = true;
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return found;
}

}  // namespace

std::string WebShell::Core::new_token() {
  auto token = random_hex(k_secret_bytes);
  if (!token) {
    log("err", "The window couldn't make a new address: no random numbers.");
    return {};
  }
  std::lock_guard lock(tokens_mutex);
  tokens.push_back(*token);
  while (tokens.size() > k_max_open_tokens) tokens.pop_front();
  return *token;
}

bool WebShell::Core::take_token(std::string_view candidate) {
  std::lock_guard lock(tokens_mutex);
  auto match = tokens.end();
  for (auto it = tokens.begin(); it != tokens.end(); ++it)
    if (same_secret(*it, candidate)) match = it;
  if (match == tokens.end()) return false;
  tokens.erase(match);
  return true;
}

WebShell::Core::Response WebShell::Core::refusal(const Request& req, const std::string& who,
                                                  std::string_view reason) const {
  log("warn", fmt::format("The window refused {} {} from {}: {}", std::string_view(req.method_string()),
                          std::string_view(path_of(req.target())).substr(0, 200), who, reason));
  auto res = reply(req, http::status::forbidden, "text/plain; charset=utf-8", std::string(k_refused_text));
  res.keep_alive(false);
  return res;
}

std::optional<WebShell::Core::Response> WebShell::Core::screen(const Request& req, const std::string& who) {
  const auto hosts = req.equal_range(http::field::host);
  if (std::distance(hosts.first, hosts.second) != 1 || hosts.first->value() != host)
    return refusal(req, who, "wrong Host");
  const auto origins = req.equal_range(http::field::origin);
  const auto n_origins = std::distance(origins.first, origins.second);
  if (n_origins > 1 || (n_origins == 1 && origins.first->value() != origin))
    return refusal(req, who, "foreign Origin");

  // Only a plain GET spends a token: a HEAD or a preflight must not.
  if (req.method() == http::verb::get && path_of(req.target()) == "/") {
    if (auto token = query_param(req.target(), "token")) {
      if (!take_token(*token)) return refusal(req, who, "unknown or used address");
      // A page-level redirect: after an HTTP redirect, a navigation that
      // started on another site or in a file would arrive without the
      // SameSite=Strict cookie.
      auto res = reply(req, http::status::ok, "text/html; charset=utf-8",
                       "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=/\">"
                       "<title>Tovan Desktop</title><a href=\"/\">Open Tovan Desktop</a>\n");
      res.set(http::field::set_cookie, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name, secret));
      res.keep_alive(false);
      return res;
    }
  }
  if (!has_session_cookie(req, cookie_name, secret)) return refusal(req, who, "no session");
  return std::nullopt;
}

}  // namespace tovan::platform
