#pragma once
// UTF-8 decoding and encoding by code point, and the Unicode White_Space test.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::u32string utf8_decode_lossy(std::string_view text);
// Re-encodes bytes as valid UTF-8, invalid sequences replaced with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool utf8_valid(std::string_view bytes);
void utf8_append(std::string& out, char32_t cp);
// The code point at text[i], advancing i past it; U+FFFD (and the bytes of the
// broken sequence) for an invalid one. i must be below text.size().
char32_t utf8_next(std::string_view text, size_t& i);
std::string utf8_encode(std::u32string_view text);
// Unicode White_Space property.
bool is_white_space(char32_t cp);
// White space trimmed from both ends (Unicode White_Space).
std::string trim_white(std::string_view text);
// Splits at runs of white space, dropping empty pieces.
std::vector<std::string> split_white(std::string_view text);

}  // namespace tovan
