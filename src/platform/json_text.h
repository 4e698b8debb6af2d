#pragma once
// The one compact JSON writer: text with invalid UTF-8 replaced rather than
// thrown on. A template over the JSON type (plain or ordered), so this header
// needs no JSON library of its own.
#include <string>

namespace tovan::platform {

template <class Json>
std::string compact_json(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
template <class Json>
std::string indented_json(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tovan::platform
