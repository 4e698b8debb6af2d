#include "platform/openssl_library.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace tovan::platform {
namespace {

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(k_digits[bytes[i] >> 4]);
    out.push_back(k_digits[bytes[i] & 15]);
  }
  return out;
}

// The program's calls into OpenSSL go through the forwarders, which load the
// library on the first of them: the digests of the standard test vectors come
// out right whichever call comes first.
TEST(OpensslLibrary, LoadsOnceAndForwardsEveryArgument) {
  unsigned char md[EVP_MAX_MD_SIZE];
  const std::string_view abc = "abc";
  SHA256(reinterpret_cast<const unsigned char*>(abc.data()), abc.size(), md);
  EXPECT_EQ(hex(md, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  ASSERT_TRUE(load_openssl());
  ASSERT_TRUE(load_openssl());  // loaded once; asking again is free

  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(abc.data(), abc.size(), md, &length, EVP_sha1(), nullptr), 1);
  EXPECT_EQ(hex(md, length), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // RFC 2202, HMAC-SHA1 test case 2.
  const std::string_view key = "Jefe";
  const std::string_view data = "what do ya want for nothing?";
  ASSERT_NE(HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &length),
            nullptr);
  EXPECT_EQ(hex(md, length), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

}  // namespace
}  // namespace tovan::platform
