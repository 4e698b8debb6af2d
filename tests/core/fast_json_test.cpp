/*
 * Holds the project's JSON readers and its compact writer to what nlohmann gives for the same
 * input, using nlohmann's own result as the expected value. parse_other_json reports failure as a
 * discarded value and read_other_json as an error text, while parse_other_json_picked may also
 * decline, leaving the caller to read the text whole. The depth cases send the same texts through
 * these readers and the separate nesting check, which must agree on where k_json_depth_limit
 * falls.
 */
#include "core/fast_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace tovan {
namespace {

using nlohmann::json;

// Only labels failing cases. Escaping everything outside ASCII and replacing broken UTF-8 keeps
// the label printable, and dump does not throw on bad bytes.
std::string compact_json_for_test(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

TEST(FastJson, GivesWhatNlohmannGives) {
  // Refused texts belong here as much as accepted ones: a trailing comma, text after the value,
  // empty input and a raw tab inside a string must be refused exactly when nlohmann refuses them.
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
    // The false turns exceptions off, so a bad text gives a discarded value that can be compared
    // with ours.
    const json theirs = json::parse(t, nullptr, false);
    EXPECT_EQ(ours.is_discarded(), theirs.is_discarded()) << t;
    if (!theirs.is_discarded()) {
      EXPECT_EQ(ours, theirs) << t;
      // Equality alone misses some differences: 0 and -0.0 compare equal but are written
      // differently.
      EXPECT_EQ(ours.dump(), theirs.dump()) << t;
    }
  }
  // Non-negative integers are unsigned and negative ones signed, as nlohmann keeps them.
  const json v = parse_other_json(R"({"p":5,"n":-5})");
  // Checked by type because nlohmann treats a signed 5 and an unsigned 5 as equal.
  EXPECT_TRUE(v["p"].is_number_unsigned());
  EXPECT_TRUE(v["n"].is_number_integer() && !v["n"].is_number_unsigned());
}

// The fast writer must give compact_json's bytes for every value: escapes,
// broken UTF-8, numbers of each kind, nesting and empty containers.
TEST(FastJson, CompactWriterGivesCompactJsonBytes) {
  // The string with a zero byte passes its length, 10, or it would end after "nul". "\xFF" and
  // "bad key" are separate literals because b, a and d are hex digits and would be read into the
  // escape. NaN has no JSON form and is written as null.
  json values[] = {
      json::parse(R"({"b":[1,-2,3.25,1e300,-0.0,0.1,18446744073709551615,-9223372036854775808],"a":{"z":{},"y":[]}})"),
      json("plain ascii"),
      json("caf\u00e9 \xF0\x9F\x98\x80 \"quoted\" back\\slash /slash"),
      json("controls \x01\x08\x09\x0A\x0B\x0C\x0D\x1F\x7F end"),
      json(std::string("nul\0inside", 10)),
      json("broken \xFF byte and \xC3 cut"),
      json("lone surrogate \xED\xA0\x80"),
      json({{"key \n\"odd\"", "v"}, {"\xFF" "bad key", 1}, {"", nullptr}, {"t", true}, {"f", false}}),
      json::array(),
      json::object(),
      json(nullptr),
      json(-42),
      json(std::numeric_limits<double>::quiet_NaN()),
      json::binary({1, 2, 3}),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(compact_json_for_test(value));
    // Unlike the label above, this leaves valid non-ASCII text as it is; only broken bytes are
    // replaced.
    EXPECT_EQ(fast_compact_json(value), value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  // A chat-sized document, with text that needs escaping in every message.
  json chat = {{"id", "c"}, {"messages", json::array()}};
  // The index goes into the id, text and time, so a message lost, repeated or out of place changes
  // the bytes.
  for (int i = 0; i < 500; ++i)
    chat["messages"].push_back({{"id", "m" + std::to_string(i)}, {"text", "line\nnext \"q\" \u00fc\t" + std::to_string(i)},
                                {"time", 1'700'000'000'000 + i}, {"ok", i % 2 == 0}});
  EXPECT_EQ(fast_compact_json(chat), chat.dump(-1, ' ', false, json::error_handler_t::replace));
}

TEST(FastJson, ParsesALargeDocument) {
  std::string big = R"({"text":")" + std::string(5'000'000, 'x') + R"("})";
  const json v = parse_other_json(big);
  ASSERT_TRUE(v.is_object());
  // get_ref looks at the string in place instead of copying five million characters.
  EXPECT_EQ(v["text"].get_ref<const std::string&>().size(), 5'000'000u);
}

}  // namespace
}  // namespace tovan

namespace tovan {
namespace {

// Depth 2 with "[", "1" and "]" gives [[1]]. An inner "{}" adds a level of its own, and an opening
// like {"a":[ adds two per turn, so depth counts repeats rather than levels.
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

struct DepthCase {
  const char* name;
  std::string text;
  // False means the text must be refused, whether it is otherwise valid or, like the unclosed one,
  // broken as well.
  bool admitted;
};

// Both the simdjson path and nlohmann's fallback (a byte-order mark, a huge
// integer) must draw the line at the same depth, for arrays and objects alike.
std::vector<DepthCase> depth_cases() {
  // The mixed cases need an even limit. With 100, 50 repeats of two levels reach 100 and the inner
  // {} makes 101; with 101, the same 50 repeats and {} would make only 101 and be allowed.
  const int limit = k_json_depth_limit;
  return {
      {"arrays at the limit", nested(limit, "[", "1", "]"), true},
      {"arrays past the limit", nested(limit + 1, "[", "1", "]"), false},
      {"empty arrays at the limit", nested(limit, "[", "", "]"), true},
      {"empty arrays past the limit", nested(limit + 1, "[", "", "]"), false},
      {"objects at the limit", nested(limit, "{\"k\":", "1", "}"), true},
      {"objects past the limit", nested(limit + 1, "{\"k\":", "1", "}"), false},
      {"innermost empty object past the limit", nested(limit, "[", "{}", "]"), false},
      {"mixed at the limit", nested(limit / 2, "{\"a\":[", "null", "]}"), true},
      {"mixed past the limit", nested(limit / 2, "{\"a\":[", "{}", "]}"), false},
      {"fallback at the limit", "\xEF\xBB\xBF" + nested(limit, "[", "1", "]"), true},
      {"fallback past the limit", "\xEF\xBB\xBF" + nested(limit + 1, "[", "1", "]"), false},
      {"huge integer past the limit", nested(limit + 1, "[", "123456789012345678901234567890", "]"), false},
      {"brackets inside strings do not count", nested(limit, "[", "\"[[[{{{\\\"[[[\"", "]"), true},
      {"far past the limit", nested(50'000, "[", "", "]"), false},
      {"far past the limit in objects", nested(50'000, "{\"a\":", "0", "}"), false},
      {"unclosed far past the limit", std::string(100'000, '['), false},
  };
}

TEST(FastJson, RefusesNestingPastTheLimit) {
  for (const auto& c : depth_cases()) {
    SCOPED_TRACE(c.name);
    const json fast = parse_other_json(c.text);
    EXPECT_EQ(!fast.is_discarded(), c.admitted);
    const auto read = read_other_json(c.text);
    EXPECT_EQ(read.has_value(), c.admitted);
    if (c.admitted && read) {
      EXPECT_EQ(fast, *read);
      // What the reader admits is safe to copy and write out again.
      const json copy = *read;
      // A value at the limit must survive being written and parsed again, so the writer may not
      // add or lose a level.
      EXPECT_EQ(parse_other_json(copy.dump()), copy);
    }
    // This check works on the raw text and must give the same answer for unclosed input, where no
    // value can be built.
    EXPECT_EQ(json_nests_too_deep(c.text), !c.admitted);
    // Reading only some members draws the line at the same depth, members
    // left out included; what simdjson refuses is left to the caller.
    const std::vector<std::string_view> none, some{"k", "a"};
    // k and a are the member names used in the depth cases, so one pick leaves the nested part out
    // and the other takes it in.
    for (const auto* keys : {&none, &some}) {
      const auto picked = parse_other_json_picked(c.text, JsonPick{*keys, "", {}});
      if (picked) {
        EXPECT_EQ(!picked->is_discarded(), c.admitted);
      }
    }
    // The wrapper adds one level, so a text that just fits by itself is one too deep here, though
    // the pick leaves x out.
    const auto wrapped = parse_other_json_picked("{\"x\":" + c.text + "}", JsonPick{none, "", {}});
    if (wrapped) {
      // Asking with a limit one lower leaves room for the wrapper.
      EXPECT_EQ(!wrapped->is_discarded(), c.admitted && !json_nests_too_deep(c.text, k_json_depth_limit - 1));
    }
  }
}

// The whole value with only the members a pick names.
json picked_of(json whole, const std::vector<std::string_view>& keys, std::string_view inner,
               const std::vector<std::string_view>& inner_keys) {
  // A pick applies to object members only; an array or a plain value is given back whole.
  if (!whole.is_object()) return whole;
  auto keep_only = [](json& object, const std::vector<std::string_view>& names) {
    // erase returns the iterator after the removed member, so the loop steps forward itself only
    // when a member is kept.
    for (auto it = object.begin(); it != object.end();)
      it = std::find(names.begin(), names.end(), it.key()) == names.end() ? object.erase(it) : std::next(it);
  };
  keep_only(whole, keys);
  // Must follow the first pass, which may have removed the member. One that is not an object stays
  // as it is.
  if (auto it = whole.find(inner); it != whole.end() && it->is_object()) keep_only(*it, inner_keys);
  return whole;
}

TEST(FastJson, PickedMembersAreThoseOfTheWholeValue) {
  const std::vector<std::string_view> keys{"type", "message", "n"}, inner_keys{"content"};
  // At the top level type, message and n are kept, and inside message only content. So
  // {"type":"user","uuid":"x","message":{"content":"hi","id":7}} loses uuid and id.
  const JsonPick pick{keys, "message", inner_keys};
  struct Case {
    const char* name;
    std::string text;
    bool taken;  // false: simdjson refuses it, the caller reads it whole
  };
  // The outer object uses one level, so limit - 1 arrays in x just fit and limit arrays do not.
  const int limit = k_json_depth_limit;
  const Case cases[] = {
      {"members left out", R"({"type":"user","uuid":"x","message":{"content":"hi","id":7}})", true},
      {"repeated keys: the last wins", R"({"type":"a","type":"b","message":{"content":1,"content":[2]}})", true},
      {"an object member then a text", R"({"message":{"content":1},"message":"text"})", true},
      {"a text member then an object", R"({"message":"text","message":{"content":1,"x":2}})", true},
      {"message not an object", R"({"message":[{"content":1}]})", true},
      {"escapes and surrogate pairs", R"({"type":"\"\\\/\b\f\n\r\t\u0000\u001f \ud83d\ude00 \u00e9"})", true},
      {"numbers", R"({"n":[18446744073709551615,-9223372036854775808,-1,0,1.5,1e300,-0.0]})", true},
      {"not an object", R"([{"type":"user"},1,"x",null,true])", true},
      {"left out, nesting at the limit", "{\"x\":" + nested(limit - 1, "[", "", "]") + ",\"type\":1}", true},
      {"left out, nesting past the limit", "{\"x\":" + nested(limit, "[", "", "]") + ",\"type\":1}", true},
      {"a byte order mark", "\xEF\xBB\xBF{\"type\":\"user\"}", false},
      {"an integer past 64 bits", R"({"n":18446744073709551616,"type":"user"})", false},
      {"broken UTF-8", "{\"type\":\"\xFF\"}", false},
      {"a lone surrogate", R"({"type":"\ud800"})", false},
      {"text after the value", R"({"type":"user"} x)", false},
      {"cut short", R"({"type":"us)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picked = parse_other_json_picked(c.text, pick);
    // Too much nesting in a member left out still counts as taken: the answer is a discarded
    // value, not a request to read the text again.
    ASSERT_EQ(picked.has_value(), c.taken);
    if (!picked) continue;
    const json whole = parse_other_json(c.text);
    ASSERT_EQ(picked->is_discarded(), whole.is_discarded());
    if (!whole.is_discarded()) {
      // Repeated keys are settled before the comparison: with message given as an object and then
      // as a text, both sides must hold the text.
      EXPECT_EQ(*picked, picked_of(whole, keys, "message", inner_keys));
    }
  }
}

TEST(FastJson, ReadGivesTheParserErrorText) {
  const auto bad = read_other_json("{\"a\":");
  ASSERT_FALSE(bad);
  // Looks for a fragment, so the position and detail in the parser's message may change.
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
  const auto deep = read_other_json(nested(k_json_depth_limit + 1, "[", "", "]"));
  ASSERT_FALSE(deep);
  // A depth refusal has its own wording, so it can be told from a syntax error.
  EXPECT_NE(deep.error().find("nests"), std::string::npos) << deep.error();
}

}  // namespace
}  // namespace tovan
