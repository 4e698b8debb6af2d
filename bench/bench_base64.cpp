// Base64 as the relay uses it, on each vector path this processor has
// (scalar, SSSE3, AVX2, AVX2 with AVX-512VL's help in encoding): 64 KiB
// pieces encoded with a websocket mask into a reused frame buffer, and their
// encodings decoded strictly into a reused buffer. Three inputs:
//  - cached: one 64 KiB piece over and over (the loops' own speed);
//  - warm:   the pieces of one 100 MB buffer, the same buffer every round;
//  - cold:   the pieces of a 100 MB buffer written anew just before each
//            round (as a relayed answer is, by the thread that read it).
// Each round takes the input in 4 MiB segments and hands them to the paths
// in turn (shifted by one every round), so every path sees as much of it,
// equally cold, and a machine whose speed drifts (a shared VM) moves all the
// paths alike. Prints the median MB/s of the bytes encoded (for decoding:
// of the bytes that come out) over every segment of every round.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovan::Base64Path;

constexpr size_t k_piece = 64 * 1024;
constexpr size_t k_segment = 64 * k_piece;  // 4 MiB
constexpr size_t k_segments = 24;
constexpr size_t k_total = k_segments * k_segment;  // about 100 MB
constexpr int k_rounds = 8;
constexpr uint8_t k_key[4] = {0x3a, 0x91, 0xc4, 0x07};
// Each piece's encoding: 65536 bytes are 21845 groups of three and one byte more.
constexpr size_t k_piece_text = (k_piece + 2) / 3 * 4;

const char* name_of(Base64Path path) {
  switch (path) {
    case Base64Path::scalar: return "scalar";
    case Base64Path::ssse3: return "SSSE3";
    case Base64Path::avx2: return "AVX2";
    case Base64Path::avx512vl: return "AVX-512VL";
  }
  return "?";
}

// Bytes that vary, made fast: a 64-bit xorshift, different for every seed.
void fill(char* p, size_t n, uint64_t seed) {
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, 8);
  }
  std::memcpy(p + i, &x, n - i);
}

// Each piece's encoding, one after another, with the widest path.
void encode_pieces(std::string& text, const char* data) {
  text.clear();
  text.reserve(k_total / k_piece * k_piece_text);
  for (size_t at = 0; at < k_total; at += k_piece) tovan::base64_append(text, std::string_view(data + at, k_piece));
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<Base64Path> paths;
  for (auto p : {Base64Path::scalar, Base64Path::ssse3, Base64Path::avx2, Base64Path::avx512vl})
    if (p <= tovan::base64_widest_path()) paths.push_back(p);
  std::map<std::pair<std::string, Base64Path>, std::vector<double>> rates;  // by "encode cached" etc. and path
  std::string frame, out;
  bool ok = true;
  std::unique_ptr<char[]> warm(new char[k_total]), cold(new char[k_total]);
  fill(warm.get(), k_total, 1);
  std::string warm_text, cold_text;
  encode_pieces(warm_text, warm.get());
  std::string piece(k_piece, '\0');
  fill(piece.data(), piece.size(), 3);
  std::string piece_text;
  tovan::base64_append(piece_text, piece);

  // One segment on one path: its 64 pieces (or the cached piece 64 times).
  auto encode_segment = [&](const char* segment, bool cached) {
    const auto start = Clock::now();
    for (size_t at = 0; at < k_segment; at += k_piece) {
      frame.clear();
      tovan::base64_append_masked(frame, cached ? std::string_view(piece) : std::string_view(segment + at, k_piece),
                                  k_key);
    }
    return seconds_since(start);
  };
  auto decode_segment = [&](const char* text, bool cached) {
    const auto start = Clock::now();
    for (size_t at = 0; at < k_segment / k_piece; ++at) {
      ok &= tovan::base64_decode_into(
          out, cached ? std::string_view(piece_text) : std::string_view(text + at * k_piece_text, k_piece_text));
    }
    return seconds_since(start);
  };
  for (int round = 0; round < k_rounds; ++round) {
    // New bytes and their encoding, written just before they are read.
    fill(cold.get(), k_total, 100 + static_cast<uint64_t>(round));
    encode_pieces(cold_text, cold.get());
    struct Input {
      const char* name;
      const char* bytes;
      const std::string& text;
      bool cached;
    };
    const Input inputs[] = {{"cached", nullptr, piece_text, true},
                            {"warm", warm.get(), warm_text, false},
                            {"cold", cold.get(), cold_text, false}};
    for (const Input& input : inputs) {
      for (bool encoding : {true, false}) {
        const std::string what = fmt::format("{} {}", encoding ? "encode" : "decode", input.name);
        for (size_t s = 0; s < k_segments; ++s) {
          const Base64Path path = paths[(s + static_cast<size_t>(round)) % paths.size()];
          tovan::base64_use_path(path);
          const char* bytes = input.bytes ? input.bytes + s * k_segment : nullptr;
          const char* text = input.text.data() + s * (k_segment / k_piece) * k_piece_text;
          const double seconds = encoding ? encode_segment(bytes, input.cached) : decode_segment(text, input.cached);
          rates[{what, path}].push_back(static_cast<double>(k_segment) / seconds / 1e6);
        }
        tovan::base64_use_path(tovan::base64_widest_path());
      }
    }
  }
  ok &= tovan::base64_decode_into(out, std::string_view(warm_text).substr(0, k_piece_text)) &&
        out == std::string_view(warm.get(), k_piece);
  if (!ok) {
    std::fprintf(stderr, "a decoding failed\n");
    return 1;
  }
  std::FILE* load = std::fopen("/proc/loadavg", "r");
  char load_text[64] = "?";
  if (load) {
    if (!std::fgets(load_text, sizeof load_text, load)) load_text[0] = 0;
    std::fclose(load);
  }
  fmt::print("Base64 of 64 KiB pieces, MB/s of the bytes encoded, median of {} segments of 4 MiB a path (load {})\n",
             rates.begin()->second.size(), std::string(load_text, strcspn(load_text, "\n")));
  fmt::print("{:<14}", "");
  for (Base64Path path : paths) fmt::print("{:>10}", name_of(path));
  fmt::print("\n");
  for (const char* what :
       {"encode cached", "encode warm", "encode cold", "decode cached", "decode warm", "decode cold"}) {
    fmt::print("{:<14}", what);
    for (Base64Path path : paths) fmt::print("{:>10.0f}", median(rates[{what, path}]));
    fmt::print("\n");
  }
  return 0;
}
