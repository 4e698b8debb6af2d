#include "core/utf8.h"

#include <simdjson.h>
#include <unicode/uchar.h>

#include <cstring>

namespace tovan {

namespace {
// Returns the code point at text[i] and advances i; U+FFFD and one byte on error
// (the maximal-subpart rule: a broken sequence consumes only its valid prefix).
char32_t decode_one(std::string_view text, size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= text.size()) {
      i = j;
      return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(text[j]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      i = j;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}
}  // namespace

std::u32string utf8_decode_lossy(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out.push_back(decode_one(text, i));
  return out;
}

char32_t utf8_next(std::string_view text, size_t& i) { return decode_one(text, i); }

bool utf8_valid(std::string_view bytes) {
  // The same rule as decode_one's (no overlong forms, surrogates or code
  // points past U+10FFFF), checked many bytes at a time: transcripts and
  // stored chats of many megabytes are checked before every parse.
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) utf8_append(out, cp);
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  return utf8_encode(utf8_decode_lossy(bytes));
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

std::string trim_white(std::string_view text) {
  // Walked in place: a copy as UTF-32 costs four times a large text's size.
  if (!utf8_valid(text)) {
    const std::string valid = utf8_lossy(text);
    return trim_white(valid);
  }
  size_t b = 0;
  while (b < text.size()) {
    size_t next = b;
    if (!is_white_space(utf8_next(text, next))) break;
    b = next;
  }
  size_t e = text.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t at = start;
    if (!is_white_space(utf8_next(text, at))) break;
    e = start;
  }
  return std::string(text.substr(b, e - b));
}

std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char32_t cp : utf8_decode_lossy(text)) {
    if (is_white_space(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      utf8_append(cur, cp);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace tovan
