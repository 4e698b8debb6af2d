#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tovan {

// White-space runs folded to one space, ends trimmed; more than n characters
// left gives the first n followed by "…".
std::string squash_and_clip(std::string_view text, size_t n);

// A name from outside on one short line: control characters, double quotes and
// square brackets dropped, the first 60 kept characters, white space folded.
std::string clean_display_name(std::string_view text);

}  // namespace tovan
