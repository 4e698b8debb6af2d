#include "core/strict_json.h"

#include "core/fast_json.h"
#include "core/json_fields.h"

#include <unordered_set>

namespace tovan {

namespace {

constexpr std::string_view k_bom = "\xEF\xBB\xBF";

std::expected<Json, std::string> parse_json(std::string_view text, bool refuse_repeats) {
  // nlohmann skips a byte-order mark silently; ours is not JSON.
  if (text.starts_with(k_bom)) return std::unexpected("The text starts with a byte-order mark.");
  // Stores are copied and compared recursively; a damaged one must not nest without end.
  if (json_nests_too_deep(text)) return std::unexpected("The text nests arrays and objects too deeply.");
  bool repeated = false;
  Json value;
  if (refuse_repeats) {
    // nlohmann keeps the last of a repeated key without a word; the callback
    // sees every key, so each open object keeps the set of its keys.
    std::vector<std::unordered_set<std::string>> open;
    Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
          open.emplace_back();
          break;
        case Json::parse_event_t::key:
          if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) repeated = true;
          break;
        case Json::parse_event_t::object_end:
          if (!open.empty()) open.pop_back();
          break;
        default:
          break;
      }
      return true;
    };
    value = Json::parse(text.begin(), text.end(), watch, false);
  } else {
    value = Json::parse(text.begin(), text.end(), nullptr, false);
  }
  if (value.is_discarded()) return std::unexpected("The text is not well-formed JSON.");
  if (repeated) return std::unexpected("The text gives a key twice in one object.");
  return value;
}

}  // namespace

std::expected<Json, std::string> parse_strict_json(std::string_view text) { return parse_json(text, true); }

std::expected<Json, std::string> parse_lenient_json(std::string_view text) { return parse_json(text, false); }

std::string pretty_json_text(const OrderedJson& value) {
  return indented_json(value);
}

JsonStatus read_json(const Json& v, std::string& out) {
  if (!v.is_string()) return detail::wrong_type("text");
  out = v.get<std::string>();
  return {};
}

JsonStatus read_json(const Json& v, bool& out) {
  if (!v.is_boolean()) return detail::wrong_type("true or false");
  out = v.get<bool>();
  return {};
}

JsonStatus read_json(const Json& v, Json& out) {
  out = v;
  return {};
}

namespace detail {

JsonStatus json_error(std::string text) { return std::unexpected(std::move(text)); }

JsonStatus wrong_type(std::string_view wanted) {
  return std::unexpected("expected " + std::string(wanted));
}

JsonStatus in_key(std::string_view key, const std::string& inner) {
  return std::unexpected("\"" + std::string(key) + "\": " + inner);
}

JsonStatus at_index(size_t index, const std::string& inner) {
  return std::unexpected("item " + std::to_string(index) + ": " + inner);
}

}  // namespace detail

}  // namespace tovan
