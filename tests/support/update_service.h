#pragma once
// A loopback stand-in for the maker's update service, and an Ed25519 key pair
// made for the test that signs what it offers.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http.h"

namespace tovan::test {

class UpdateSigner {
 public:
  UpdateSigner();
  ~UpdateSigner();
  UpdateSigner(const UpdateSigner&) = delete;
  std::array<uint8_t, 32> public_key() const;
  std::string public_key_hex() const;
  // The raw 64-byte signature of the message.
  std::string sign(std::string_view message) const;

 private:
  void* key_;  // EVP_PKEY
};

struct UpdateAnswer {
  int status = 200;
  std::string body;
  bool cut_short = false;  // sends half the body, then closes
};

class FakeUpdateService {
 public:
  FakeUpdateService();
  std::string base_url() const { return server_.base_url(); }
  // The answers for a target (path and query), in turn; the last one repeats.
  // Other targets get 404.
  void answer(const std::string& path, std::vector<UpdateAnswer> answers);
  // The manifest's answer: {"version": version, "url": url}.
  void manifest(const std::string& version, const std::string& url);
  // Serves the bytes at /downloads/<name> and their signature at ".sig";
  // gives the file's address.
  std::string offer(const std::string& name, const std::string& bytes, const UpdateSigner& signer);
  std::vector<std::string> requested_targets() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<UpdateAnswer>> answers_;
  std::map<std::string, size_t> served_;
  FakeHttpServer server_;
};

}  // namespace tovan::test
