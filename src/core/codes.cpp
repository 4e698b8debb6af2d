#include "core/codes.h"

#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

#include "core/utf8.h"
#include "platform/system.h"

namespace tovan {

std::string pc_name() {
  std::string candidate;
  if (const char* v = std::getenv("COMPUTERNAME"); v && utf8_valid(v)) {
    candidate = v;
  } else {
    auto text = platform::read_small_file("/etc/hostname");
    if (!text || !utf8_valid(*text)) return "This PC";
    candidate = std::move(*text);
  }
  auto trimmed = trim_white(candidate);
  return trimmed.empty() ? "This PC" : trimmed;
}

namespace {

// OpenSSL's one-shot SHA256() fetches the digest from its provider, and the
// first fetch sets up the library's context: its configuration file, the
// providers and their name tables, some milliseconds and a hundred page
// faults, in the middle of the start (the PC id check) or of a phone's first
// guarded request. The direct functions hash the same bytes with the same
// code, without that set-up. They are marked deprecated for new code in
// OpenSSL 3 but remain part of its API.
std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, text.data(), text.size());
  SHA256_Final(digest.data(), &ctx);
#pragma GCC diagnostic pop
  return digest;
}

}  // namespace

std::string machine_pc_id_from_output(std::string_view output) {
  auto words = split_white(utf8_lossy(output));
  if (words.empty() || words.back().size() < 8) return {};
  const auto digest = sha256("tovan-pc-id:" + words.back());
  std::string id;
  for (int i = 0; i < 8; ++i) id.push_back(k_code_alphabet[digest[i] % 31]);
  return id;
}

std::string machine_pc_id() {
  auto id = machine_pc_id_from_output(platform::machine_id_text());
  return id.empty() ? random_code(8) : id;
}

namespace {
void fill_random(unsigned char* out, size_t n) {
  if (!platform::random_fill(out, n)) throw std::runtime_error("the system random source failed");
}
}  // namespace

std::string random_code(size_t n) {
  std::string out;
  out.reserve(n);
  // Rejection sampling: 248 = 8 * 31 keeps every symbol equally likely.
  unsigned char buf[64];
  while (out.size() < n) {
    fill_random(buf, sizeof buf);
    for (unsigned char b : buf) {
      if (b >= 248) continue;
      out.push_back(k_code_alphabet[b % 31]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string make_access_code() {
  const auto c = random_code(12);
  return "tovan-" + c.substr(0, 4) + "-" + c.substr(4, 4) + "-" + c.substr(8, 4);
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  fill_random(out.data(), n);
  return out;
}

std::string sha256_hex(std::string_view text) {
  const auto digest = sha256(text);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace tovan
