#pragma once
// Two-step verification codes: TOTP (SHA-1, 6 digits, 30 s steps) with one
// step of leeway either way.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

inline constexpr int64_t k_totp_step_ms = 30'000;

// The key a base32 secret stands for: lower case allowed, trailing "=" dropped,
// left-over bits dropped. Nothing when a character is outside the alphabet.
std::optional<std::vector<uint8_t>> decode_totp_secret(std::string_view secret);

// The 6-digit code of one time step.
std::string totp_code(std::span<const uint8_t> key, int64_t step);
// Whether the code (already cleaned) is the one of that step.
bool totp_step_matches(std::span<const uint8_t> key, int64_t step, std::string_view code);

// Whether a typed code is good now (steps T-1, T, T+1) for the secret. Never fails.
bool check_totp_code(std::string_view secret, std::string_view code);
// The same check, giving the time step the code matched, so that a caller can
// refuse a code whose step was already used.
std::optional<int64_t> check_totp_code_step(std::string_view secret, std::string_view code);

}  // namespace tovan
