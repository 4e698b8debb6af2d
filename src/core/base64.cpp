#include "core/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tovan {

namespace {
constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(k_alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto k_table = make_table();
}  // namespace

namespace {

// Every 12-bit value as its two symbols: half as many lookups and stores.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int v = 0; v < 4096; ++v) t[v] = {k_alphabet[v >> 6], k_alphabet[v & 63]};
  return t;
}
constexpr auto k_pairs = make_pairs();

size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }

char* encode_into(char* p, std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    std::memcpy(p, k_pairs[v >> 12].data(), 2);
    std::memcpy(p + 2, k_pairs[v & 4095].data(), 2);
    p += 4;
  }
  const size_t rest = n - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{s[i]} << 16;
    *p++ = k_alphabet[v >> 18];
    *p++ = k_alphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    *p++ = k_alphabet[v >> 18];
    *p++ = k_alphabet[(v >> 12) & 63];
    *p++ = k_alphabet[(v >> 6) & 63];
    *p++ = '=';
  }
  return p;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

void base64_append(std::string& out, std::string_view bytes) {
  // The lambda returns the wanted size itself: g++ 12's library hands it the
  // capacity, which may be larger.
  const size_t at = out.size();
  const size_t want = at + encoded_size(bytes.size());
  out.resize_and_overwrite(want, [&](char* p, size_t) {
    encode_into(p + at, bytes);
    return want;
  });
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  int pad = 0;
  if (s[text.size() - 1] == '=') pad = s[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  bool bad = false;
  const size_t want = groups * 3 - static_cast<size_t>(pad);
  out.resize_and_overwrite(want, [&](char* p, size_t) {
    // Every group but the last: four symbols, three bytes. A symbol outside
    // the alphabet looks up as -1, which the OR of the group shows.
    int32_t seen = 0;
    for (size_t g = 0; g + 1 < groups; ++g, s += 4, p += 3) {
      const int32_t a = k_table[s[0]], b = k_table[s[1]], c = k_table[s[2]], d = k_table[s[3]];
      seen |= a | b | c | d;
      const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                         (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
      p[0] = static_cast<char>(v >> 16);
      p[1] = static_cast<char>(v >> 8);
      p[2] = static_cast<char>(v);
    }
    if (seen < 0) {
      bad = true;
      return size_t{0};
    }
    // The last group, with its padding: unused bits of the last symbol must be zero.
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int32_t d = 0;
      if (k < 4 - pad) {
        d = k_table[s[k]];
        if (d < 0) {
          bad = true;
          return size_t{0};
        }
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    if ((pad == 2 && (v & 0xFFFF)) || (pad == 1 && (v & 0xFF))) {
      bad = true;
      return size_t{0};
    }
    p[0] = static_cast<char>(v >> 16);
    if (pad < 2) p[1] = static_cast<char>(v >> 8);
    if (pad < 1) p[2] = static_cast<char>(v);
    return want;
  });
  if (bad) return std::nullopt;
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/') return std::nullopt;
  }
  standard.append((4 - standard.size() % 4) % 4, '=');
  return base64_decode_strict(standard);
}

}  // namespace tovan
