/*
 * Checks JSON reading in two steps: text is parsed under strict or lenient rules, then the parsed
 * value is read into a typed C++ value by read_json or read_record. The second step refuses wrong
 * types, numbers out of range and missing required fields. Writing goes the other way and fixes
 * the key order. Most type checks go through the small reads helper, which reports only success or
 * failure.
 */
#include "core/strict_json.h"

#include <gtest/gtest.h>

#include "core/records.h"

namespace tovan {
namespace {

TEST(StrictJson, TextRules) {
  struct Case {
    std::string text;
    bool strict_ok;
    bool lenient_ok;
  };
  // The two parsers differ only on repeated keys, which strict refuses at any depth. The repeat
  // must be within one object: {"a":{"k":1},"b":{"k":1}} passes both. A byte order mark, a form
  // feed, a comment, a trailing comma, broken UTF-8 or a second value fails both.
  const Case cases[] = {
      {R"({"a":1})", true, true},
      {" \t\r\n{\"a\":1} \t\r\n", true, true},
      {"\xEF\xBB\xBF{\"a\":1}", false, false},
      {R"({"a":1,"a":2})", false, true},
      {R"({"x":{"a":1,"b":{"a":1},"a":2}})", false, true},
      {R"([{"a":1},{"a":1,"a":1}])", false, true},
      {R"({"a":{"k":1},"b":{"k":1},"c":[{"k":1},{"k":2}]})", true, true},
      {R"({"a":1} {"b":2})", false, false},
      {R"({"a":1}x)", false, false},
      {"{\"a\":1}\f", false, false},
      {"{\"a\":\"\xFF\"}", false, false},
      {R"({"a":1,})", false, false},
      {"{\"a\":1} // note", false, false},
      {"", false, false},
      {"\"text\"", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_strict_json(c.text).has_value(), c.strict_ok) << c.text;
    EXPECT_EQ(parse_lenient_json(c.text).has_value(), c.lenient_ok) << c.text;
  }
  EXPECT_EQ((*parse_lenient_json(R"({"a":1,"a":2})"))["a"], 2);
}

template <class T>
bool reads(std::string_view text) {
  // The parse result is used unchecked on the next line, so callers must pass text that is valid
  // strict JSON.
  T out{};
  return read_json(*parse_strict_json(text), out).has_value();
}

TEST(StrictJson, IntegersAreWholeAndInRange) {
  EXPECT_TRUE(reads<uint16_t>("80"));
  EXPECT_TRUE(reads<uint16_t>("65535"));
  // The form counts as well as the value: 8787.0 and 1e2 are whole numbers, yet are refused for
  // being written as fractions or exponents.
  for (const char* bad : {"70000", "65536", "-1", "8787.5", "8.787e3", "8787.0", "1e2", "\"8787\"", "true", "null"})
    EXPECT_FALSE(reads<uint16_t>(bad)) << bad;

  EXPECT_TRUE(reads<int32_t>("-2147483648"));
  EXPECT_FALSE(reads<int32_t>("2147483648"));

  for (const char* good : {"-5", "0", "-0", "9223372036854775807", "-9223372036854775808"})
    EXPECT_TRUE(reads<int64_t>(good)) << good;
  // The first is one above the int64_t maximum, the second is 2 to the power 64 and exceeds even
  // the unsigned range, and the third is one below the minimum.
  for (const char* bad : {"9223372036854775808", "18446744073709551616", "-9223372036854775809", "1.5", "\"5\""})
    EXPECT_FALSE(reads<int64_t>(bad)) << bad;

  int64_t v = 0;
  ASSERT_TRUE(read_json(*parse_strict_json("-9223372036854775808"), v));
  EXPECT_EQ(v, INT64_MIN);
}

TEST(StrictJson, ContainersCheckEveryElement) {
  EXPECT_TRUE(reads<std::vector<std::string>>(R"(["a","b"])"));
  EXPECT_FALSE(reads<std::vector<std::string>>(R"(["a",1])"));
  EXPECT_FALSE(reads<std::vector<std::string>>(R"({"a":"b"})"));
  // The extra parentheses keep the macro from splitting its argument at the comma between the
  // template arguments.
  EXPECT_TRUE((reads<std::map<std::string, std::vector<std::string>>>(R"({"x":["a"],"y":[]})")));
  EXPECT_FALSE((reads<std::map<std::string, std::vector<std::string>>>(R"({"x":"a"})")));
  EXPECT_TRUE(reads<std::optional<std::string>>("null"));
  EXPECT_FALSE(reads<std::string>("null"));
}

TEST(StrictJson, RecordsReadFromObjectOrArray) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"d","name":"n","token_hash":"h","added":-5,"last_used":7,"extra":[1]})", true},
      {R"(["d","n","h",-5,7])", true},
      {R"(["d","n","h",-5])", false},             // required value left out
      {R"(["d","n","h",-5,7,8])", false},         // beyond the last field
      {R"({"id":"d","name":"n","token_hash":"h","added":1})", false},
      {R"({"id":"d","name":"n","token_hash":"h","added":1.5,"last_used":1})", false},
      {R"({"id":"d","name":null,"token_hash":"h","added":1,"last_used":1})", false},
      {R"("d")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads<Device>(c.text), c.ok) << c.text;

  Device device;
  ASSERT_TRUE(read_json(*parse_strict_json(R"(["d","n","h",-5,7])"), device));
  EXPECT_EQ(device, (Device{"d", "n", "h", -5, 7}));

  // Filled with "x" beforehand to show that reading {} resets absent fields to their defaults
  // instead of leaving old values behind.
  OtherPc pc{"x", "x", "x", "x"};
  ASSERT_TRUE(read_json(*parse_strict_json("{}"), pc));
  EXPECT_EQ(pc, OtherPc{});
  ASSERT_TRUE(read_json(*parse_strict_json(R"(["p","c"])"), pc));
  EXPECT_EQ(pc, (OtherPc{"p", "c", "", ""}));

  AiAccount account;
  ASSERT_TRUE(read_json(*parse_strict_json(R"({"id":"a"})"), account));
  EXPECT_EQ(account, (AiAccount{"a", "", ""}));
  EXPECT_FALSE(reads<AiAccount>(R"({"name":"a","key":"k"})"));
  EXPECT_FALSE(reads<Tokens>("{}"));
}

