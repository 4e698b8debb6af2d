#include "core/text_utils.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/rfc3339.h"
#include "core/text_search.h"
#include "core/utf8.h"

namespace tovan {
namespace {

TEST(TextUtils, LowerCaseFollowsUnicode) {
  EXPECT_EQ(lower_case("ÄBC Straße"), "äbc straße");
  EXPECT_EQ(lower_case("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(lower_case("İ"), "i̇");
  EXPECT_EQ(ascii_lower("ÄB"), "Äb");
}

TEST(TextUtils, CountsAndClipsByCharacters) {
  EXPECT_EQ(char_count("añ€😀"), 4u);
  EXPECT_EQ(char_count("\xff\xfe"), 2u);  // each invalid byte is one character
  EXPECT_EQ(first_chars("añ€😀x", 4), "añ€😀");
  EXPECT_EQ(clip_chars("añ€😀x", 4, "…"), "añ€😀…");
  EXPECT_EQ(clip_chars("añ€😀", 4, "…"), "añ€😀");
}

TEST(TextUtils, ClipsLongMixedTextsByCharacters) {
  // Runs of ASCII long enough to be counted eight bytes at a time, broken by
  // characters of two to four bytes and by invalid bytes at every offset.
  const std::string pieces[] = {"é", "€", "😀", "\xff", "\xe2\x82", "\x80\x80\x80\x80\x80"};
  for (size_t at = 0; at < 17; ++at)
    for (const auto& piece : pieces) {
      const std::string text = std::string(at, 'a') + piece + std::string(20, 'b') + piece + "c";
      const size_t chars = char_count(text);
      for (size_t n = 0; n <= chars + 1; ++n) {
        SCOPED_TRACE(testing::Message() << at << " " << n);
        const auto head = first_chars(text, n);
        EXPECT_EQ(char_count(head), std::min(n, chars));
        // Never a character cut in two: the rest counts what is left.
        EXPECT_EQ(char_count(text.substr(head.size())), chars - std::min(n, chars));
      }
    }
}

TEST(TextUtils, FindsTextsAsStringViewDoes) {
  struct Case {
    std::string_view text, needle;
  };
  const Case cases[] = {
      {"", ""},       {"", "a"},          {"a", ""},           {"\n\nAttached: x\n\nAttached: y", "\n\nAttached: "},
      {"\n\n\n", "\n\n"}, {"aaaa", "aa"}, {"abc", "abcd"},      {"abc", "abc"},
      {"x\n\nAttached:", "\n\nAttached: "}, {std::string_view("a\0b\0b", 5), std::string_view("\0b", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" \"" << c.needle << '"');
    EXPECT_EQ(find_last(c.text, c.needle), c.text.rfind(c.needle));
    for (size_t from = 0; from <= c.text.size() + 1; ++from)
      EXPECT_EQ(find_text(c.text, c.needle, from), c.text.find(c.needle, from)) << from;
  }
}

TEST(TextUtils, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_view("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(trim_end_white("x\u2029"), "x");
  EXPECT_EQ(trim_start_white("\u2003x "), "x ");
  EXPECT_EQ(trim_white_view("   "), "");
  // Only tab to carriage return and the space are white among ASCII bytes.
  EXPECT_EQ(trim_white_view("\t\v\f\r\n \x1f a \x1c\x08 \t"), "\x1f a \x1c\x08");
  EXPECT_EQ(trim_white_view(" \u00a0x\u2003\n"), "x");
  EXPECT_EQ(trim_end_white("a\xe2\x80"), "a\xe2\x80");  // a cut sequence is not white space
  // trim_white also makes the text valid UTF-8.
  EXPECT_EQ(trim_white("\u3000 a\u00a0b \u2029\n"), "a\u00a0b");
  EXPECT_EQ(trim_white(" \t\r\n"), "");
  EXPECT_EQ(trim_white(""), "");
  EXPECT_EQ(trim_white("😀 x 😀"), "😀 x 😀");
  EXPECT_EQ(trim_white(" a\xff "), "a\uFFFD");
}

TEST(TextUtils, SplitsLinesLikeTextFiles) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(text_lines(""), V{});
  EXPECT_EQ(text_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(text_lines("\n"), (V{""}));
  EXPECT_EQ(text_lines("a\n\nb\r"), (V{"a", "", "b\r"}));
  EXPECT_EQ(last_path_component("C:\\x\\a.png"), "a.png");
  EXPECT_EQ(last_path_component("dir/"), "");
  EXPECT_EQ(replace_all("a__b__c", "__", " › "), "a › b › c");
}

TEST(Rfc3339, ReadsTimesWithOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-03-01T12:30:05.123Z", 1740832205123},
      {"2025-03-01T12:30:05.1239Z", 1740832205123},
      {"2025-03-01T14:30:05.5+02:00", 1740832205500},
      {"2025-03-01t12:30:05z", 1740832205000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-03-01T12:30:05", std::nullopt},
      {"2025-03-01T12:30:05.Z", std::nullopt},
      {"2025-3-01T12:30:05Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T12:30:05Zx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_to_ms(c.text), c.ms) << c.text;
  for (int64_t ms : {int64_t{0}, int64_t{1740832205123}, int64_t{-1}, int64_t{951782400000}})
    EXPECT_EQ(rfc3339_to_ms(ms_to_rfc3339(ms)), ms);
  EXPECT_EQ(ms_to_rfc3339(1740832205123), "2025-03-01T12:30:05.123Z");
}

TEST(Base64, DecodesOnlyStrictPaddedText) {
  EXPECT_EQ(base64_decode_strict("aGVsbG8="), "hello");
  EXPECT_EQ(base64_decode_strict("aGk="), std::optional<std::string>("hi"));
  EXPECT_EQ(base64_decode_strict("aA=="), "h");
  EXPECT_EQ(base64_decode_strict(""), "");
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aG=sbG8=", "aGk9=", "aB==", "aGVsbG8-", "====", "a==="})
    EXPECT_EQ(base64_decode_strict(bad), std::nullopt) << bad;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n < 5; ++n) EXPECT_EQ(base64_decode_strict(base64_encode(all.substr(n))), all.substr(n));
  // A bad symbol anywhere in a long text, not only in its last group.
  std::string long_text = base64_encode(all + all);
  for (size_t at : {size_t{0}, size_t{101}, long_text.size() - 5}) {
    auto broken = long_text;
    broken[at] = '*';
    EXPECT_EQ(base64_decode_strict(broken), std::nullopt) << at;
  }
  // Every length across the 12-byte blocks of the fast path, against a
  // plain bit-by-bit encoding.
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (size_t n = 0; n < 100; ++n) {
    std::string bits, plain;
    for (unsigned char c : bytes)
      for (int b = 7; b >= 0; --b) bits += (c >> b) & 1 ? '1' : '0';
    while (bits.size() % 6) bits += '0';
    for (size_t i = 0; i < bits.size(); i += 6) plain += alphabet[std::stoi(bits.substr(i, 6), nullptr, 2)];
    while (plain.size() % 4) plain += '=';
    ASSERT_EQ(base64_encode(bytes), plain) << n;
    ASSERT_EQ(base64_decode_strict(plain), bytes) << n;
    bytes.push_back(static_cast<char>(n * 97 + 13));
  }
  // A bad symbol at any place of the 32- and 16-symbol blocks and of the
  // last group, and a good text whose length ends at every block boundary.
  const std::string good = base64_encode(all.substr(0, 150));
  for (size_t at = 0; at < good.size(); ++at) {
    auto broken = good;
    broken[at] = at % 3 ? '.' : '\x80';
    ASSERT_EQ(base64_decode_strict(broken), std::nullopt) << at;
  }
  for (size_t n = 0; n <= 150; n += 3)
    ASSERT_EQ(base64_decode_strict(base64_encode(all.substr(0, n))), all.substr(0, n)) << n;
  // Padding is a symbol like any other before the last group.
  for (size_t at = 0; at + 4 < good.size(); ++at) {
    auto padded = good;
    padded[at] = '=';
    ASSERT_EQ(base64_decode_strict(padded), std::nullopt) << at;
  }
  std::string framed = "{\"chunk\":\"";
  base64_append(framed, "hello");
  EXPECT_EQ(framed, "{\"chunk\":\"aGVsbG8=");
  // Decoding into a used buffer leaves none of its old text, good or bad.
  std::string reused(1000, 'x');
  EXPECT_TRUE(base64_decode_into(reused, "aGk="));
  EXPECT_EQ(reused, "hi");
  EXPECT_FALSE(base64_decode_into(reused, "aG$="));
  EXPECT_EQ(reused, "");
}

// Each vector path this processor has (the rest are skipped), set beside the
// scalar code: the same text for every length across their 12- and 24-byte
// blocks and the hand-overs between them, at several offsets, masked and
// not, and the same refusals.
class Base64Paths : public ::testing::Test {
 protected:
  void TearDown() override { base64_use_path(base64_widest_path()); }
  static std::vector<Base64Path> vector_paths() {
    std::vector<Base64Path> out;
    for (auto p : {Base64Path::ssse3, Base64Path::avx2, Base64Path::avx512vl})
      if (p <= base64_widest_path()) out.push_back(p);
    return out;
  }
};

TEST_F(Base64Paths, EncodeAndDecodeAsTheScalarCode) {
  std::string source(70100, '\0');
  uint32_t x = 2463534242u;
  for (char& c : source) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  struct Case {
    size_t offset, size;
    bool masked;
  };
  std::vector<Case> cases;
  for (size_t size = 0; size <= 300; ++size)
    for (size_t offset : {0, 1, 7, 50})
      for (bool masked : {false, true}) cases.push_back({offset, size, masked});
  for (size_t size : {1000, 4095, 4096, 65535, 65536, 65537, 70000})
    for (size_t offset : {0, 3})
      for (bool masked : {false, true}) cases.push_back({offset, size, masked});
  static constexpr uint8_t key[4] = {0x3a, 0x91, 0xc4, 0x07};
  // Each input in a buffer of its own, so a read past its end is one past an allocation.
  auto encode = [&](const Case& c) {
    const std::string bytes = source.substr(c.offset, c.size);
    std::string out = "head";
    base64_append_masked(out, bytes, c.masked ? key : nullptr);
    return out;
  };
  ASSERT_EQ(base64_use_path(Base64Path::scalar), Base64Path::scalar);
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(encode(c));
  for (Base64Path path : vector_paths()) {
    ASSERT_EQ(base64_use_path(path), path);
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      ASSERT_EQ(encode(c), expected[i]) << int(path) << " " << c.offset << " " << c.size << " " << c.masked;
      if (c.masked) continue;
      ASSERT_EQ(base64_decode_strict(expected[i].substr(4)), source.substr(c.offset, c.size))
          << int(path) << " " << c.offset << " " << c.size;
    }
  }
}

TEST_F(Base64Paths, RefuseABadSymbolAnywhere) {
  std::string bytes;
  for (int i = 0; i < 225; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  const std::string good = base64_encode(bytes);  // 300 symbols: many 32- and 16-symbol blocks and a tail
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bad_symbols;
  for (int c = 0; c < 256; ++c)
    if (alphabet.find(static_cast<char>(c)) == std::string_view::npos) bad_symbols.push_back(static_cast<char>(c));
  for (Base64Path path : vector_paths()) {
    ASSERT_EQ(base64_use_path(path), path);
    ASSERT_EQ(base64_decode_strict(good), bytes) << int(path);
    // Every place, each with another bad byte; and every bad byte at the
    // edges of the blocks.
    for (size_t at = 0; at < good.size(); ++at) {
      auto broken = good;
      broken[at] = bad_symbols[at % bad_symbols.size()];
      ASSERT_EQ(base64_decode_strict(broken), std::nullopt) << int(path) << " " << at;
      if (at + 4 < good.size()) {
        broken[at] = '=';
        ASSERT_EQ(base64_decode_strict(broken), std::nullopt) << int(path) << " " << at;
      }
    }
    for (size_t at : {0, 15, 16, 31, 32, 47, 63, 64, 127, 128, 191, 200, 255})
      for (char symbol : bad_symbols) {
        auto broken = good;
        broken[at] = symbol;
        ASSERT_EQ(base64_decode_strict(broken), std::nullopt) << int(path) << " " << at << " " << int(symbol);
      }
  }
}

TEST(Base64, UrlSafeFormDropsPaddingAndRoundTrips) {
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(base64url_decode("-_8="), "\xfb\xff");
  for (const char* bad : {"+_8", "-/8", "a", "ab$d"}) EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n < 5; ++n) EXPECT_EQ(base64url_decode(base64url_encode(all.substr(n))), all.substr(n));
}

TEST(Utf8, ValidityCheckSkipsAsciiRunsAndStillFindsFaults) {
  std::string long_ascii(1000, 'a');
  EXPECT_TRUE(utf8_valid(long_ascii));
  EXPECT_FALSE(utf8_valid(long_ascii + "\xc3"));
  EXPECT_FALSE(utf8_valid(std::string(13, 'b') + "\xed\xa0\x80" + std::string(20, 'c')));
  EXPECT_TRUE(utf8_valid(std::string(9, 'x') + "€" + std::string(9, 'y')));
  size_t i = 0;
  EXPECT_EQ(utf8_next("€", i), U'€');
  EXPECT_EQ(i, 3u);
}

}  // namespace
}  // namespace tovan
