/*
 * Turns websocket bytes in memory into messages and makes the headers and masks for sending; it
 * touches no socket. FrameReader::next takes frames from its buffer, unmasks a payload where it
 * lies, and either hands out a view of it or gathers fragments in message_ until the final one.
 * For sending, write_header and apply_mask must be given the same key, which MaskKeys can supply.
 * Unmasking also reports whether the bytes were all ASCII, which lets the reader skip valid_utf8.
 * room may move or free the buffer, so views from earlier events end there.
 */
#include "peers/ws_frames.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/system.h"

namespace tovan::ws {

namespace {

constexpr uint64_t k_high_bits = 0x8080808080808080ull;

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The careful check, from the first byte that is not ASCII on.
bool valid_from(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // Only the second byte's range depends on the first. E0 80 80 fails because 0x80 is below
    // 0xa0, and ED A0 80 (U+D800) because 0xa0 is above 0x9f.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // past U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end is refused, so callers must pass whole text, not a fragment.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

// A length takes the shortest of three forms, big-endian. A masked text frame of 300 bytes
// (0x012c) begins 81 fe 01 2c, and the 4 key bytes bring the header to 8.
size_t write_header(char* out, Opcode op, uint64_t length, const uint8_t* key) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  o[0] = static_cast<unsigned char>(0x80 | static_cast<uint8_t>(op));
  const unsigned char mask_bit = key ? 0x80 : 0;
  size_t n;
  if (length <= 125) {
    o[1] = static_cast<unsigned char>(mask_bit | length);
    n = 2;
  } else if (length <= 0xffff) {
    o[1] = mask_bit | 126;
    o[2] = static_cast<unsigned char>(length >> 8);
    o[3] = static_cast<unsigned char>(length);
    n = 4;
  } else {
    o[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) o[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    n = 10;
  }
  if (key) {
    std::memcpy(o + n, key, 4);
    n += 4;
  }
  return n;
}

namespace {

#if defined(__x86_64__)
const bool k_has_avx2 = __builtin_cpu_supports("avx2");

// Every frame of a relayed answer is masked whole: 64 bytes a step where the
// processor has AVX2. The key is already turned to the first byte's place.
// The unmasked bytes' high bits are gathered on the way into high, so a
// reader learns whether a text is all ASCII without reading it again.
__attribute__((target("avx2"))) size_t mask_wide(char* bytes, size_t size, uint64_t key, bool& high) {
  const __m256i k = _mm256_set1_epi64x(static_cast<long long>(key));
  __m256i seen = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    auto* p = reinterpret_cast<__m256i*>(bytes + i);
    const __m256i a = _mm256_xor_si256(_mm256_loadu_si256(p), k);
    const __m256i b = _mm256_xor_si256(_mm256_loadu_si256(p + 1), k);
    _mm256_storeu_si256(p, a);
    _mm256_storeu_si256(p + 1, b);
    seen = _mm256_or_si256(seen, _mm256_or_si256(a, b));
  }
  high = _mm256_movemask_epi8(seen) != 0;
  return i;
}
#endif

// XORs as apply_mask does; true when every byte, unmasked, is ASCII.
bool mask_seeing_ascii(char* bytes, size_t size, const uint8_t key[4], size_t offset) {
  uint8_t turned[8];
  // With offset 5 the eight bytes are key[1], key[2], key[3], key[0] and the same again, so a word
  // at any multiple of 8 from here meets the right key bytes.
  for (size_t i = 0; i < 8; ++i) turned[i] = key[(offset + i) % 4];
  uint64_t k;
  std::memcpy(&k, turned, 8);
  size_t i = 0;
  bool high = false;
#if defined(__x86_64__)
  if (k_has_avx2) i = mask_wide(bytes, size, k, high);
#endif
  uint64_t seen = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w = load64(bytes + i) ^ k;
    seen |= w;
    std::memcpy(bytes + i, &w, 8);
  }
  unsigned char tail = 0;
  for (; i < size; ++i) {
    bytes[i] = static_cast<char>(bytes[i] ^ turned[i % 8]);
    tail |= static_cast<unsigned char>(bytes[i]);
  }
  return !high && (seen & k_high_bits) == 0 && tail < 0x80;
}

}  // namespace

void apply_mask(char* bytes, size_t size, const uint8_t key[4], size_t offset) {
  mask_seeing_ascii(bytes, size, key, offset);
}

bool valid_utf8(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // On a high byte i stays at the block's start. All before it is ASCII, so the careful check
    // never begins inside a character. It also takes the last bytes, fewer than 32.
    if (((load64(p + i) | load64(p + i + 8) | load64(p + i + 16) | load64(p + i + 24)) & k_high_bits) != 0) break;
  }
  return valid_from(reinterpret_cast<const unsigned char*>(p + i), n - i);
}

void MaskKeys::next(uint8_t key[4]) {
  // used_ starts at k_batch, so the first call fills the batch; it grows by 4 and so meets 1024
  // exactly.
  if (used_ == k_batch) {
    if (!platform::random_fill(keys_, sizeof keys_)) {
      // Never fails on a working system; the keys then still differ per frame.
      for (size_t i = 0; i < k_batch; i += 4) {
        fallback_ = fallback_ * 1664525u + 1013904223u + static_cast<uint32_t>(i);
        std::memcpy(keys_ + i, &fallback_, 4);
      }
    }
    used_ = 0;
  }
  std::memcpy(key, keys_ + used_, 4);
  used_ += 4;
}

FrameReader::FrameReader(Role role, size_t most_message) : role_(role), most_message_(most_message) {}

