// Small readers of outside text: Base64 (both alphabets), UTF-8 and RFC 3339
// times, each written back and read again.
#include "core/base64.h"
#include "core/rfc3339.h"
#include "core/utf8.h"
#include "fuzz_target.h"

namespace tovan::fuzz {

void run_one(std::string_view input) {
  FUZZ_CHECK(base64_decode_strict(base64_encode(input)) == std::string(input));
  FUZZ_CHECK(base64url_decode(base64url_encode(input)) == std::string(input));
  if (const auto bytes = base64_decode_strict(input)) {
    FUZZ_CHECK(base64_encode(*bytes) == input);
    std::string into;
    FUZZ_CHECK(base64_decode_into(into, input) && into == *bytes);
  }
  (void)base64url_decode(input);

  const std::string lossy = utf8_lossy(input);
  FUZZ_CHECK(utf8_valid(lossy));
  FUZZ_CHECK(utf8_valid(input) == (lossy == input));
  FUZZ_CHECK(utf8_encode(utf8_decode_lossy(input)) == lossy);
  (void)split_white(input);
  (void)trim_white(input);

  if (const auto ms = rfc3339_to_ms(input)) FUZZ_CHECK(rfc3339_to_ms(ms_to_rfc3339(*ms)) == ms);
}

}  // namespace tovan::fuzz
