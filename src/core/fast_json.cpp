#include "core/fast_json.h"

#include <simdjson.h>

#include <cstdint>
#include <memory>

namespace tovan {

using nlohmann::json;

namespace {

// Lines up to this size reuse one parser per thread; a larger one gets a
// parser of its own so its buffers are not kept afterwards.
constexpr size_t k_reused_parser_limit = 4 * 1024 * 1024;

// nlohmann's own mapping: non-negative integers are unsigned, negative ones
// signed; on a repeated key the last value wins.
json convert(simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::OBJECT: {
      json out(json::value_t::object);
      auto& map = out.get_ref<json::object_t&>();
      for (auto field : simdjson::dom::object(e)) map.insert_or_assign(std::string(field.key), convert(field.value));
      return out;
    }
    case T::ARRAY: {
      json out(json::value_t::array);
      auto& list = out.get_ref<json::array_t&>();
      for (auto v : simdjson::dom::array(e)) list.push_back(convert(v));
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

std::optional<json> parse_with(simdjson::dom::parser& parser, std::string_view text) {
  simdjson::dom::element doc;
  if (parser.parse(text.data(), text.size()).get(doc) != simdjson::SUCCESS) return std::nullopt;
  return convert(doc);
}

}  // namespace

json parse_other_json(std::string_view text) {
  std::optional<json> value;
  if (text.size() <= k_reused_parser_limit) {
    thread_local simdjson::dom::parser parser;
    value = parse_with(parser, text);
  } else {
    auto parser = std::make_unique<simdjson::dom::parser>();
    value = parse_with(*parser, text);
  }
  if (value) return std::move(*value);
  // What simdjson refuses (a byte order mark, integers beyond 64 bits, ...)
  // is left to nlohmann's parser, so both accept the same texts.
  return json::parse(text, nullptr, false);
}

}  // namespace tovan
