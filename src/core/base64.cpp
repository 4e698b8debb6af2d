#include "core/base64.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Relayed answers go through Base64 whole, so the bulk of it runs 24 bytes
// (32 symbols) at a time with AVX2 (its encoding with AVX-512VL's help), or
// 12 with SSSE3, where the processor has it; the scalar code does the rest
// and checks the padding.
Base64Path widest_path() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
    return Base64Path::avx512vl;
  if (__builtin_cpu_supports("avx2")) return Base64Path::avx2;
  if (__builtin_cpu_supports("ssse3")) return Base64Path::ssse3;
#endif
  return Base64Path::scalar;
}
const Base64Path k_widest = widest_path();
std::atomic<Base64Path> g_path{k_widest};

#if defined(__x86_64__)

// What both 256-bit encoders share: two blocks of 12 bytes, one in each
// 128-bit lane (bytes 0 to 11 of the lane), spread into the 6-bit indices of
// their 32 symbols, and indices made symbols (masked with `masks`) once the
// caller has picked each index's range (0 below 26, else 13 or more).
__attribute__((target("avx2"), always_inline)) inline __m256i six_bit_indices(__m256i in) {
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 10, 11, 9, 10, 7, 8, 6,
                                         7, 4, 5, 3, 4, 1, 2, 0, 1);
  in = _mm256_shuffle_epi8(in, spread);
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}
__attribute__((target("avx2"), always_inline)) inline __m256i masked_symbols(__m256i indices, __m256i shift,
                                                                             __m256i masks) {
  const __m256i shift_lut = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  shift = _mm256_shuffle_epi8(shift_lut, shift);
  return _mm256_xor_si256(_mm256_add_epi8(indices, shift), masks);
}

// The same as encode_blocks_wide below, with AVX-512VL where it saves work:
// one load spread over the two lanes by vpermd, and a mask register where
// the AVX2 code makes a mask and ANDs it. The vectors stay 256 bits wide: on
// the Xeons that have AVX-512, 512-bit work lowers the core's clock for
// everything else the thread does, and the program then sends no faster
// (measured through the relay) though this loop runs faster alone.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) size_t encode_blocks_vl(const unsigned char* src, size_t n,
                                                                                char* dst, uint32_t mask) {
  size_t used = 0;
  const __m256i masks = _mm256_set1_epi32(static_cast<int>(mask));
  // The low lane gets bytes 0 to 15, the high one 12 to 27.
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
  while (n - used >= 32) {
    const __m256i indices = six_bit_indices(
        _mm256_permutexvar_epi32(lanes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + used))));
    __m256i shift = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    shift = _mm256_mask_mov_epi8(shift, _mm256_cmplt_epu8_mask(indices, _mm256_set1_epi8(26)), _mm256_set1_epi8(13));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), masked_symbols(indices, shift, masks));
    dst += 32;
    used += 24;
  }
  return used;
}

// The same as encode_blocks below, two blocks (24 bytes, 32 symbols) at a
// time, one in each 128-bit lane; it stops while 28 bytes can still be
// loaded, and encode_blocks takes over.
__attribute__((target("avx2"))) size_t encode_blocks_wide(const unsigned char* src, size_t n, char* dst,
                                                           uint32_t mask) {
  size_t used = 0;
  const __m256i masks = _mm256_set1_epi32(static_cast<int>(mask));
  while (n - used >= 28) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + used));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + used + 12));
    const __m256i indices = six_bit_indices(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
    __m256i shift = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i below_26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    shift = _mm256_or_si256(shift, _mm256_and_si256(below_26, _mm256_set1_epi8(13)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), masked_symbols(indices, shift, masks));
    dst += 32;
    used += 24;
  }
  return used;
}

// The same as decode_blocks below, 32 symbols at a time while at least 48
// follow (so the last group, with any padding, is never among them and a
// whole 32-byte store still lands inside the output). A symbol outside the
// alphabet is noted on the way and looked at once at the end; then nothing
// counts as used, and the careful code below finds it.
__attribute__((target("avx2"))) size_t decode_blocks_wide(const unsigned char* src, size_t n, char* dst) {
  size_t used = 0;
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                        10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  // The two lanes' twelve bytes each, side by side.
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  __m256i bad = _mm256_setzero_si256();
  while (n - used >= 48) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + used));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), _mm256_set1_epi8(0x0f));
    const __m256i lo_nibbles = _mm256_and_si256(in, _mm256_set1_epi8(0x0f));
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    bad = _mm256_or_si256(bad, _mm256_and_si256(lo, hi));
    const __m256i is_slash = _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/'));
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
    const __m256i values = _mm256_add_epi8(in, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
    dst += 24;
    used += 32;
  }
  if (!_mm256_testz_si256(bad, bad)) return 0;
  return used;
}

// Encodes whole 12-byte blocks while 16 bytes can be loaded; the bytes used.
__attribute__((target("ssse3"))) size_t encode_blocks(const unsigned char* src, size_t n, char* dst, uint32_t mask) {
  size_t used = 0;
  const __m128i masks = _mm_set1_epi32(static_cast<int>(mask));
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i shift_lut =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  while (n - used >= 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + used));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
    const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
    const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
    const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
    const __m128i indices = _mm_or_si128(t1, t3);
    __m128i shift = _mm_subs_epu8(indices, _mm_set1_epi8(51));
    const __m128i below_26 = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
    shift = _mm_or_si128(shift, _mm_and_si128(below_26, _mm_set1_epi8(13)));
    shift = _mm_shuffle_epi8(shift_lut, shift);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_xor_si128(_mm_add_epi8(indices, shift), masks));
    dst += 16;
    used += 12;
  }
  return used;
}

