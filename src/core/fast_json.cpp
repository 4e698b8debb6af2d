#include "core/fast_json.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/json_view.h"
#include "core/utf8.h"

namespace tovan {

using nlohmann::json;

namespace {

// Lines up to this size reuse one parser per thread; a larger one gets a
// parser of its own so its buffers are not kept afterwards.
constexpr size_t k_reused_parser_limit = 4 * 1024 * 1024;

// simdjson counts objects and arrays a little differently from us; it is
// given room for a few more levels, and the conversion checks the limit itself.
constexpr size_t k_simdjson_depth = k_json_depth_limit + 4;
constexpr size_t k_initial_capacity = 64 * 1024;

struct TooDeep {};

// The parser that lines up to k_reused_parser_limit share on this thread.
simdjson::dom::parser& reused_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// nlohmann's own mapping: non-negative integers are unsigned, negative ones
// signed; on a repeated key the last value wins. `depth` counts the arrays
// and objects open around e.
json convert(simdjson::dom::element e, int depth) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::OBJECT: {
      if (depth >= k_json_depth_limit) throw TooDeep{};
      json out(json::value_t::object);
      auto& map = out.get_ref<json::object_t&>();
      for (auto field : simdjson::dom::object(e))
        map.insert_or_assign(std::string(field.key), convert(field.value, depth + 1));
      return out;
    }
    case T::ARRAY: {
      if (depth >= k_json_depth_limit) throw TooDeep{};
      json out(json::value_t::array);
      auto& list = out.get_ref<json::array_t&>();
      for (auto v : simdjson::dom::array(e)) list.push_back(convert(v, depth + 1));
      return out;
    }
    case T::STRING:
      return json(std::string(std::string_view(e)));
    case T::INT64: {
      const int64_t v = int64_t(e);
      return v >= 0 ? json(static_cast<uint64_t>(v)) : json(v);
    }
    case T::UINT64:
      return json(uint64_t(e));
    case T::DOUBLE:
      return json(double(e));
    case T::BOOL:
      return json(bool(e));
    case T::NULL_VALUE:
    default:
      return json(nullptr);
  }
}

// Throws TooDeep where convert would, without converting anything.
void check_depth(simdjson::dom::element e, int depth) {
  using T = simdjson::dom::element_type;
  const T type = e.type();
  if (type != T::OBJECT && type != T::ARRAY) return;
  if (depth >= k_json_depth_limit) throw TooDeep{};
  if (type == T::OBJECT)
    for (auto field : simdjson::dom::object(e)) check_depth(field.value, depth + 1);
  else
    for (auto v : simdjson::dom::array(e)) check_depth(v, depth + 1);
}

bool picked(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// An object with only the picked members; a repeated key's last value wins,
// as in convert.
// `depth` counts the arrays and objects open around the object's members.
json convert_picked(simdjson::dom::object object, std::span<const std::string_view> keys, const JsonPick* inner,
                    int depth) {
  json out(json::value_t::object);
  auto& map = out.get_ref<json::object_t&>();
  for (auto field : object) {
    if (!picked(keys, field.key)) {
      // Never converted, but a value nesting too deep anywhere discards
      // the whole text, as in parse_other_json.
      check_depth(field.value, depth);
      continue;
    }
    simdjson::dom::object nested;
    if (inner && field.key == inner->inner && field.value.get(nested) == simdjson::SUCCESS)
      map.insert_or_assign(std::string(field.key), convert_picked(nested, inner->inner_keys, nullptr, depth + 1));
    else
      map.insert_or_assign(std::string(field.key), convert(field.value, depth));
  }
  return out;
}

enum class Outcome { parsed, too_deep, refused };

Outcome parse_with(simdjson::dom::parser& parser, std::string_view text, json& out) {
  if (parser.max_depth() != k_simdjson_depth &&
      parser.allocate(std::max(k_initial_capacity, text.size()), k_simdjson_depth) != simdjson::SUCCESS)
    return Outcome::refused;
  simdjson::dom::element doc;
  const auto error = parser.parse(text.data(), text.size()).get(doc);
  if (error == simdjson::DEPTH_ERROR) return Outcome::too_deep;
  if (error != simdjson::SUCCESS) return Outcome::refused;
  try {
    out = convert(doc, 0);
  } catch (const TooDeep&) {
    return Outcome::too_deep;
  }
  return Outcome::parsed;
}

}  // namespace

