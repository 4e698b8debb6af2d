/*
 * Encodes a text as a QR code and draws its dark modules as squares of a single SVG path on a
 * white ground. segments_of picks the encoding; qr_svg sets the scale and writes the picture.
 */
#include "core/qr.h"

#include <qrcodegen/qrcodegen.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <vector>

namespace tovan {

namespace {
constexpr int k_quiet_zone = 4;
constexpr int k_min_picture = 200;

std::vector<qrcodegen::QrSegment> segments_of(std::string_view text) {
  // makeSegments reads a C string; a text holding a NUL byte is byte mode anyway.
  if (text.find('\0') != std::string_view::npos) {
    return {qrcodegen::QrSegment::makeBytes(std::vector<uint8_t>(text.begin(), text.end()))};
  }
  return qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
}
}  // namespace

std::string qr_svg(std::string_view text) {
  std::optional<qrcodegen::QrCode> qr;
  try {
    // Mask -1 lets the library choose the mask, and the last argument keeps it from raising the
    // correction level. Text too long for version 40 throws, which ends in the empty result.
    qr.emplace(qrcodegen::QrCode::encodeSegments(segments_of(text), qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1,
                                                 false));
  } catch (const std::exception&) {
    return {};
  }
  const int m = qr->getSize();
  const int grid = m + 2 * k_quiet_zone;
  // Rounds up to whole pixels per module, so edges stay sharp: 21 modules make a grid of 29, s is
  // 228 / 29 = 7 and the picture is 203 wide.
  const int s = std::max(1, (k_min_picture + grid - 1) / grid);
  const int w = grid * s;

  std::string out = fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"",
      w);
  auto sink = std::back_inserter(out);
  for (int row = 0; row < m; ++row) {
    for (int col = 0; col < m; ++col) {
      if (!qr->getModule(col, row)) continue;
      const int x = (col + k_quiet_zone) * s;
      const int y = (row + k_quiet_zone) * s;
      // Each square returns to its starting corner: the first module at s = 7 is "M28
      // 28h7v7H28V28".
      fmt::format_to(sink, "M{} {}h{}v{}H{}V{}", x, y, s, s, x, y);
    }
  }
  out.append("\"/></svg>");
  return out;
}

}  // namespace tovan
