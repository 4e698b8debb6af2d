#pragma once
// Searches for a text within a long text (a transcript's message, a tool's
// output) that stay quick where the needle's first byte is common there.
#include <cstddef>
#include <string_view>

namespace tovan {

// Where the last needle in text starts (npos when none), as
// std::string_view::rfind gives it, without comparing at every byte of a
// long text.
size_t find_last(std::string_view text, std::string_view needle);
// Where the first needle at or after `from` starts (npos when none), as
// std::string_view::find gives it; quicker for needles whose first byte is
// common in the text (a line break).
size_t find_text(std::string_view text, std::string_view needle, size_t from = 0);

}  // namespace tovan
