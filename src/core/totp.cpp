/*
 * Checks a typed six-digit code against a shared base32 secret, following the TOTP scheme of RFC
 * 6238. The typed text is cleaned, the secret decoded to key bytes, and the clock turned into a
 * step number; the codes of three neighbouring steps are then computed and compared in turn.
 * Nothing is remembered between calls, so a caller that wants a code to work once must keep the
 * returned step itself.
 */
#include "core/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "core/clock.h"
#include "core/utf8.h"

namespace tovan {

namespace {
constexpr std::string_view k_base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// White space trimmed from the ends, then every inner space removed; other
// characters (a tab, a hyphen) stay and make the code fail.
std::string clean_code(std::string_view code) {
  std::string out;
  for (char c : trim_white(code))
    if (c != ' ') out.push_back(c);
  return out;
}
}  // namespace

std::optional<std::vector<uint8_t>> decode_totp_secret(std::string_view secret) {
  while (secret.ends_with('=')) secret.remove_suffix(1);
  std::vector<uint8_t> key;
  uint32_t bits = 0;
  int count = 0;
  for (char c : secret) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const auto pos = k_base32_alphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // Bits already written out stay above the low count bits and are masked off later. For "MZ",
    // 12 and 25 make 409 with count 10; 409 >> 2 gives the byte 102, and 2 bits are left over.
    bits = (bits << 5) | static_cast<uint32_t>(pos);
    count += 5;
    if (count >= 8) {
      count -= 8;
      key.push_back(static_cast<uint8_t>((bits >> count) & 0xFF));
    }
  }
  return key;
}

std::string totp_code(std::span<const uint8_t> key, int64_t step) {
  std::array<unsigned char, 8> message{};
  auto value = static_cast<uint64_t>(step);
  // The step goes in as a big-endian counter, so the array is filled from its last byte.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<size_t>(i)] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
  // OpenSSL wants a non-null key pointer even for an empty key.
  static constexpr unsigned char k_no_key = 0;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), key.empty() ? &k_no_key : key.data(), static_cast<int>(key.size()), message.data(),
            message.size(), mac.data(), &mac_len) ||
      mac_len != 20) {
    return {};
  }
  // The offset is at most 15, so offset + 3 stays within the 20 bytes checked above.
  const unsigned offset = mac[19] & 0x0F;
  const uint32_t number = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                          (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  std::string code = std::to_string(number % 1'000'000);
  // The remainder has at most six digits, so the subtraction can't wrap; 42 becomes "000042".
  code.insert(0, 6 - code.size(), '0');
  return code;
}

bool totp_step_matches(std::span<const uint8_t> key, int64_t step, std::string_view code) {
  const auto expected = totp_code(key, step);
  // An empty result means the HMAC failed; without this test an empty typed code would equal it.
  return !expected.empty() && expected == code;
}

std::optional<int64_t> check_totp_code_step(std::string_view secret, std::string_view code) {
  const auto cleaned = clean_code(code);
  const auto key = decode_totp_secret(secret);
  if (!key) return std::nullopt;
  const int64_t now_step = now_ms() / k_totp_step_ms;
  for (int64_t step : {now_step - 1, now_step, now_step + 1}) {
    if (totp_step_matches(*key, step, cleaned)) return step;
  }
  return std::nullopt;
}

bool check_totp_code(std::string_view secret, std::string_view code) {
  return check_totp_code_step(secret, code).has_value();
}

}  // namespace tovan