std::optional<json> parse_other_json_picked(std::string_view text, const JsonPick& pick) {
  // The same depth as parse_other_json's, so both refuse the same texts.
  constexpr size_t depth = k_simdjson_depth;
  const auto run = [&](simdjson::dom::parser& parser) -> std::optional<json> {
    if (parser.max_depth() != depth &&
        parser.allocate(std::max(k_initial_capacity, text.size()), depth) != simdjson::SUCCESS)
      return std::nullopt;
    simdjson::dom::element doc;
    const auto error = parser.parse(text.data(), text.size()).get(doc);
    if (error == simdjson::DEPTH_ERROR) return json(json::value_t::discarded);
    if (error != simdjson::SUCCESS) return std::nullopt;
    try {
      simdjson::dom::object top;
      if (doc.get(top) != simdjson::SUCCESS) return convert(doc, 0);
      return convert_picked(top, pick.keys, pick.inner.empty() ? nullptr : &pick, 1);
    } catch (const TooDeep&) {
      return json(json::value_t::discarded);
    }
  };
  if (text.size() <= k_reused_parser_limit) return run(reused_parser());
  auto parser = std::make_unique<simdjson::dom::parser>();
  return run(*parser);
}

DomDocument::DomDocument() = default;
DomDocument::~DomDocument() = default;

DomParse DomDocument::parse(std::string_view text) {
  own_.reset();
  simdjson::dom::parser* parser = &reused_parser();
  if (text.size() > k_reused_parser_limit) {
    own_ = std::make_unique<simdjson::dom::parser>();
    parser = own_.get();
  }
  if (parser->max_depth() != k_simdjson_depth &&
      parser->allocate(std::max(k_initial_capacity, text.size()), k_simdjson_depth) != simdjson::SUCCESS)
    return DomParse::refused;
  const auto error = parser->parse(text.data(), text.size()).get(root_);
  if (error == simdjson::DEPTH_ERROR) return DomParse::too_deep;
  if (error != simdjson::SUCCESS) return DomParse::refused;
  try {
    check_depth(root_, 0);
  } catch (const TooDeep&) {
    return DomParse::too_deep;
  }
  return DomParse::parsed;
}

json json_of_dom(simdjson::dom::element value) { return convert(value, 0); }

