/*
 * Reads a command's JSON arguments by key and type for the command functions. Everything goes
 * through find: the required readers throw ArgumentError on a missing key, while the "_or_null"
 * readers return nothing. A value of the wrong type also throws, with a message that type_mismatch
 * words and invalid completes with the key and command.
 */
#include <fmt/format.h>

#include "commands/commands.h"
#include "core/json_fields.h"
#include "core/log.h"

namespace tovan {

using nlohmann::json;


std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Names the kind found and, for scalars, its value: 5 where a text was wanted gives "invalid type:
// integer `5`, expected a string". Arrays and objects are named by kind alone, which keeps the
// message short.
std::string type_mismatch(const json& found, std::string_view expected) {
  std::string what;
  switch (found.type()) {
    case json::value_t::null: what = "null"; break;
    case json::value_t::boolean: what = fmt::format("boolean `{}`", found.get<bool>()); break;
    case json::value_t::number_integer: what = fmt::format("integer `{}`", found.get<int64_t>()); break;
    case json::value_t::number_unsigned: what = fmt::format("integer `{}`", found.get<uint64_t>()); break;
    case json::value_t::number_float: what = fmt::format("floating point `{}`", found.get<double>()); break;
    case json::value_t::string: what = "string " + compact_json(found); break;
    case json::value_t::array: what = "sequence"; break;
    case json::value_t::object: what = "map"; break;
    default: what = "value"; break;
  }
  return fmt::format("invalid type: {}, expected {}", what, expected);
}

// Arguments that aren't an object act as if every key were missing. The pointer points into args_,
// so it is good only while that is unchanged.
const json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

const json& CommandArgs::required(std::string_view key) const {
  if (const auto* v = find(key)) return *v;
  throw ArgumentError{fmt::format("command {} missing required key {}", command_, key)};
}

// Never returns. The readers rely on this: what follows a failed type check may assume the right
// type.
void CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  throw ArgumentError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

std::string CommandArgs::text(std::string_view key) const {
  const auto& v = required(key);
  if (!v.is_string()) invalid(key, type_mismatch(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> CommandArgs::text_or_null(std::string_view key) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) invalid(key, type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

bool CommandArgs::flag(std::string_view key) const {
  const auto& v = required(key);
  if (!v.is_boolean()) invalid(key, type_mismatch(v, "a boolean"));
  return v.get<bool>();
}

// The library keeps parsed non-negative integers as unsigned, but a value built from a signed C++
// integer stays signed, so both are accepted. -1 is refused, and so is 3.0, which is a float.
uint64_t CommandArgs::number(std::string_view key) const {
  const auto& v = required(key);
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  invalid(key, type_mismatch(v, "u64"));
}

// A missing key and an explicit null both mean no number; anything else must pass the same check
// as number.
std::optional<uint64_t> CommandArgs::number_or_null(std::string_view key) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return number(key);
}

json CommandArgs::value(std::string_view key) const { return required(key); }

// Unlike text_or_null, an explicit null is returned as a JSON null, so the caller can tell it from
// a missing key.
std::optional<json> CommandArgs::value_or_null(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::nullopt;
  return *v;
}

// One item that isn't a string fails the whole list; the message then describes that item, under
// the list's key. An empty array gives an empty list.
std::vector<std::string> CommandArgs::texts(std::string_view key) const {
  const auto& v = required(key);
  if (!v.is_array()) invalid(key, type_mismatch(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) invalid(key, type_mismatch(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace tovan
