#pragma once
// The loopback listener a browser comes back to after an OAuth sign-in
// (authorization code with PKCE, S256), and the values of one sign-in.
//
// The listener serves its connections side by side and reads each until the
// end of its request head or k_sign_in_head_most bytes, within a deadline per
// connection, so an idle connection a browser opened early or a head that
// arrives in pieces cannot stand in the way of the real return.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"

namespace tovan {

// The random values of one sign-in, each used once and never stored.
struct SignInValues {
  std::string verifier;   // 32 random bytes, URL-safe Base64 without padding
  std::string challenge;  // SHA-256 of the verifier, the same form
  std::string state;      // 16 random bytes, the same form
};
SignInValues make_sign_in_values();

// Every byte but A–Z, a–z, 0–9, "-", ".", "_" and "~" as "%XX".
std::string percent_encode(std::string_view text);
// Form-encoded pairs ("+" a space, "%" escapes decoded); a repeated key keeps
// its last value.
std::map<std::string, std::string, std::less<>> decode_form(std::string_view query);
// The text safe inside HTML.
std::string html_escape(std::string_view text);

// The most of a request the listener reads.
inline constexpr size_t k_sign_in_head_most = 8192;

// The listener's answer to one request: the whole HTTP answer to write, and
// what ends the wait (a code, or the failure), or nothing to keep waiting.
struct ListenerAnswer {
  std::string reply;
  std::optional<std::expected<std::string, std::string>> outcome;
};
// Judges one request by its target (path and query as sent).
using ListenerJudge = std::function<ListenerAnswer(std::string_view target)>;

// The request target: the second word of the first line.
std::string request_target(std::string_view head);

class SignInListener {
 public:
  // Listens on 127.0.0.1 (and on ::1 too when asked) at the port; 0 lets the
  // system choose. The system's error text when it can't.
  static std::expected<std::shared_ptr<SignInListener>, std::string> open(uint16_t port, bool also_ipv6);
  ~SignInListener();

  uint16_t port() const { return port_; }
  // Serves connections until a judged request ends the wait or wait_ms runs
  // out (then the failure is timeout_text); each connection gets read_ms to
  // send its head. Everything is closed when it returns.
  Task<std::expected<std::string, std::string>> wait(ListenerJudge judge, int64_t wait_ms, int64_t read_ms,
                                                     std::string timeout_text);
  // Closes the listener without waiting (when the sign-in ends before wait).
  Task<void> close();

  struct Impl;

 private:
  SignInListener() = default;
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace tovan
