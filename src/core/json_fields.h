#pragma once
// Reading fields of JSON we did not write (other programs' files, outside
// services, request bodies): a missing field, or one of another type than
// asked for, reads as absent (an empty text, false, nullopt). And the one
// compact writer for such values.
#include <nlohmann/json.hpp>

#include "core/fast_json.h"
#include "platform/json_text.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {

using nlohmann::json;

inline const json* field(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The field itself, or a null value when it is missing.
inline const json& field_or_null(const json& j, std::string_view key);

inline const std::string* string_field(const json& j, std::string_view key) {
  const json* f = field(j, key);
  return f && f->is_string() ? f->get_ptr<const std::string*>() : nullptr;
}

inline std::string_view text_field(const json& j, std::string_view key) {
  const std::string* s = string_field(j, key);
  return s ? std::string_view(*s) : std::string_view();
}

// The same field as an owned text: empty when missing or not a string.
template <class Json>
std::string string_or_empty(const Json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

inline bool true_field(const json& j, std::string_view key) {
  const json* f = field(j, key);
  return f && f->is_boolean() && f->get<bool>();
}

// An integer within the signed 64-bit range; fractions and larger values are none.
inline std::optional<int64_t> int64_value(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

inline std::optional<int64_t> int64_field(const json& j, std::string_view key) {
  const json* f = field(j, key);
  return f ? int64_value(*f) : std::nullopt;
}

inline json parse_json_or_discarded(std::string_view text) { return parse_other_json(text); }

// Compact JSON text; invalid UTF-8 in texts replaced rather than thrown on.
using platform::compact_json;
using platform::indented_json;

inline const json& null_json() {
  static const json k_null;
  return k_null;
}

inline const json& field_or_null(const json& j, std::string_view key) {
  const json* f = field(j, key);
  return f ? *f : null_json();
}

}  // namespace tovan
