// The access screen of the window's page server: one-time addresses, each
// exchanged once for the run's session secret, and the checks of Host, Origin
// and session that requests pass.
#include <openssl/crypto.h>

#include <algorithm>
#include <iterator>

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

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool shows_session(const Request& req, std::string_view secret) {
  const auto [first, last] = req.equal_range(k_session_header);
  return std::distance(first, last) == 1 && same_secret(first->value(), secret);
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

bool WebShell::Core::token_open(std::string_view candidate) {
  std::lock_guard lock(tokens_mutex);
  return std::ranges::any_of(tokens, [&](const std::string& t) { return same_secret(t, candidate); });
}

WebShell::Core::Response WebShell::Core::refusal(const Request& req, const std::string& who,
                                                  std::string_view reason) const {
  log("warn", fmt::format("The window refused {} {} from {}: {}", std::string_view(req.method_string()),
                          std::string_view(path_of(req.target())).substr(0, 200), who, reason));
  auto res = reply(req, http::status::forbidden, "text/plain; charset=utf-8", std::string(k_refused_text));
  res.keep_alive(false);
  return res;
}

std::optional<WebShell::Core::Response> WebShell::Core::screen(const Request& req, const std::string& who,
                                                               bool& proven) {
  const auto hosts = req.equal_range(http::field::host);
  if (std::distance(hosts.first, hosts.second) != 1 || hosts.first->value() != host)
    return refusal(req, who, "wrong Host");
  const auto origins = req.equal_range(http::field::origin);
  const auto n_origins = std::distance(origins.first, origins.second);
  if (n_origins > 1 || (n_origins == 1 && origins.first->value() != origin))
    return refusal(req, who, "foreign Origin");

  const std::string_view path = path_of(req.target());
  if (path == k_session_path) return std::nullopt;  // judged with its body
  if (needs_session(path)) {
    if (!shows_session(req, secret)) return refusal(req, who, "no session");
    proven = true;
    return std::nullopt;
  }
  // The page itself needs no secret, but an address whose token was spent
  // tells its reader so rather than showing a page that can do nothing.
  if (path == "/")
    if (auto token = query_param(req.target(), "token"); token && !token_open(*token))
      return refusal(req, who, "unknown or used address");
  return std::nullopt;
}

WebShell::Core::Response WebShell::Core::exchange_token(const Request& req, const std::string& who, bool& proven) {
  if (req.method() != http::verb::post)
    return reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
  // A browser always names the Origin of a POST; only the page's own may exchange.
  if (req.count(http::field::origin) != 1) return refusal(req, who, "no Origin on an address exchange");
  if (!take_token(trim_space(req.body()))) return refusal(req, who, "unknown or used address");
  proven = true;
  auto res = reply(req, http::status::ok, "application/json", fmt::format("{{\"secret\":\"{}\"}}", secret));
  return res;
}

}  // namespace tovan::platform
