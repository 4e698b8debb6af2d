#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {

std::string base64_encode(std::string_view bytes);
// Appends the encoding to out (frames built around a large piece).
void base64_append(std::string& out, std::string_view bytes);
// The same, each group of four symbols XORed with the four bytes of key (a
// websocket mask, turned to the place where the encoding starts in its
// payload): a masked frame made in one pass. No key: as base64_append.
void base64_append_masked(std::string& out, std::string_view bytes, const uint8_t key[4]);
// Strict decoding: the length is a multiple of 4, padding only at the end, no
// white space or other characters, and unused bits of the last symbol zero.
std::optional<std::string> base64_decode_strict(std::string_view text);
// The same into out, whose old text goes but whose memory serves again; on a
// bad text, false and out empty.
bool base64_decode_into(std::string& out, std::string_view text);

// The vector code behind the functions above: the widest this processor has,
// unless a test or benchmark asks for a narrower one to set the paths side by
// side (every path gives the same text). avx512vl: AVX2 with AVX-512VL's
// instructions on the same 256-bit vectors where they save work.
enum class Base64Path : uint8_t { scalar, ssse3, avx2, avx512vl };
Base64Path base64_widest_path();
// From now on uses at most path (never more than the processor has); returns
// the path now in use.
Base64Path base64_use_path(Base64Path path);

// URL-safe Base64 ("-" and "_") without padding, as tokens and ids use it.
std::string base64url_encode(std::string_view bytes);
// Decodes URL-safe Base64 with or without padding; nothing on any other character.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tovan
