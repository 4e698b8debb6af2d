#pragma once
// Parsing of JSON that other programs wrote, fast enough for transcripts of
// hundreds of megabytes. Gives the same values as nlohmann's parser.
#include <nlohmann/json.hpp>

#include <string_view>

namespace tovan {

// The value, or a discarded value when the text is not one JSON document.
nlohmann::json parse_other_json(std::string_view text);

}  // namespace tovan
