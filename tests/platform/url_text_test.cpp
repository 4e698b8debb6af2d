/*
 * Runs tables of text through the decoders and encoders for URL components and form values.
 * percent_decode refuses the whole text for one bad escape, while form_decode keeps the bad "%" as
 * it stands and goes on. The encoder's rows are also decoded again, so each one checks both
 * directions.
 */
#include "platform/url_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovan::platform {
namespace {

using namespace std::string_literals;

// How each reading takes the same text: a path component (strict, '+' is a
// plus) and a form value (lenient, '+' is a space).
struct DecodeCase {
  std::string_view what;
  // A std::string with the s suffix, because a plain literal would end at the null byte in "a\0b".
  std::string text;
  std::optional<std::string> as_path;
  std::string as_form;
};

TEST(UrlText, DecodesPathsStrictlyAndFormsLeniently) {
  // A bad "%" uses up only itself: in "%4%41" the "%" and "4" pass through, then "%41" gives "A",
  // hence "%4A". Decoded output is not read again: "%2541" gives "%41", not "A".
  const std::vector<DecodeCase> cases = {
      {"plain", "get_state", "get_state", "get_state"},
      {"empty", "", "", ""},
      {"escapes in either case", "a%2fb%2Fc", "a/b/c", "a/b/c"},
      {"plus", "x+y", "x+y", "x y"},
      {"escaped plus", "x%2By", "x+y", "x+y"},
      {"escaped space", "x%20y", "x y", "x y"},
      {"bytes of UTF-8", "%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"bytes that are not UTF-8", "%FF%FE", "\xFF\xFE", "\xFF\xFE"},
      {"a null byte", "a%00b", "a\0b"s, "a\0b"s},
      {"raw bytes pass", "caf\xC3\xA9 x", "caf\xC3\xA9 x", "caf\xC3\xA9 x"},
      {"not hex", "%zz", std::nullopt, "%zz"},
      {"one hex digit then not", "%4G", std::nullopt, "%4G"},
      {"percent at the end", "abc%", std::nullopt, "abc%"},
      {"one digit at the end", "abc%4", std::nullopt, "abc%4"},
      {"lone percent before an escape", "%%41", std::nullopt, "%A"},
      {"bad escape overlapping a good one", "%4%41", std::nullopt, "%4A"},
      {"escaped percent", "100%25", "100%", "100%"},
      {"escaped percent stays one", "%2541", "%41", "%41"},
      {"bad escape then plus", "%+1", std::nullopt, "% 1"},
      {"escape at the very end", "a%41", "aA", "aA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.as_path) << c.what;
    EXPECT_EQ(form_decode(c.text), c.as_form) << c.what;
  }
}

TEST(UrlText, SplitsFormsIntoOrderedPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view text;
    Pairs pairs;
  };
  // The text is split before it is decoded, and only at the first "=": "k%3D=v%26w" gives "k=" and
  // "v&w", and "x=a=b" keeps its second "=". Empty pieces between "&" give no pair, but "=v" gives
  // one with an empty name. Repeated names stay, in order.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&b=x+y%2Bz&a=2", {{"a", "1"}, {"b", "x y+z"}, {"a", "2"}}},
      {"flag&=v&k=", {{"flag", ""}, {"", "v"}, {"k", ""}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"bad=%zz&c=%41", {{"bad", "%zz"}, {"c", "A"}}},
      {"k%3D=v%26w&x=a=b", {{"k=", "v&w"}, {"x", "a=b"}}},
      {"q+r=s+t", {{"q r", "s t"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_pairs(c.text), c.pairs) << c.text;
}

TEST(UrlText, EncodesComponentsAndForms) {
  struct Case {
    std::string text;
    std::string component;
    std::string form;
  };
  // The two encodings differ in three characters here: a component keeps "~" and writes "*" as %2A
  // and a space as %20, while a form writes "~" as %7E, keeps "*" and turns a space into "+".
  const std::vector<Case> cases = {
      {"", "", ""},
      {"AZaz09", "AZaz09", "AZaz09"},
      {"-._~*", "-._~%2A", "-._%7E*"},
      {"a b+c", "a%20b%2Bc", "a+b%2Bc"},
      {"/:?&=#%", "%2F%3A%3F%26%3D%23%25", "%2F%3A%3F%26%3D%23%25"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {"a\0b\xFF"s, "a%00b%FF", "a%00b%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text), c.component) << c.text;
    EXPECT_EQ(form_encode(c.text), c.form) << c.text;
    // What is encoded reads back the same.
    EXPECT_EQ(percent_decode(c.component), c.text) << c.text;
    EXPECT_EQ(form_decode(c.form), c.text) << c.text;
  }
}

}  // namespace
}  // namespace tovan::platform