TEST(StrictJson, ErrorsNameTheKeyNotTheValue) {
  Device device;
  // The hash is read without trouble before "added" fails, so its text must not turn up in the
  // error message.
  auto r = read_json(*parse_strict_json(R"({"id":"d","name":"n","token_hash":"secret-hash","added":"x"})"), device);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("\"added\""), std::string::npos);
  EXPECT_EQ(r.error().find("secret-hash"), std::string::npos);
}

TEST(StrictJson, RecordsWriteKeysInFieldOrder) {
  EXPECT_EQ(write_json(Device{"d", "n", "h", -5, 7}).dump(),
            R"({"id":"d","name":"n","token_hash":"h","added":-5,"last_used":7})");
  EXPECT_EQ(pretty_json_text(OrderedJson::object()), "{}");
}

TEST(StrictJson, GenericValuesKeptAsTheyCameAndWrittenSorted) {
  struct Holder {
    Json any;
    std::vector<Json> list;
  };
  constexpr JsonField<Holder> fields[] = {json_field<&Holder::any>("any"), json_field<&Holder::list>("list")};
  const Json in = Json::parse(R"({"list":[null,1.5,"t"],"any":{"z":[{"b":1,"a":2}],"a":-1},"other":0})");
  Holder h{Json("default"), {}};
  ASSERT_TRUE(read_record(in, std::span<const JsonField<Holder>>(fields), h, RecordForm::object_only));
  EXPECT_EQ(h.any, in["any"]);
  EXPECT_EQ(h.list, in["list"].get<std::vector<Json>>());
  // Record keys follow the field table, so "any" comes before "list" although the input had them
  // reversed. Inside the generic value keys are sorted, putting "a" before "z".
  EXPECT_EQ(write_record(h, std::span<const JsonField<Holder>>(fields)).dump(),
            R"({"any":{"a":-1,"z":[{"a":2,"b":1}]},"list":[null,1.5,"t"]})");
  Holder missing{Json("default"), {}};
  // With read_record an absent key leaves the member as the caller set it, whereas an explicit
  // null below overwrites it.
  ASSERT_TRUE(read_record(Json::object(), std::span<const JsonField<Holder>>(fields), missing, RecordForm::object_only));
  EXPECT_EQ(missing.any, "default");
  // The generic reader takes null; only the typed ones refuse it.
  ASSERT_TRUE(read_record(Json::parse(R"({"any":null})"), std::span<const JsonField<Holder>>(fields), missing,
                          RecordForm::object_only));
  EXPECT_TRUE(missing.any.is_null());
}

}  // namespace
}  // namespace tovan
