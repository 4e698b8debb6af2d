/*
 * Checks one-time codes from the base32 secret to the typed text, with time held still. The secret
 * decodes to a key, and the key and a step number give six digits. Checking a typed code also
 * depends on the current time, so a frozen clock is set up before each such check. SHA-256 hex
 * output is tested here too.
 */
#include "core/totp.h"

#include <gtest/gtest.h>

#include "core/codes.h"
#include "support/test_clock.h"

namespace tovan {
namespace {

// "12345678901234567890" in base32.
constexpr std::string_view k_rfc_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

using ClockAt = test::FrozenClock;

TEST(Totp, ReferenceValues) {
  const auto key = decode_totp_secret(k_rfc_secret);
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(key->begin(), key->end()), "12345678901234567890");
  struct Case {
    int64_t seconds;
    const char* code;
  };
  for (const auto& c : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"},
                        Case{1234567890, "005924"}, Case{2000000000, "279037"}, Case{20000000000, "353130"}}) {
    // The step number is whole seconds divided by 30, so 59 gives step 1. 1111111109 and
    // 1111111111 lie on either side of a boundary and give steps 37037036 and 37037037.
    EXPECT_EQ(totp_code(*key, c.seconds / 30), c.code) << c.seconds;
    ClockAt clock(c.seconds * 1000);
    EXPECT_TRUE(check_totp_code(k_rfc_secret, c.code)) << c.seconds;
  }
}

TEST(Totp, OneStepEitherWay) {
  const auto key = *decode_totp_secret(k_rfc_secret);
  const int64_t step = 50'000'000;
  ClockAt clock(step * k_totp_step_ms);  // the very start of a step
  // The step-returning form tells which step matched, not just that one did.
  EXPECT_EQ(check_totp_code_step(k_rfc_secret, totp_code(key, step - 1)), step - 1);
  EXPECT_EQ(check_totp_code_step(k_rfc_secret, totp_code(key, step)), step);
  EXPECT_EQ(check_totp_code_step(k_rfc_secret, totp_code(key, step + 1)), step + 1);
  EXPECT_FALSE(check_totp_code(k_rfc_secret, totp_code(key, step - 2)));
  EXPECT_FALSE(check_totp_code(k_rfc_secret, totp_code(key, step + 2)));
}

TEST(Totp, TypedCodeCleaning) {
  ClockAt clock(1111111109'000);
  struct Case {
    const char* typed;
    bool ok;
  };
  // Spaces may stand anywhere, but a tab or line break only at the ends; exactly six digits must
  // remain.
  for (const auto& c : {Case{"081804", true}, Case{"081 804", true}, Case{" 0 8 1 8 0 4 ", true},
                        Case{"\n081804\r\n", true}, Case{"\t081804\u3000", true}, Case{"081-804", false},
                        Case{"081\t804", false}, Case{"81804", false}, Case{"0818040", false}, Case{"", false}}) {
    EXPECT_EQ(check_totp_code(k_rfc_secret, c.typed), c.ok) << c.typed;
  }
}

TEST(Totp, SecretForms) {
  ClockAt clock(1111111109'000);
  // Padding is optional and its count is not checked: these 32 symbols need none, yet one or six
  // are accepted.
  for (const char* good : {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",
                           "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ=", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ======"}) {
    EXPECT_TRUE(check_totp_code(good, "081804")) << good;
  }
  // A space or padding inside the secret refuses it, as do 0, 1, 8 and 9, which base32 lacks.
  for (const char* bad : {"GEZDGNBV GY3TQOJQGEZDGNBVGY3TQOJQ", "GEZDGNBV=GY3TQOJQGEZDGNBVGY3TQOJQ",
                          "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ0", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1",
                          "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ8", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ9",
                          "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ\xC3\x84"}) {
    EXPECT_FALSE(check_totp_code(bad, "081804")) << bad;
  }
  // An empty secret is an empty key: no failure, just a code that may or may not match.
  EXPECT_EQ(decode_totp_secret("")->size(), 0u);
  EXPECT_EQ(totp_code({}, 1).size(), 6u);
}

TEST(Totp, Sha256Hex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("device-token").size(), 64u);
}

}  // namespace
}  // namespace tovan
