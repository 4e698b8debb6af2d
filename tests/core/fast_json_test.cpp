#include "core/fast_json.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

using nlohmann::json;

TEST(FastJson, GivesWhatNlohmannGives) {
  const char* texts[] = {
      R"({"a":1,"b":-2,"c":1.5,"d":1e3,"e":18446744073709551615,"f":-9223372036854775808,"g":true,"h":null})",
      R"({"big":123456789012345678901234567890})",
      R"({"k":1,"k":2})",
      "\xEF\xBB\xBF{\"bom\":1}",
      R"({"s":"caf\u00e9 \ud83d\ude00 \"q\" \\ \n"})",
      R"({"lone":"\ud800"})",
      R"([1,[2,[3,{"x":[]}]],{}])",
      R"("just a string")",
      "  {\"spaced\" : [ 1 , 2 ] }  ",
      "{\"nul\":\"a\\u0000b\"}",
      R"({"a":1,})",
      R"({"a":1} trailing)",
      "",
      "not json",
      "{\"raw\":\"tab\there\"}",
      "-0",
      "0.1e-400",
  };
  for (const char* t : texts) {
    const json ours = parse_other_json(t);
    const json theirs = json::parse(t, nullptr, false);
    EXPECT_EQ(ours.is_discarded(), theirs.is_discarded()) << t;
    if (!theirs.is_discarded()) {
      EXPECT_EQ(ours, theirs) << t;
      EXPECT_EQ(ours.dump(), theirs.dump()) << t;
    }
  }
  // Non-negative integers are unsigned and negative ones signed, as nlohmann keeps them.
  const json v = parse_other_json(R"({"p":5,"n":-5})");
  EXPECT_TRUE(v["p"].is_number_unsigned());
  EXPECT_TRUE(v["n"].is_number_integer() && !v["n"].is_number_unsigned());
}

TEST(FastJson, ParsesALargeDocument) {
  std::string big = R"({"text":")" + std::string(5'000'000, 'x') + R"("})";
  const json v = parse_other_json(big);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["text"].get_ref<const std::string&>().size(), 5'000'000u);
}

}  // namespace
}  // namespace tovan
