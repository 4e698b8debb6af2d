#pragma once
// Strict reading of the program's JSON stores and writing of records in field order.
//
// Every store reads through these: the text readers refuse a leading byte-order
// mark and trailing text; the value readers refuse another JSON type, a number
// with a fraction or exponent where an integer belongs, and out-of-range
// integers. A record is described once by a table of fields, which serves both
// its reader (from an object, or from an array of its values in field order)
// and its writer (keys in field order).
//
// Error texts name keys and positions only, never values: stores hold secrets.
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using JsonStatus = std::expected<void, std::string>;

// Parses a whole text: no leading byte-order mark, no key given twice in any
// object, nothing but JSON white space after the value.
std::expected<Json, std::string> parse_strict_json(std::string_view text);
// The same text rules, except that a key given twice keeps its last value.
std::expected<Json, std::string> parse_lenient_json(std::string_view text);

// Pretty JSON with a 2-space indent and no final line break; text outside
// UTF-8 is replaced rather than thrown on.
std::string pretty_json_text(const OrderedJson& value);

// ---- value readers ----------------------------------------------------------

JsonStatus read_json(const Json& v, std::string& out);
JsonStatus read_json(const Json& v, bool& out);
// Any JSON value, kept as it came.
JsonStatus read_json(const Json& v, Json& out);
template <std::integral T>
  requires(!std::same_as<T, bool>)
JsonStatus read_json(const Json& v, T& out);
template <class T>
JsonStatus read_json(const Json& v, std::vector<T>& out);
template <class T>
JsonStatus read_json(const Json& v, std::map<std::string, T>& out);
// null reads as nothing.
template <class T>
JsonStatus read_json(const Json& v, std::optional<T>& out);

// Reads obj[key] into out; a missing key fails when required and otherwise
// leaves out as it was. obj must be an object.
template <class T>
JsonStatus read_field(const Json& obj, std::string_view key, T& out, bool required = false);

// ---- value writers ----------------------------------------------------------

inline OrderedJson write_json(const std::string& v) { return v; }
inline OrderedJson write_json(bool v) { return v; }
// A generic value: its objects keep their keys in ascending byte order.
inline OrderedJson write_json(const Json& v) { return OrderedJson(v); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
OrderedJson write_json(T v) {
  return v;
}
template <class T>
OrderedJson write_json(const std::vector<T>& v);
// Map keys come out in ascending byte order.
template <class T>
OrderedJson write_json(const std::map<std::string, T>& v);
template <class T>
OrderedJson write_json(const std::optional<T>& v);

// ---- records ----------------------------------------------------------------

template <class R>
struct JsonField {
  std::string_view key;
  bool required;
  JsonStatus (*read)(const Json&, R&);
  OrderedJson (*write)(const R&);
  void (*copy)(R& to, const R& from);
};

namespace detail {
template <class>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
  using type = T;
};
JsonStatus json_error(std::string text);
JsonStatus wrong_type(std::string_view wanted);
JsonStatus in_key(std::string_view key, const std::string& inner);
JsonStatus at_index(size_t index, const std::string& inner);
}  // namespace detail

// One row of a record's field table: json_field<&Device::id>("id", true).
template <auto Member>
constexpr JsonField<typename detail::member_of<decltype(Member)>::record> json_field(std::string_view key,
                                                                                     bool required = false) {
  using R = typename detail::member_of<decltype(Member)>::record;
  return {key, required, [](const Json& v, R& r) -> JsonStatus { return read_json(v, r.*Member); },
          [](const R& r) -> OrderedJson { return write_json(r.*Member); },
          [](R& to, const R& from) { to.*Member = from.*Member; }};
}

enum class RecordForm { object_only, object_or_array };

// Reads a record's fields into out, which holds the defaults beforehand.
// Unknown keys are skipped. From an array, values stand in field order;
// trailing ones may be left out unless required, extra ones fail.
// present (optional) tells which fields the input gave.
template <class R>
JsonStatus read_record(const Json& v, std::span<const JsonField<R>> fields, R& out, RecordForm form,
                       std::vector<bool>* present = nullptr);
// The record as an object with every field, in field order.
template <class R>
OrderedJson write_record(const R& r, std::span<const JsonField<R>> fields);

// ---- template definitions ---------------------------------------------------

template <std::integral T>
  requires(!std::same_as<T, bool>)
JsonStatus read_json(const Json& v, T& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (!std::in_range<T>(u)) return detail::wrong_type("a whole number in range");
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const auto s = v.get<int64_t>();
    if (!std::in_range<T>(s)) return detail::wrong_type("a whole number in range");
    out = static_cast<T>(s);
    return {};
  }
  return detail::wrong_type("a whole number");
}

template <class T>
JsonStatus read_json(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return detail::wrong_type("a list");
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto r = read_json(v[i], items[i]); !r) return detail::at_index(i, r.error());
  }
  out = std::move(items);
  return {};
}

template <class T>
JsonStatus read_json(const Json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return detail::wrong_type("an object");
  std::map<std::string, T> items;
  for (const auto& [key, value] : v.items()) {
    T item{};
    if (auto r = read_json(value, item); !r) return detail::in_key(key, r.error());
    items.insert_or_assign(key, std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
JsonStatus read_json(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  if (auto r = read_json(v, item); !r) return r;
  out = std::move(item);
  return {};
}

template <class T>
JsonStatus read_field(const Json& obj, std::string_view key, T& out, bool required) {
  const auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return detail::in_key(key, "missing");
    return {};
  }
  if (auto r = read_json(*it, out); !r) return detail::in_key(key, r.error());
  return {};
}

template <class T>
OrderedJson write_json(const std::vector<T>& v) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : v) out.push_back(write_json(item));
  return out;
}

template <class T>
OrderedJson write_json(const std::map<std::string, T>& v) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, item] : v) out[key] = write_json(item);
  return out;
}

template <class T>
OrderedJson write_json(const std::optional<T>& v) {
  return v ? write_json(*v) : OrderedJson(nullptr);
}

template <class R>
JsonStatus read_record(const Json& v, std::span<const JsonField<R>> fields, R& out, RecordForm form,
                       std::vector<bool>* present) {
  std::vector<bool> given(fields.size(), false);
  if (v.is_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const auto it = v.find(fields[i].key);
      if (it == v.end()) continue;
      if (auto r = fields[i].read(*it, out); !r) return detail::in_key(fields[i].key, r.error());
      given[i] = true;
    }
  } else if (v.is_array() && form == RecordForm::object_or_array) {
    if (v.size() > fields.size()) return detail::json_error("more values than fields");
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto r = fields[i].read(v[i], out); !r) return detail::in_key(fields[i].key, r.error());
      given[i] = true;
    }
  } else {
    return detail::wrong_type(form == RecordForm::object_only ? "an object" : "an object or a list");
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !given[i]) return detail::in_key(fields[i].key, "missing");
  }
  if (present) *present = std::move(given);
  return {};
}

template <class R>
OrderedJson write_record(const R& r, std::span<const JsonField<R>> fields) {
  OrderedJson out = OrderedJson::object();
  for (const auto& field : fields) out[std::string(field.key)] = field.write(r);
  return out;
}

}  // namespace tovan