bool json_nests_too_deep(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

json parse_other_json(std::string_view text) {
  json value;
  Outcome outcome;
  if (text.size() <= k_reused_parser_limit) {
    outcome = parse_with(reused_parser(), text, value);
  } else {
    auto parser = std::make_unique<simdjson::dom::parser>();
    outcome = parse_with(*parser, text, value);
  }
  if (outcome == Outcome::parsed) return value;
  if (outcome == Outcome::too_deep || json_nests_too_deep(text)) return json(json::value_t::discarded);
  // What simdjson refuses (a byte order mark, integers beyond 64 bits, ...)
  // is left to nlohmann's parser, so both accept the same texts.
  return json::parse(text, nullptr, false);
}

bool visit_array_members(std::string_view text, std::string_view array_key, std::span<const std::string_view> keys,
                         const MemberVisit& visit) {
  thread_local simdjson::dom::parser parser;
  if (text.size() > k_reused_parser_limit) return false;
  if (parser.max_depth() != k_simdjson_depth &&
      parser.allocate(std::max(k_initial_capacity, text.size()), k_simdjson_depth) != simdjson::SUCCESS)
    return false;
  simdjson::dom::element doc;
  if (parser.parse(text.data(), text.size()).get(doc) != simdjson::SUCCESS) return false;
  simdjson::dom::object top;
  if (doc.get(top) != simdjson::SUCCESS) return false;
  simdjson::dom::element list;
  bool found = false;
  for (auto field : top) {
    if (field.key != array_key) continue;
    list = field.value;
    found = true;
  }
  simdjson::dom::array items;
  if (!found || list.get(items) != simdjson::SUCCESS) return true;
  std::vector<std::optional<std::string_view>> values(keys.size());
  for (auto item : items) {
    simdjson::dom::object object;
    if (item.get(object) != simdjson::SUCCESS) continue;
    std::fill(values.begin(), values.end(), std::nullopt);
    for (auto field : object) {
      for (size_t k = 0; k < keys.size(); ++k) {
        if (field.key != keys[k]) continue;
        std::string_view value;
        values[k] = field.value.get(value) == simdjson::SUCCESS ? std::optional(value) : std::nullopt;
      }
    }
    visit(values);
  }
  return true;
}

std::expected<json, std::string> read_other_json(std::string_view text) {
  if (json_nests_too_deep(text))
    return std::unexpected(fmt::format("the JSON nests more than {} levels deep", k_json_depth_limit));
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tovan

namespace tovan {

namespace {

// Whether none of the eight bytes needs a look of its own: no byte of 0x80 or
// above, below 0x20, '"' or '\\'.
inline bool plain_word(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  const uint64_t found = (w & highs) | ((w - ones * 0x20) & ~w & highs) | ((quote - ones) & ~quote & highs) |
                         ((backslash - ones) & ~backslash & highs);
  return found == 0;
}

// The length of the well-formed UTF-8 sequence at i (as strict as nlohmann's
// reader: no overlong forms, surrogates or code points past U+10FFFF); 0 when
// the bytes there are not one.
inline size_t utf8_sequence(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = at(0);
  const auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned b = at(1);
    const bool second = c == 0xE0 ? (b >= 0xA0 && b <= 0xBF) : c == 0xED ? (b >= 0x80 && b <= 0x9F) : cont(b);
    return second && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned b = at(1);
    const bool second = c == 0xF0 ? (b >= 0x90 && b <= 0xBF) : c == 0xF4 ? (b >= 0x80 && b <= 0x8F) : cont(b);
    return second && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// Whether one of the eight bytes is below 0x20, '"' or '\\' (bytes of 0x80
// and above pass).
inline bool word_needs_escape(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  return (((w - ones * 0x20) & ~w & highs) | ((quote - ones) & ~quote & highs) |
          ((backslash - ones) & ~backslash & highs)) != 0;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char k_hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out += k_hex[c >> 4];
      out += k_hex[c & 0xF];
  }
}

// A string known to be UTF-8: only the bytes JSON needs escaped are looked at.
void append_utf8_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + s.size() / 16 + 2);
  out += '"';
  const size_t n = s.size();
  size_t i = 0, run = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (!word_needs_escape(word)) {
        i += 8;
        continue;
      }
    }
    for (const size_t stop = std::min(n, i + 8); i < stop; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(s, run, i - run);
      append_escape(out, c);
      run = i + 1;
    }
  }
  out.append(s, run, std::string::npos);
  out += '"';
}

// Strings at least this long are checked as UTF-8 in one go first, so their
// bytes beyond ASCII need no look of their own.
constexpr size_t k_checked_first = 256;

// A string as nlohmann writes it (no ASCII escaping, broken bytes replaced):
// its own escapes for the few bytes JSON needs escaped, its writer for a
// string that is not UTF-8. One pass, eight bytes at a time where nothing
// needs a look.
void append_json_string(std::string& out, const std::string& s) {
  if (s.size() >= k_checked_first && utf8_valid(s)) {
    append_utf8_json_string(out, s);
    return;
  }
  const size_t start = out.size();
  out.reserve(start + s.size() + 2);
  out += '"';
  const size_t n = s.size();
  size_t i = 0, run = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (plain_word(word)) {
        i += 8;
        continue;
      }
    }
    // A word with something in it: its bytes one by one, then words again.
    for (const size_t stop = std::min(n, i + 8); i < stop;) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const size_t length = utf8_sequence(s, i);
        if (length == 0) {
          out.resize(start);
          out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
          return;
        }
        i += length;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      out.append(s, run, i - run);
      append_escape(out, c);
      run = ++i;
    }
  }
  out.append(s, run, std::string::npos);
  out += '"';
}

template <class Int>
void append_integer(std::string& out, Int value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

void append_compact_json(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_compact_json(out, item);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_compact_json(out, item);
      }
      out += ']';
      return;
    }
    case Type::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::null: out += "null"; return;
    case Type::number_integer: append_integer(out, value.get<int64_t>()); return;
    case Type::number_unsigned: append_integer(out, value.get<uint64_t>()); return;
    default:  // fractions, binary, discarded: nlohmann's own writing
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

void append_compact_json_string(std::string& out, const std::string& text) { append_json_string(out, text); }

std::string fast_compact_json(const nlohmann::json& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

}  // namespace tovan