std::span<char> FrameReader::room(size_t at_least) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // Room grown for one very large message goes back once it is read.
    if (buffer_.size() > 4 * 1024 * 1024 && frame_need_ == 0) {
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
  }
  const size_t held = end_ - begin_;
  // With a frame of 1,000,000 bytes under way and 200,000 held, this asks for 800,000. The
  // comparison keeps the unsigned subtraction from wrapping.
  const size_t need = std::max(at_least, frame_need_ > held ? frame_need_ - held : 0);
  if (buffer_.size() - end_ < need) {
    // Moving the held bytes to the front may free enough room at the end; the buffer grows only if
    // it doesn't.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, held);
      begin_ = 0;
      end_ = held;
    }
    if (buffer_.size() - end_ < need) buffer_.resize(end_ + need);
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void FrameReader::received(size_t count) { end_ = std::min(buffer_.size(), end_ + count); }

FrameReader::Event FrameReader::fail(std::string error) {
  failed_ = true;
  Event e;
  e.kind = Event::Kind::failed;
  e.error = std::move(error);
  return e;
}

FrameReader::Event FrameReader::next() {
  using Kind = Event::Kind;
  // Each turn handles one frame. When bytes are missing, begin_ has not moved past that frame, so
  // the next call parses the same header again.
  for (;;) {
    if (failed_) return {};
    const size_t held = end_ - begin_;
    if (held < 2) return {};
    const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
    const bool fin = (h[0] & 0x80) != 0;
    if ((h[0] & 0x70) != 0) return fail("bad reserved bits");
    const auto op = static_cast<Opcode>(h[0] & 0x0f);
    const bool control = (h[0] & 0x08) != 0;
    if (op != Opcode::continuation && op != Opcode::text && op != Opcode::binary && op != Opcode::close &&
        op != Opcode::ping && op != Opcode::pong)
      return fail("bad opcode");
    const bool masked = (h[1] & 0x80) != 0;
    if (masked != (role_ == Role::server)) return fail("bad frame masking");
    uint64_t length = h[1] & 0x7f;
    size_t header = 2;
    if (length == 126) {
      if (held < 4) return {};
      length = (uint64_t{h[2]} << 8) | h[3];
      // Longer forms are refused for lengths that fit a shorter one, such as 100 sent in the
      // 16-bit form.
      if (length < 126) return fail("bad frame size");
      header = 4;
    } else if (length == 127) {
      if (held < 10) return {};
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | h[2 + i];
      if (length <= 0xffff || (length >> 63) != 0) return fail("bad frame size");
      header = 10;
    }
    if (control && (!fin || length > k_most_control)) return fail("bad control frame");
    if (!control) {
      if (op == Opcode::continuation && !in_message_) return fail("bad continuation");
      if (op != Opcode::continuation && in_message_) return fail("bad continuation");
      const size_t so_far = in_message_ ? message_.size() : 0;
      // Judged from the header alone, before frame_need_ is set, so an oversized length never
      // makes room grow the buffer for it.
      if (length > most_message_ || so_far + length > most_message_) return fail("message too big");
    }
    uint8_t key[4] = {};
    if (masked) {
      if (held < header + 4) return {};
      std::memcpy(key, h + header, 4);
      header += 4;
    }
    if (held < header + length) {
      frame_need_ = static_cast<size_t>(header + length);
      return {};
    }
    frame_need_ = 0;
    char* payload = buffer_.data() + begin_ + header;
    const size_t size = static_cast<size_t>(length);
    // A text that unmasks to ASCII alone is UTF-8 already: the check is
    // made on the way through, not in a second pass.
    const bool ascii = masked && mask_seeing_ascii(payload, size, key, 0);
    // The bytes are unmasked once only, since the whole frame was here and begin_ now passes it.
    // Nothing is moved, so the view stays good.
    begin_ += header + size;
    const std::string_view bytes(payload, size);

    Event e;
    if (control) {
      if (op == Opcode::close) {
        if (size == 1) return fail("bad close frame");
        if (size >= 2) {
          // The code is big-endian: 03 e8 gives 1000. The payload handed out still includes these
          // two bytes.
          e.close_code = static_cast<uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                               static_cast<unsigned char>(bytes[1]));
          if (!valid_utf8(bytes.substr(2))) return fail("bad close frame");
        }
        e.kind = Kind::close;
      } else {
        e.kind = op == Opcode::ping ? Kind::ping : Kind::pong;
      }
      e.payload = bytes;
      return e;
    }
    if (!in_message_ && fin) {
      if (op == Opcode::text && !ascii && !valid_utf8(bytes)) return fail("bad UTF-8 in a text message");
      e.kind = op == Opcode::text ? Kind::text : Kind::binary;
      e.payload = bytes;
      return e;
    }
    if (!in_message_) {
      // The fragment is copied out because room may reuse the buffer before the next one arrives;
      // control frames may come in between and leave message_ alone. The opcode is kept since
      // later fragments say only continuation.
      in_message_ = true;
      message_op_ = op;
      message_.assign(bytes);
      continue;
    }
    message_.append(bytes);
    if (!fin) continue;
    in_message_ = false;
    // Checked on the joined text, as a character may be split between two fragments.
    if (message_op_ == Opcode::text && !valid_utf8(message_)) return fail("bad UTF-8 in a text message");
    e.kind = message_op_ == Opcode::text ? Kind::text : Kind::binary;
    e.payload = message_;
    return e;
  }
}

}  // namespace tovan::ws
