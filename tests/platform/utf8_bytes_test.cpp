/*
 * Checks that malformed UTF-8 is replaced by U+FFFD one byte at a time while well-formed text
 * passes unchanged, and that the computer name is taken from the environment before the system and
 * comes out as valid UTF-8.
 */
#include <gtest/gtest.h>

#include "platform/network.h"
#include "platform/utf8_bytes.h"
#include "support/temp_dir.h"

namespace tovan::platform {
namespace {

TEST(Utf8Bytes, InvalidSequencesAreReplacedBytewise) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8_text(c.in), c.out);
    // The two functions must agree: text is valid exactly when the replacement leaves it as it
    // was.
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out);
  }
}

TEST(ComputerName, ComputernameThenHostnameThenTheSystemsName) {
  {
    test::ScopedEnv a("COMPUTERNAME", " Desk\xFF ");
    test::ScopedEnv b("HOSTNAME", "other");
    EXPECT_EQ(computer_name(), " Desk\xEF\xBF\xBD ") << "not trimmed";
  }
  {
    test::ScopedEnv a("COMPUTERNAME", nullptr);
    test::ScopedEnv b("HOSTNAME", "box-2");
    EXPECT_EQ(computer_name(), "box-2");
  }
  // With both variables unset the result depends on the machine, so only its encoding can be
  // checked.
  test::ScopedEnv a("COMPUTERNAME", nullptr);
  test::ScopedEnv b("HOSTNAME", nullptr);
  EXPECT_TRUE(valid_utf8(computer_name()));
}

}  // namespace
}  // namespace tovan::platform
