/*
 * Signs test downloads with a fresh Ed25519 key and serves them, along with canned answers, from a
 * local HTTP server. answer() stores a list of replies for a target, manifest() and offer() are
 * built on it, and the handler set in the constructor picks from that list as requests come in.
 * The lists and their turn counters are used by both the test and the handler, so both sides take
 * mutex_.
 */
#include "support/update_service.h"

#include <openssl/evp.h>

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovan::test {

UpdateSigner::UpdateSigner() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
    throw std::runtime_error("no Ed25519 key pair");
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
}

UpdateSigner::~UpdateSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::array<uint8_t, 32> UpdateSigner::public_key() const {
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), out.data(), &len);
  return out;
}

std::string UpdateSigner::public_key_hex() const {
  std::string hex;
  for (uint8_t b : public_key()) hex += fmt::format("{:02x}", b);
  return hex;
}

// Ed25519 does its own hashing, so the digest stays null and the whole message goes through in one
// call. Its signature is 64 bytes, which sizes the buffer.
std::string UpdateSigner::sign(std::string_view message) const {
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("signing failed");
  EVP_MD_CTX_free(ctx);
  return sig;
}

FakeUpdateService::FakeUpdateService() {
  // Answers by target, query included, whatever the method.
  server_.otherwise([this](const FakeRequest& request) {
    UpdateAnswer a{404, "Not Found"};
    {
      std::lock_guard lock(mutex_);
      if (auto it = answers_.find(request.target); it != answers_.end() && !it->second.empty()) {
        auto& turn = served_[request.target];
        // The turn is clamped to the last index: with two answers, turns 0, 1 and 2 give answers
        // 0, 1 and 1. The check for an empty list keeps size() - 1 from wrapping.
        a = it->second[std::min(turn, it->second.size() - 1)];
        ++turn;
      }
    }
    FakeAnswer answer;
    answer.status = a.status;
    answer.content_type = "application/octet-stream";
    answer.pieces.push_back({0, a.cut_short ? a.body.substr(0, a.body.size() / 2) : a.body});
    answer.cut_short = a.cut_short;
    return answer;
  });
}

void FakeUpdateService::answer(const std::string& path, std::vector<UpdateAnswer> answers) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answers);
  // A replaced list starts again from its first answer.
  served_[path] = 0;
}

void FakeUpdateService::manifest(const std::string& version, const std::string& url) {
  answer("/downloads/desktop.json", {{200, nlohmann::json{{"version", version}, {"url", url}}.dump()}});
}

std::string FakeUpdateService::offer(const std::string& name, const std::string& bytes, const UpdateSigner& signer) {
  answer("/downloads/" + name, {{200, bytes}});
  answer("/downloads/" + name + ".sig", {{200, signer.sign(bytes)}});
  return base_url() + "/downloads/" + name;
}

std::vector<std::string> FakeUpdateService::requested_targets() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.target);
  return out;
}

}  // namespace tovan::test