// Decodes 16-symbol blocks while more than a last group follows; the symbols
// used. A symbol outside the alphabet (padding included) stops it early.
__attribute__((target("ssse3"))) size_t decode_blocks(const unsigned char* src, size_t n, char* dst) {
  size_t used = 0;
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                       0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                       0x10, 0x10, 0x10);
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  while (n - used >= 20) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + used));
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(in, 4), _mm_set1_epi8(0x0f));
    const __m128i lo_nibbles = _mm_and_si128(in, _mm_set1_epi8(0x0f));
    const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibbles);
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0xffff) break;
    const __m128i is_slash = _mm_cmpeq_epi8(in, _mm_set1_epi8('/'));
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(is_slash, hi_nibbles));
    const __m128i values = _mm_add_epi8(in, roll);
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    alignas(16) char out[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(words, pack));
    std::memcpy(dst, out, 12);
    dst += 12;
    used += 16;
  }
  return used;
}
#endif

// Every four symbols are XORed with mask (0: none), as a websocket client
// masks a payload: the encoding goes out in whole groups of four, so the key
// never shifts within it.
char* encode_into(char* p, std::string_view bytes, uint32_t mask) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
#if defined(__x86_64__)
  const Base64Path path = g_path.load(std::memory_order_relaxed);
  if (path >= Base64Path::avx512vl) {
    i = encode_blocks_vl(s, n, p, mask);
    p += i / 3 * 4;
  }
  if (path >= Base64Path::avx2) {
    const size_t more = encode_blocks_wide(s + i, n - i, p, mask);
    i += more;
    p += more / 3 * 4;
  }
  if (path >= Base64Path::ssse3) {
    const size_t more = encode_blocks(s + i, n - i, p, mask);
    i += more;
    p += more / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    char group[4];
    std::memcpy(group, k_pairs[v >> 12].data(), 2);
    std::memcpy(group + 2, k_pairs[v & 4095].data(), 2);
    uint32_t word;
    std::memcpy(&word, group, 4);
    word ^= mask;
    std::memcpy(p, &word, 4);
    p += 4;
  }
  const size_t rest = n - i;
  if (rest == 0) return p;
  char group[4];
  if (rest == 1) {
    const uint32_t v = uint32_t{s[i]} << 16;
    group[0] = k_alphabet[v >> 18];
    group[1] = k_alphabet[(v >> 12) & 63];
    group[2] = '=';
    group[3] = '=';
  } else {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    group[0] = k_alphabet[v >> 18];
    group[1] = k_alphabet[(v >> 12) & 63];
    group[2] = k_alphabet[(v >> 6) & 63];
    group[3] = '=';
  }
  uint32_t word;
  std::memcpy(&word, group, 4);
  word ^= mask;
  std::memcpy(p, &word, 4);
  return p + 4;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

void base64_append(std::string& out, std::string_view bytes) { base64_append_masked(out, bytes, nullptr); }

void base64_append_masked(std::string& out, std::string_view bytes, const uint8_t key[4]) {
  uint32_t mask = 0;
  if (key) std::memcpy(&mask, key, 4);
  // The lambda returns the wanted size itself: g++ 12's library hands it the
  // capacity, which may be larger.
  const size_t at = out.size();
  const size_t want = at + encoded_size(bytes.size());
  out.resize_and_overwrite(want, [&](char* p, size_t) {
    encode_into(p + at, bytes, mask);
    return want;
  });
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  std::string out;
  if (!base64_decode_into(out, text)) return std::nullopt;
  return out;
}

bool base64_decode_into(std::string& out, std::string_view text) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  int pad = 0;
  if (s[text.size() - 1] == '=') pad = s[text.size() - 2] == '=' ? 2 : 1;
  bool bad = false;
  const size_t want = groups * 3 - static_cast<size_t>(pad);
  out.resize_and_overwrite(want, [&](char* p, size_t) {
    // Every group but the last: four symbols, three bytes. A symbol outside
    // the alphabet looks up as -1, which the OR of the group shows.
    size_t g = 0;
#if defined(__x86_64__)
    size_t used = 0;
    const Base64Path path = g_path.load(std::memory_order_relaxed);
    if (path >= Base64Path::avx2) used = decode_blocks_wide(s, text.size(), p);
    if (path >= Base64Path::ssse3) used += decode_blocks(s + used, text.size() - used, p + used / 4 * 3);
    g = used / 4;
    s += used;
    p += used / 4 * 3;
#endif
    int32_t seen = 0;
    for (; g + 1 < groups; ++g, s += 4, p += 3) {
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
  return !bad;
}

Base64Path base64_widest_path() { return k_widest; }

Base64Path base64_use_path(Base64Path path) {
  const Base64Path used = std::min(path, k_widest);
  g_path.store(used, std::memory_order_relaxed);
  return used;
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
