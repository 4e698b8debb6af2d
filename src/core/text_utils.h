#pragma once
// Text helpers that count and cut by characters (Unicode scalar values), fold
// case and split lines. Inputs are expected to be valid UTF-8; an invalid
// sequence counts as one replacement character.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

// Unicode lower case (full case mapping, root locale).
std::string lower_case(std::string_view text);
// Only A-Z lowered; every other byte kept.
std::string ascii_lower(std::string_view text);
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);
// Visible ASCII and tabs only: safe to put in a header value as it stands.
bool is_visible_ascii(std::string_view text);

// Number of characters.
size_t char_count(std::string_view text);
// The first n characters (the whole text when it has fewer).
std::string_view first_chars(std::string_view text, size_t n);
// The text unchanged when it has at most n characters; otherwise its first n
// characters followed by mark.
std::string clip_chars(std::string_view text, size_t n, std::string_view mark);

// The text without the slashes at its end ("https://host/v1//" -> "https://host/v1").
std::string without_trailing_slashes(std::string text);

// White space (Unicode White_Space) trimmed, without copying.
std::string_view trim_white_view(std::string_view text);
std::string_view trim_start_white(std::string_view text);
std::string_view trim_end_white(std::string_view text);

// Lines split at "\n", a "\r" right before each "\n" dropped; a trailing "\n"
// does not start a further empty line, and the empty text has no lines.
std::vector<std::string_view> text_lines(std::string_view text);

// Appends text unless the list already holds it.
void add_unique(std::vector<std::string>& list, std::string text);

// The text after the last "/" or "\" (the whole text when it has neither).
std::string_view last_path_component(std::string_view text);

// Every occurrence of from replaced by to.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace tovan
