#pragma once
// UTF-8 checks for texts the system hands over (host and interface names, the
// clipboard); the platform layer sits below core's text helpers.
#include <string>
#include <string_view>

namespace tovan::platform {

// The length of the valid UTF-8 sequence at text[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view text, size_t i);
bool valid_utf8(std::string_view text);
// Invalid sequences replaced with U+FFFD, one per byte.
std::string valid_utf8_text(std::string_view bytes);

}  // namespace tovan::platform
