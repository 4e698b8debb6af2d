#pragma once
#include <string>
#include <string_view>

namespace tovan {

// A QR code of the text (level M, smallest version) as a one-line SVG document
// at least 200 pixels wide; the empty text when the text cannot be encoded.
std::string qr_svg(std::string_view text);

}  // namespace tovan
