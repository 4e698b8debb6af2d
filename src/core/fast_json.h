#pragma once
// Parsing of JSON that comes from outside the program (other programs' files,
// outside services, the relay, stored files), fast enough for transcripts of
// hundreds of megabytes. Gives the same values as nlohmann's parser, except
// that nothing nests deeper than k_json_depth_limit: code that walks a value
// recursively (copies, dumps, comparisons) relies on it.
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovan {

// Arrays and objects open at once, at most; as common JSON readers allow.
inline constexpr int k_json_depth_limit = 128;

// Whether arrays and objects nest past the limit anywhere in the text. One
// pass that skips strings; exact for JSON, and cheap for anything else.
bool json_nests_too_deep(std::string_view text, int limit = k_json_depth_limit);

// The value, or a discarded value when the text is not one JSON document or
// nests too deep.
nlohmann::json parse_other_json(std::string_view text);

// The same, with why not: nlohmann's own error text, or one on the depth.
std::expected<nlohmann::json, std::string> read_other_json(std::string_view text);

// Which members of a top-level object a reader looks at: those named in
// `keys`, and of the member `inner` (when it is an object) only those named in
// `inner_keys`. Members the reader never looks at are not converted.
struct JsonPick {
  std::span<const std::string_view> keys;
  std::string_view inner;
  std::span<const std::string_view> inner_keys;
};

// parse_other_json's value with only the picked members (other values whole),
// or nullopt when simdjson refuses the text (broken UTF-8, a byte order mark,
// integers beyond 64 bits, ...): the caller then reads it with
// parse_other_json, so both roads accept the same texts. A text that nests too
// deep anywhere, picked or not, is a discarded value here too.
std::optional<nlohmann::json> parse_other_json_picked(std::string_view text, const JsonPick& pick);

// Reads only what a bulk search needs of a stored document: for each element
// of the array at `array_key` of the top-level object that is an object, its
// string members named in `keys` (nullopt when absent or not a string; on a
// repeated key the last one counts, as nlohmann keeps it). A missing or
// non-array member visits nothing. False when the text is not an object this
// reader takes: the caller then falls back to parse_other_json.
using MemberVisit = std::function<void(std::span<const std::optional<std::string_view>> values)>;
bool visit_array_members(std::string_view text, std::string_view array_key, std::span<const std::string_view> keys,
                         const MemberVisit& visit);

// compact_json's bytes (keys in ascending byte order, broken UTF-8 replaced),
// several times faster: stored chats of many megabytes are written often.
void append_compact_json(std::string& out, const nlohmann::json& value);
std::string fast_compact_json(const nlohmann::json& value);
// One string as append_compact_json writes it: quoted, escaped, broken
// UTF-8 replaced. For writers that put a reply together without a value.
void append_compact_json_string(std::string& out, const std::string& text);

}  // namespace tovan
