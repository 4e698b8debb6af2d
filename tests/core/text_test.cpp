#include <gtest/gtest.h>

#include "core/text.h"
#include "core/utf8.h"

namespace tovan {
namespace {

struct ClipCase {
  std::string in;
  size_t n;
  std::string want;
};

TEST(SquashAndClip, FoldsWhiteSpaceAndClipsByCharacter) {
  const std::string fifty(50, 'a');
  const ClipCase cases[] = {
      {"", 10, ""},
      {" \t\n ", 10, ""},
      {"one  two\n\tthree", 100, "one two three"},
      {fifty, 48, std::string(48, 'a') + "…"},
      {fifty, 50, fifty},
      // Counted in characters, not bytes: five two-byte letters fit in 5.
      {"ééééé", 5, "ééééé"},
      {"éééééé", 5, "ééééé…"},
      // Unicode white space (no-break space, ideographic space) folds too.
      {"a\u00A0\u00A0b\u3000c", 10, "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(squash_and_clip(c.in, c.n), c.want) << c.in;
}

TEST(CleanDisplayName, DropsControlQuotesBracketsAndLimitsTo60) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"\"Anna\" [phone]", "Anna phone"},
      {std::string(100, 'x'), std::string(60, 'x')},
      {"\x01\x02\x1f\x7f", ""},
      {"two  spaces", "two spaces"},
      {"line\nbreak", "linebreak"},  // a line break is a control character, dropped, not a space
      {"\u0085\u009f name", "name"},  // C1 controls dropped
      {std::string(70, 'e').replace(0, 0, "  "), std::string(58, 'e')},  // limit before folding
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_name(c.in), c.want) << c.in;
  // 60 characters, not bytes.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "ж";
  EXPECT_EQ(utf8_decode_lossy(clean_display_name(wide)).size(), 60u);
}

TEST(Utf8, LossyDecodingReplacesBrokenSequences) {
  EXPECT_EQ(utf8_lossy("ok\xff!"), "ok\uFFFD!");
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\uFFFD");
  EXPECT_TRUE(utf8_valid("ж\uFFFD"));
  EXPECT_FALSE(utf8_valid("\xc0\xaf"));  // overlong
  EXPECT_FALSE(utf8_valid("\xed\xa0\x80"));  // surrogate
}

}  // namespace
}  // namespace tovan
