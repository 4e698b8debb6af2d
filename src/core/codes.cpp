#include "core/codes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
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

std::string machine_pc_id_from_output(std::string_view output) {
  auto words = split_white(utf8_lossy(output));
  if (words.empty() || words.back().size() < 8) return {};
  const std::string input = "tovan-pc-id:" + words.back();
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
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
  if (n && RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("the system random source failed");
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
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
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
