/*
 * Draws 32 random bytes on the first call and keeps their hexadecimal form for later callers.
 */
#include "core/local_call.h"

#include <fmt/format.h>

#include "core/codes.h"

namespace tovan {

const std::string& local_call_secret() {
  static const std::string secret = [] {
    std::string hex;
    for (uint8_t b : random_bytes(32)) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
    return hex;
  }();
  return secret;
}

}  // namespace tovan
