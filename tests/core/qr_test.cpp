/*
 * Checks the SVG text that qr_svg returns, first by its exact form and then by reading it back.
 * header() rebuilds the fixed opening and check_document() walks the path after it square by
 * square. The smallest and the largest code pin the sizes, and the last test needs rsvg-convert
 * and zbarimg installed, since it draws the picture and scans it.
 */
#include "core/qr.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

std::string header(int w) {
  const auto n = std::to_string(w);
  return "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
         n + "\" height=\"" + n + "\" viewBox=\"0 0 " + n + " " + n +
         "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + n + "\" height=\"" + n +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
}

// Checks the document's frame and that every subpath is one s-sized square at
// a module position inside the picture; returns the number of squares.
size_t check_document(const std::string& svg, int w, int s) {
  const auto head = header(w);
  EXPECT_TRUE(svg.starts_with(head)) << svg.substr(0, head.size());
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  // 9 is the length of the closing "/></svg> checked above, so d holds just the path data.
  const std::string d = svg.substr(head.size(), svg.size() - head.size() - 9);
  size_t count = 0;
  size_t consumed = 0;
  while (consumed < d.size()) {
    int x = 0, y = 0, h = 0, v = 0, back_x = 0, back_y = 0, used = 0;
    // Each subpath is exactly "M<x> <y>h<s>v<s>H<x>V<y>", nothing between them.
    if (std::sscanf(d.c_str() + consumed, "M%d %dh%dv%dH%dV%d%n", &x, &y, &h, &v, &back_x, &back_y, &used) != 6) {
      ADD_FAILURE() << "unexpected text at " << consumed;
      break;
    }
    // sscanf skips blanks before a number and accepts signs and leading zeros, so the square is
    // rebuilt and compared as text to catch those.
    const std::string square = "M" + std::to_string(x) + " " + std::to_string(y) + "h" + std::to_string(s) + "v" +
                               std::to_string(s) + "H" + std::to_string(x) + "V" + std::to_string(y);
    EXPECT_EQ(d.substr(consumed, static_cast<size_t>(used)), square);
    EXPECT_EQ(x % s, 0);
    EXPECT_EQ(y % s, 0);
    // Four modules stay white on each side. With w = 203 and s = 7 a square may start from 28 to
    // 168, and one at 168 ends at 175, 28 short of the edge.
    EXPECT_GE(x, 4 * s);
    EXPECT_LE(x, w - 5 * s);
    EXPECT_GE(y, 4 * s);
    EXPECT_LE(y, w - 5 * s);
    consumed += static_cast<size_t>(used);
    ++count;
  }
  EXPECT_EQ(consumed, d.size());
  return count;
}

TEST(QrSvg, EmptyTextIsVersionOne) {
  const auto svg = qr_svg("");
  ASSERT_FALSE(svg.empty());
  // Version 1 has 21 modules a side; with the margins that is 29, and 29 * 7 = 203.
  EXPECT_GT(check_document(svg, 203, 7), 0u);
  EXPECT_TRUE(svg.starts_with(header(203) + "M28 28h7v7H28V28M35 28h7v7H35V28"));
  EXPECT_EQ(svg, qr_svg(""));
}

TEST(QrSvg, LargestTextAtLevelM) {
  const auto fits = qr_svg(std::string(2331, 'a'));
  ASSERT_FALSE(fits.empty());
  // Version 40 has 177 modules a side, so (177 + 8) * 2 = 370. One byte more fits no version at
  // this level and gives an empty string.
  check_document(fits, 370, 2);
  EXPECT_EQ(qr_svg(std::string(2332, 'a')), "");
}

TEST(QrSvg, DecodesBackWithARealReader) {
  test::TempDir dir;
  const std::string texts[] = {
      "https://app.tovan.invalid/app/#id=abcd2345&code=tovan-abcd-efgh-jkmn",
      "otpauth://totp/Tovan%20Desktop?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI&issuer=Tovan&digits=6&period=30",
      "0123456789012345",
  };
  for (const auto& text : texts) {
    const auto svg = qr_svg(text);
    ASSERT_FALSE(svg.empty());
    test::write_file(dir / "qr.svg", svg);
    auto render = platform::run_process(
        {"rsvg-convert", "--background-color=white", "-o", (dir / "qr.png").string(), (dir / "qr.svg").string()},
        "");
    ASSERT_TRUE(render && render->exit_code == 0) << "rsvg-convert (librsvg2-bin) is needed";
    auto read = platform::run_process({"zbarimg", "--raw", "-q", (dir / "qr.png").string()}, "");
    ASSERT_TRUE(read) << "zbarimg (zbar-tools) is needed";
    EXPECT_EQ(read->exit_code, 0);
    // zbarimg ends each result with a newline.
    EXPECT_EQ(read->out, text + "\n");
  }
}

}  // namespace
}  // namespace tovan
