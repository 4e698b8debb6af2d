#pragma once
// Small helpers of the ChatGPT tests: tokens with readable claims and the
// fake sign-in service's token answers.
#include <string>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "support/fake_http.h"
#include "support/test_clock.h"

namespace tovan::test {

// A JSON Web Token with the payload (header and signature are not checked).
inline std::string make_jwt(const nlohmann::json& payload) {
  return "eyJhbGciOiJub25lIn0." + base64url_encode(payload.dump()) + ".c2ln";
}

inline nlohmann::json auth_claim(const std::string& account) {
  return {{"https://api.openai.com/auth", {{"chatgpt_account_id", account}}}};
}

// Points every service of these tests at the fakes and fixes the clock; undone
// when it goes.
struct ChatgptServices {
  explicit ChatgptServices(const std::string& base) : urls{{"openai_auth", base}, {"chatgpt", base + "/backend-api"}} {}
  static constexpr int64_t k_now = 1'800'000'000'000;
  FrozenClock clock{k_now};
  ScopedServices urls;
};

}  // namespace tovan::test
