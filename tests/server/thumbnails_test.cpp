// Picture previews: sizes, the resampler worked by hand, the JPEG they come
// as, and every format through the running server on pictures the tests write.
#include <stdio.h>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <fmt/format.h>

#include <fstream>

#include "platform/url_text.h"
#include "server/fixture.h"
#include "server/routes/thumbnails.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;

using Rgb = std::array<uint8_t, 3>;

// ---- fixture writers ----

std::string jpeg_bytes(uint32_t w, uint32_t h, const std::function<Rgb(uint32_t, uint32_t)>& pixel,
                       bool progressive = false) {
  // The picture is compressed straight into memory, asking the pixel callback for each colour.
  // jpeg_std_error installs libjpeg's default handler, which ends the process on a fatal error, so
  // there is no error return to check.
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  // jpeg_mem_dest allocates this block with malloc and replaces it as the output grows. The
  // pointer and size are final only after jpeg_finish_compress, and the block is the caller's to
  // free.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults are chosen from in_color_space, so that has to be set first. They also clear any
  // scan script, which is why jpeg_simple_progression comes after them.
  jpeg_set_defaults(&info);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(size_t{w} * 3);
  // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own, and the
  // callback gets the same y that libjpeg is about to write.
  while (info.next_scanline < h) {
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb p = pixel(x, info.next_scanline);
      std::copy(p.begin(), p.end(), &row[x * 3]);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<char*>(buffer), size);
  free(buffer);
  return out;
}

// Pixels are packed three bytes each, row after row from the top with no padding. In a picture 256
// wide, (20, 96) starts at byte (96 × 256 + 20) × 3 = 73788. at() does no bounds check, so callers
// have to stay inside width and height.
struct Decoded {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(uint32_t x, uint32_t y) const {
    const uint8_t* p = &rgb[(size_t{y} * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Decoded decode_jpeg(const std::string& bytes) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  // jpeg_read_header fills in a default output colour space, so this choice must come after it and
  // before jpeg_start_decompress, which fixes the output layout and makes output_width and
  // output_height valid.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  Decoded d{info.output_width, info.output_height, std::vector<uint8_t>(size_t{info.output_width} * info.output_height * 3)};
  while (info.output_scanline < info.output_height) {
    // Each row is decoded directly into its final place. jpeg_read_scanlines moves output_scanline
    // on, which both ends the loop and selects the next row.
    JSAMPROW rows[1] = {&d.rgb[size_t{info.output_scanline} * d.width * 3]};
    jpeg_read_scanlines(&info, rows, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return d;
}

// Rows come from the callback as raw bytes at 8 bits a channel, so their length must be w times
// the channels of color_type. The function returns void because ASSERT_TRUE leaves with a bare
// return; a failed open ends this helper but not the calling test.
void write_png(const fs::path& path, uint32_t w, uint32_t h, int color_type,
               const std::function<std::vector<uint8_t>(uint32_t y)>& row, bool interlaced = false) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, color_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // For Adam7 this gives seven passes, and libpng picks out the pixels that belong to each. The
  // full set of rows is therefore handed over once per pass, and the callback must return the same
  // bytes for a given y each time.
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t y = 0; y < h; ++y) {
      auto bytes = row(y);
      png_write_row(png, bytes.data());
    }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(f);
}

// Writes a single-frame GIF filled with one colour. Palette entry 0 is black and serves as the
// background, entry 1 is the wanted colour, and the frame covers the whole canvas with index 1.
void write_gif(const fs::path& path, uint16_t w, uint16_t h, Rgb colour) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_TRUE(gif);
  GifColorType colours[2] = {{0, 0, 0}, {colour[0], colour[1], colour[2]}};
  // GifMakeMapObject accepts only a power of two as the number of colours. The screen descriptor
  // takes its own copy of the map, so this one is freed separately below.
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(gif, w, h, 1, 0, map);
  EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> line(w, 1);
  for (uint16_t y = 0; y < h; ++y) EGifPutLine(gif, line.data(), w);
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
}

// Lossless encoding keeps the fill colour exact, so a difference seen in a preview comes from
// making the preview and not from this fixture. The encoder allocates the output, which has to go
// back through WebPFree.
std::string webp_bytes(int w, int h, Rgb colour) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) std::copy(colour.begin(), colour.end(), &rgb[i]);
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

// Appends the low n bytes of v, least significant first: 2835 is 0x0B13, so with n = 4 it becomes
// 13 0B 00 00. n may be at most 8, the width of v.
void put_le(std::string& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A 2 × 2 BMP of the four colours (top-left, top-right, bottom-left, bottom-right).
std::string bmp_bytes(int bits, bool top_down, const std::array<Rgb, 4>& c) {
  std::string pixels, palette;
  uint32_t compression = 0;
  std::string masks;
  // Builds one stored row, with channels in blue, green, red order. BMP rows are padded to a
  // multiple of four bytes: two 24-bit pixels take 6 bytes and get 2 more, two 8-bit ones take 2
  // and get 2 more, and the other depths already fit.
  auto row = [&](int y) {  // y counted from the top
    std::string r;
    for (int x = 0; x < 2; ++x) {
      const Rgb p = c[y * 2 + x];
      if (bits == 24) r += {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0])};
      if (bits == 32) r += {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0]), 0};
      // The index is the pixel's position in c, which works because the palette below is written
      // in the order of c.
      if (bits == 8) r += static_cast<char>(y * 2 + x);
      // Packs 5 bits of red, 6 of green and 5 of blue, so {255, 0, 0} becomes 31 << 11 = 0xF800.
      // The low bits of each channel are dropped, so only values such as 0 and 255 are sure to
      // survive closely.
      if (bits == 16) put_le(r, (p[0] >> 3) << 11 | (p[1] >> 2) << 5 | (p[2] >> 3), 2);
    }
    while (r.size() % 4) r += '\0';
    return r;
  };
  // BMP rows normally run from the bottom up, so without top_down the lower row, row(1), is stored
  // first.
  for (int i = 0; i < 2; ++i) pixels += row(top_down ? i : 1 - i);
  if (bits == 8)
    for (const Rgb& p : c) palette += {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0]), 0};
  if (bits == 16) {
    compression = 3;
    // These masks describe the same 5-6-5 split that row() packs, so the two have to change
    // together.
    put_le(masks, 0xF800, 4), put_le(masks, 0x07E0, 4), put_le(masks, 0x001F, 4);
  }
  // Pixels follow the 14-byte file header, the 40-byte info header and whichever of masks or
  // palette is present: 54 for 24 and 32 bits, 54 + 12 = 66 for 16 bits, 54 + 16 = 70 for 8 bits.
  const uint32_t data_at = 14 + 40 + static_cast<uint32_t>(masks.size() + palette.size());
  std::string b = "BM";
  put_le(b, data_at + pixels.size(), 4);
  put_le(b, 0, 4);
  put_le(b, data_at, 4);
  put_le(b, 40, 4);
  put_le(b, 2, 4);
  // A negative height marks rows stored from the top down; -2 is written as FE FF FF FF.
  put_le(b, top_down ? static_cast<uint32_t>(-2) : 2, 4);
  put_le(b, 1, 2);
  put_le(b, bits, 2);
  put_le(b, compression, 4);
  put_le(b, pixels.size(), 4);
  put_le(b, 2835, 4), put_le(b, 2835, 4);
  // Naming four palette entries matters at 8 bits, because a count of zero would mean a full 256
  // and disagree with data_at.
  put_le(b, bits == 8 ? 4 : 0, 4), put_le(b, 0, 4);
  return b + masks + palette + pixels;
}

// Previews are lossy JPEGs, so colours are compared channel by channel within a tolerance instead
// of exactly.
void expect_near(Rgb got, Rgb want, int tolerance, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " channel " << i;
}

// ---- pure parts ----

TEST(Thumbnails, EdgeAndSize) {
  // Numbers are clamped to 64 to 1024, and whatever does not parse falls back to 256. A single
  // leading plus is accepted, a minus or a second plus is not. 4294967295 still fits 32 bits and
  // clamps to 1024, while 4294967296 does not fit and gives the default.
  const std::vector<std::pair<std::optional<std::string>, uint32_t>> edges = {
      {"10", 64}, {"5000", 1024}, {"-3", 256}, {"abc", 256}, {std::nullopt, 256}, {"", 256},
      {"+300", 300}, {"4294967296", 256}, {"4294967295", 1024}, {"64", 64}, {"1e3", 256}, {"++5", 256}};
  for (const auto& [size, edge] : edges) EXPECT_EQ(thumbnail_edge(size), edge) << size.value_or("(none)");

  struct Case {
    uint32_t w, h, edge, out_w, out_h;
  };
  // The longer side becomes the edge and the other follows in proportion: 3000 × 256 / 4000 = 192.
  // Small pictures are enlarged, and a side that would round to nothing stays at 1, as 1 × 64 /
  // 1000 does.
  for (const Case& c : std::vector<Case>{{4000, 3000, 256, 256, 192}, {3000, 4000, 256, 192, 256},
                                         {1, 1000, 64, 1, 64},         {100, 50, 256, 256, 128},
                                         {60000, 1, 1024, 1024, 1},   {333, 333, 64, 64, 64}})
    EXPECT_EQ(thumbnail_size(c.w, c.h, c.edge), std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
}

TEST(Thumbnails, TheResamplerAveragesAreasWorkedByHand) {
  // Runs one grey picture through the resampler. Each grey value is repeated for the three
  // channels and only the first channel is read back. All sh rows go in from the top before
  // result() is asked for.
  auto run = [](uint32_t sw, uint32_t sh, uint32_t ow, uint32_t oh, const std::vector<uint8_t>& grey) {
    AreaResampler r(sw, sh, ow, oh);
    for (uint32_t y = 0; y < sh; ++y) {
      std::vector<uint8_t> row;
      for (uint32_t x = 0; x < sw; ++x) row.insert(row.end(), 3, grey[y * sw + x]);
      r.add_row(row.data());
    }
    std::vector<uint8_t> out;
    const auto rgb = r.result();
    for (size_t i = 0; i < rgb.size(); i += 3) out.push_back(rgb[i]);
    return out;
  };
  using V = std::vector<uint8_t>;
  EXPECT_EQ(run(3, 1, 2, 1, {0, 90, 180}), (V{30, 150}));          // (0 + 90/2) / 1.5, (90/2 + 180) / 1.5
  EXPECT_EQ(run(4, 1, 2, 1, {10, 20, 30, 41}), (V{15, 36}));       // 35.5 rounds up
  EXPECT_EQ(run(2, 1, 4, 1, {10, 20}), (V{10, 10, 20, 20}));       // each output inside one source pixel
  EXPECT_EQ(run(2, 1, 3, 1, {10, 20}), (V{10, 15, 20}));           // the middle one straddles both halves
  EXPECT_EQ(run(1, 3, 1, 2, {0, 90, 180}), (V{30, 150}));          // rows as columns
  EXPECT_EQ(run(2, 2, 1, 1, {0, 100, 200, 100}), (V{100}));
  // Both axes are resampled here. Each output spans 2/3 of a source pixel, so the middle column
  // and row take half from each side, and the centre is the mean of all four: (0 + 60 + 120 + 180)
  // / 4 = 90.
  EXPECT_EQ(run(2, 2, 3, 3, {0, 60, 120, 180}), (V{0, 30, 60, 60, 90, 120, 120, 150, 180}));
}

TEST(Thumbnails, TheJpegIsBaselineWithScaledTablesAndNoSubsampling) {
  // Width and height differ so that swapping them would show in the frame header checks below.
  std::vector<uint8_t> rgb(16 * 8 * 3, 128);
  const auto jpeg = encode_jpeg(rgb, 16, 8);
  ASSERT_TRUE(jpeg);
  const std::string& b = *jpeg;
  ASSERT_EQ(b.substr(0, 2), "\xFF\xD8");
  EXPECT_NE(b.find("JFIF"), std::string::npos);
  const auto sof = b.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // FF C2 would open a progressive frame. In the compressed pixel data an FF is followed by a zero
  // or a restart code, so pixels cannot produce this pair by chance.
  EXPECT_EQ(b.find("\xFF\xC2"), std::string::npos);
  // SOF0: length, precision, height, width, 3 components each sampled 1 × 1.
  EXPECT_EQ(static_cast<uint8_t>(b[sof + 4]), 8);
  EXPECT_EQ((static_cast<uint8_t>(b[sof + 5]) << 8) | static_cast<uint8_t>(b[sof + 6]), 8);
  EXPECT_EQ((static_cast<uint8_t>(b[sof + 7]) << 8) | static_cast<uint8_t>(b[sof + 8]), 16);
  ASSERT_EQ(static_cast<uint8_t>(b[sof + 9]), 3);
  // Component records are three bytes long and start at sof + 10 with an id, so the sampling byte
  // is at sof + 11, 14 and 17. Its two halves are the horizontal and vertical factors.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<uint8_t>(b[sof + 11 + i * 3]), 0x11) << i;
  // The luminance table (in zig-zag order) is the example one × 44/100.
  const auto dqt = b.find("\xFF\xDB");
  ASSERT_NE(dqt, std::string::npos);
  EXPECT_EQ(static_cast<uint8_t>(b[dqt + 4]), 0);  // 8-bit, table 0
  const int annex_k_zigzag[6] = {16, 11, 12, 14, 12, 10};
  // The scaling rounds to nearest in integers and never goes below 1: 16 gives (704 + 50) / 100 =
  // 7, 11 gives 5 and 10 gives 4.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(static_cast<uint8_t>(b[dqt + 5 + i]), std::max(1, (annex_k_zigzag[i] * 44 + 50) / 100)) << i;
}

// ---- through the server ----

class ThumbRoutes : public ServerTest {
 protected:
  // The base set-up has to run before the server starts. gtest builds a new fixture per test, so
  // each test begins with its own start.
  void SetUp() override {
    ServerTest::SetUp();
    start_server();
  }
  // The path is percent-encoded here, but size is pasted in as it stands. It must bring its own
  // "&size=" and already be encoded.
  HttpReply thumb(const fs::path& path, std::string size = "") {
    return call("GET",
                fmt::format("/v1/tovan/files/thumb?path={}{}", platform::percent_encode(path.string()), size),
                with_code());
  }
  Decoded thumb_ok(const fs::path& path, std::string size = "") {
    const auto reply = thumb(path, size);
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "image/jpeg");
    // An error body is not a JPEG, and giving it to decode_jpeg would let libjpeg's default
    // handler end the whole test run. An empty 0 × 0 picture is returned instead.
    if (reply.status != 200) return {};
    return decode_jpeg(reply.body);
  }
  // Expects the same status and message for whatever cause, so a missing file, a folder and a
  // broken picture look alike to the client.
  void expect_none(const fs::path& path) {
    const auto reply = thumb(path);
    EXPECT_EQ(reply.status, 415) << path;
    EXPECT_NE(reply.body.find("No preview for that file."), std::string::npos) << path;
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_.path() / name;
    write_file(p, bytes);
    return p;
  }
};

TEST_F(ThumbRoutes, PhotosShrinkToTheSquareKeepingTheirShape) {
  auto stripes = [](uint32_t x, uint32_t) { return x < 2000 ? Rgb{200, 30, 30} : Rgb{30, 30, 200}; };
  const auto wide = thumb_ok(file("wide.jpg", jpeg_bytes(4000, 3000, stripes)));
  EXPECT_EQ(std::make_pair(wide.width, wide.height), std::make_pair(256u, 192u));
  // The colours meet at source column 2000, which is preview column 128. Columns 20 and 236 map to
  // about 312 and 3688, well away from the blended edge.
  expect_near(wide.at(20, 96), {200, 30, 30}, 12, "left half");
  expect_near(wide.at(236, 96), {30, 30, 200}, 12, "right half");
  const auto tall = thumb_ok(file("tall.JPEG", jpeg_bytes(3000, 4000, stripes, true)));
  EXPECT_EQ(std::make_pair(tall.width, tall.height), std::make_pair(192u, 256u));

  // The size parameter's bounds, on a 100 × 50 picture.
  const fs::path small = file("small.jfif", jpeg_bytes(100, 50, [](uint32_t, uint32_t) { return Rgb{9, 99, 199}; }));
  // %2B is an encoded plus, since a bare one in a query can be read as a space. The picture is
  // twice as wide as high, so each expected height is half the width.
  const std::vector<std::pair<std::string, uint32_t>> sizes = {
      {"&size=10", 64}, {"&size=5000", 1024}, {"&size=-3", 256}, {"&size=abc", 256}, {"", 256}, {"&size=%2B300", 300}};
  for (const auto& [size, width] : sizes) {
    const auto d = thumb_ok(small, size);
    EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(width, width / 2)) << size;
  }
}

TEST_F(ThumbRoutes, PngGifWebpAndBmpKinds) {
  const fs::path thin = dir_.path() / "thin.png";
  // One RGB pixel is a whole row here. At edge 64 the width would shrink to a fraction of a pixel,
  // so this checks that it stays 1 from the file to the reply.
  write_png(thin, 1, 1000, PNG_COLOR_TYPE_RGB, [](uint32_t) { return std::vector<uint8_t>{1, 2, 3}; });
  const auto t = thumb_ok(thin, "&size=64");
  EXPECT_EQ(std::make_pair(t.width, t.height), std::make_pair(1u, 64u));

  // Transparent pixels keep their own colour: no backdrop is blended in.
  const fs::path clear = dir_.path() / "clear.png";
  write_png(clear, 8, 8, PNG_COLOR_TYPE_RGBA, [](uint32_t) {
    std::vector<uint8_t> row;
    for (int x = 0; x < 8; ++x) row.insert(row.end(), {200, 40, 90, 0});
    return row;
  });
  expect_near(thumb_ok(clear).at(100, 100), {200, 40, 90}, 6, "transparent PNG");

  const fs::path laced = dir_.path() / "laced.apng";
  write_png(laced, 40, 20, PNG_COLOR_TYPE_GRAY, [](uint32_t) { return std::vector<uint8_t>(40, 77); }, true);
  const auto g = thumb_ok(laced);
  EXPECT_EQ(std::make_pair(g.width, g.height), std::make_pair(256u, 128u));
  expect_near(g.at(128, 64), {77, 77, 77}, 4, "interlaced grey PNG");

  const fs::path gif = dir_.path() / "anim.gif";
  write_gif(gif, 30, 10, {20, 220, 60});
  const auto gd = thumb_ok(gif);
  // The short side rounds to nearest: 10 × 256 / 30 = 85.3 gives 85 here, and the WebP below has
  // 40 × 256 / 50 = 204.8, giving 205.
  EXPECT_EQ(std::make_pair(gd.width, gd.height), std::make_pair(256u, 85u));
  expect_near(gd.at(128, 40), {20, 220, 60}, 8, "GIF");

  const auto wd = thumb_ok(file("pic.webp", webp_bytes(50, 40, {250, 200, 10})));
  EXPECT_EQ(std::make_pair(wd.width, wd.height), std::make_pair(256u, 205u));
  expect_near(wd.at(128, 100), {250, 200, 10}, 8, "WebP");

  // Four distinct colours make a flipped row order, a mirrored row or swapped red and blue visible
  // at one of the corners.
  const std::array<Rgb, 4> quad = {Rgb{255, 0, 0}, Rgb{0, 255, 0}, Rgb{0, 0, 255}, Rgb{255, 255, 255}};
  struct Kind {
    std::string name;
    int bits;
    bool top_down;
  };
  for (const Kind& k : std::vector<Kind>{{"b24.bmp", 24, false}, {"b32.BMP", 32, true}, {"b8.bmp", 8, false},
                                         {"b16.bmp", 16, true}}) {
    // Each of the four source pixels grows to a 32 × 32 block, so 16 and 48 sample the block
    // centres, away from the seams.
    const auto d = thumb_ok(file(k.name, bmp_bytes(k.bits, k.top_down, quad)), "&size=64");
    ASSERT_EQ(std::make_pair(d.width, d.height), std::make_pair(64u, 64u)) << k.name;
    expect_near(d.at(16, 16), quad[0], 10, k.name + " top left");
    expect_near(d.at(48, 16), quad[1], 10, k.name + " top right");
    expect_near(d.at(16, 48), quad[2], 10, k.name + " bottom left");
    expect_near(d.at(48, 48), quad[3], 10, k.name + " bottom right");
  }
}

TEST_F(ThumbRoutes, NoPreviewForOtherFilesAndHugeHeaders) {
  const fs::path png_as_jpg = dir_.path() / "picture.JPG";
  // A valid PNG under a JPEG name: having readable picture data is not enough when it does not
  // match the extension.
  write_png(png_as_jpg, 4, 4, PNG_COLOR_TYPE_RGB, [](uint32_t) { return std::vector<uint8_t>(12, 5); });
  expect_none(png_as_jpg);
  for (const char* name : {"a.tif", "a.ico", "a.heic", "noext"}) expect_none(file(name, "whatever"));
  fs::create_directories(dir_.path() / "folder.png");
  expect_none(dir_.path() / "folder.png");
  expect_none(dir_.path() / "missing.png");
  expect_none("relative.png");
  expect_none(file("broken.jpg", "\xFF\xD8\xFF garbage"));
  // BMPs cut short in the header, the bit fields and the pixels.
  const std::string bmp16 = bmp_bytes(16, true, {Rgb{1, 1, 1}, Rgb{2, 2, 2}, Rgb{3, 3, 3}, Rgb{4, 4, 4}});
  // The whole file is 66 + 8 = 74 bytes. A cut at 20 ends inside the headers, one at 56 inside the
  // masks that fill bytes 54 to 65, and one at 71 leaves the last row three bytes short.
  for (size_t cut : {size_t{20}, size_t{56}, bmp16.size() - 3}) expect_none(file("cut.bmp", bmp16.substr(0, cut)));

  // 60000 × 60000 in the header of a few bytes: refused before any pixel.
  std::string jpeg = jpeg_bytes(8, 8, [](uint32_t, uint32_t) { return Rgb{1, 2, 3}; });
  const auto sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Height sits at sof + 5 and width at sof + 7, high byte first, and 0xEA60 is 60000.
  for (size_t at : {sof + 5, sof + 7}) jpeg[at] = static_cast<char>(0xEA), jpeg[at + 1] = static_cast<char>(0x60);
  // The scan header with its marker takes 14 bytes for three components, so at most 6 bytes of
  // pixel data remain.
  expect_none(file("huge.jpg", jpeg.substr(0, jpeg.find("\xFF\xDA") + 20)));
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr = "IHDR";
  // The explicit length of 4 is needed because the value begins with zero bytes, where a plain C
  // string would end.
  for (int i = 0; i < 2; ++i) ihdr += std::string("\x00\x00\xEA\x60", 4);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  uint32_t crc = 0xFFFFFFFF;  // CRC-32 as PNG chunks carry it
  // A PNG checksum covers the chunk's type and data but not its length, so it runs over ihdr
  // before the length is put in front. It has to be right, or the file could be refused for its
  // checksum and not for its size.
  for (unsigned char byte : ihdr) {
    crc ^= byte;
    // Works bit by bit from the low end: 0u - (crc & 1) is all ones when the dropped bit was set
    // and zero otherwise, so the polynomial is applied only when needed.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc ^= 0xFFFFFFFF;
  png += std::string("\x00\x00\x00\x0D", 4) + ihdr;
  for (int i = 3; i >= 0; --i) png += static_cast<char>((crc >> (8 * i)) & 0xFF);
  expect_none(file("huge.png", png));
  // Without with_code() the answer is 401 and not 415, even though the path leads to no preview.
  EXPECT_EQ(call("GET", "/v1/tovan/files/thumb?path=%2Fx.png").status, 401);
}

// A GIF whose first frame covers part of the canvas, interlaced or not.
void write_framed_gif(const fs::path& path, uint16_t w, uint16_t h, uint16_t left, uint16_t top, uint16_t fw,
                      uint16_t fh, bool interlaced) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_TRUE(gif);
  // Entry 0 is the background, 1 and 2 are the frame's upper and lower halves, and the fourth only
  // fills the map up to a power of two.
  GifColorType colours[4] = {{10, 20, 30}, {250, 10, 10}, {10, 250, 10}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifPutScreenDesc(gif, w, h, 2, 0, map);
  EGifPutImageDesc(gif, left, top, fw, fh, interlaced, nullptr);
  std::vector<std::vector<GifPixelType>> rows(fh);
  for (uint16_t y = 0; y < fh; ++y) rows[y].assign(fw, y < fh / 2 ? 1 : 2);  // red over green
  std::vector<int> order;
  if (interlaced) {
    // Interlaced GIF rows are stored in four passes: every 8th from 0, every 8th from 4, every 4th
    // from 2, every 2nd from 1. Eight rows go out as 0, 4, 2, 6, 1, 3, 5, 7. EGifPutLine stores
    // lines in the order given, so the reordering has to happen here.
    for (int start : {0, 4, 2, 1})
      for (int y = start; y < fh; y += (start == 0 || start == 4 ? 8 : start == 2 ? 4 : 2)) order.push_back(y);
  } else {
    for (int y = 0; y < fh; ++y) order.push_back(y);
  }
  for (int y : order) EGifPutLine(gif, rows[y].data(), fw);
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
}

// Reads this process's peak resident memory from Linux's /proc. stoull skips the blanks after the
// label and stops at the unit, and a missing line gives 0.
uint64_t peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

// The canvas went to the resampler whole (three bytes a pixel of a picture
// that may be 11000 × 11000 in a few KB); now only an interlaced frame is held.
TEST_F(ThumbRoutes, GifFramesGoToTheResamplerLineByLine) {
  for (bool interlaced : {false, true}) {
    const fs::path small = dir_.path() / fmt::format("framed{}.gif", interlaced);
    // The frame covers columns 16 to 47 and rows 32 to 63, red down to row 47 and green below. At
    // size 64 nothing is scaled, so the points checked are canvas coordinates: (4, 4) lies above
    // the frame and (58, 58) to its right.
    write_framed_gif(small, 64, 64, 16, 32, 32, 32, interlaced);
    const auto d = thumb_ok(small, "&size=64");
    ASSERT_EQ(d.width, 64u);
    expect_near(d.at(4, 4), {10, 20, 30}, 12, "background");
    expect_near(d.at(30, 38), {250, 10, 10}, 14, "the frame's top half");
    expect_near(d.at(30, 58), {10, 250, 10}, 14, "the frame's bottom half");
    expect_near(d.at(58, 58), {10, 20, 30}, 12, "background beside the frame");
  }

  const fs::path big = dir_.path() / "big.gif";
  write_framed_gif(big, 8000, 8000, 0, 0, 8000, 8000, false);
  const fs::path big_interlaced = dir_.path() / "big-interlaced.gif";
  write_framed_gif(big_interlaced, 4000, 4000, 0, 0, 4000, 4000, true);
  // The plan for the larger, plain GIF must stay below 8 MiB, while the smaller interlaced one
  // must count more than a byte for each of its 16 million pixels, as its rows arrive out of
  // order.
  EXPECT_LT(plan_thumbnail(big, 256).value().memory(), uint64_t{8} << 20);
  EXPECT_GT(plan_thumbnail(big_interlaced, 256).value().memory(), uint64_t{4000} * 4000);

  // What decoding the 8000 × 8000 picture takes: its canvas would be 183 MiB.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Writing 5 to clear_refs resets the recorded peak to the present use. Without that, an earlier
  // higher peak could hide what the decoding adds.
  const uint64_t before = peak_kib();
  // Called directly and not through a request, so the work is done in the process whose peak is
  // being read.
  const auto made = make_thumbnail(big, 256);
  ASSERT_TRUE(made) << made.error();
  EXPECT_LT(peak_kib() - before, uint64_t{64} * 1024);
}

// A side × side JPEG of grey or colour noise, set up by configure before it
// is written.
std::string test_jpeg(uint32_t side, int components, const std::function<void(jpeg_compress_struct&)>& configure) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = side;
  info.image_height = side;
  info.input_components = components;
  info.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  // configure has to run between these two calls: jpeg_set_defaults would overwrite its scan
  // script or restart interval, and jpeg_start_compress already acts on them.
  configure(info);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(size_t{side} * components);
  while (info.next_scanline < side) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>((i * 7 + info.next_scanline * 3) & 0xFF);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<char*>(buffer), size);
  free(buffer);
  return out;
}

// A progressive JPEG of every coefficient in a scan of its own: 190 scans in
// colour, each a pass over the whole picture, refused past 100; 64 in grey
// still preview.
std::string jpeg_of_single_coefficient_scans(int components) {
  std::vector<jpeg_scan_info> scans;
  // A progressive file's first scan carries coefficient 0, and may hold all components together.
  // The zeroed fields already select that coefficient at full precision.
  jpeg_scan_info dc{};
  dc.comps_in_scan = components;
  for (int c = 0; c < components; ++c) dc.component_index[c] = c;
  scans.push_back(dc);
  // Scans of the other coefficients may hold one component only, hence one scan per component and
  // coefficient: 1 + 3 × 63 = 190 in colour and 1 + 63 = 64 in grey.
  for (int c = 0; c < components; ++c)
    for (int k = 1; k < 64; ++k) {
      jpeg_scan_info ac{};
      ac.comps_in_scan = 1;
      ac.component_index[0] = c;
      ac.Ss = k;
      ac.Se = k;
      scans.push_back(ac);
    }
  return test_jpeg(64, components, [&](jpeg_compress_struct& info) {
    // libjpeg keeps only this pointer, so scans must outlive the compression; it does, as
    // test_jpeg finishes before returning.
    info.scan_info = scans.data();
    info.num_scans = static_cast<int>(scans.size());
  });
}

// Garbage before each of the first n restart markers: one decoder warning
// each (fewer bytes would partly vanish into the decoder's look-ahead).
std::string jpeg_with_warnings(int n) {
  // An interval of 1 puts a restart marker between neighbouring coded blocks. With the default
  // colour subsampling those are 16 × 16 pixels, so a side of 256 gives 256 blocks and 255
  // markers, enough to spoil 200.
  const std::string clean = test_jpeg(256, 3, [](jpeg_compress_struct& info) { info.restart_interval = 1; });
  std::string out;
  int spoiled = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    const auto next = i + 1 < clean.size() ? static_cast<unsigned char>(clean[i + 1]) : 0;
    // Restart markers are FF followed by D0 to D7, used in rotation. The last byte has no
    // successor, so next is 0 there and cannot match.
    if (spoiled < n && static_cast<unsigned char>(clean[i]) == 0xFF && next >= 0xD0 && next <= 0xD7) {
      // The filler contains no FF, so it cannot be taken for a marker itself.
      out += "\x12\x34\x56\x78\x12\x34\x56\x78\x12\x34\x56\x78";
      ++spoiled;
    }
    out += clean[i];
  }
  return out;
}

TEST_F(ThumbRoutes, JpegsOfEndlessScansAreRefused) {
  const auto many_scans = jpeg_of_single_coefficient_scans(3);
  expect_none(file("scans.jpg", many_scans));
  // The HTTP reply carries just the general message, so make_thumbnail is called directly to check
  // that the scan limit was the reason and not some other failure.
  EXPECT_EQ(make_thumbnail(dir_.path() / "scans.jpg", 64).error(), "a JPEG of over 100 scans");
  thumb_ok(file("grey-scans.jpg", jpeg_of_single_coefficient_scans(1)), "&size=64");

  // A picture with a few damaged restart intervals still previews; one that
  // keeps warning does not.
  const auto few = thumb_ok(file("few-warnings.jpg", jpeg_with_warnings(5)), "&size=64");
  EXPECT_EQ(few.width, 64u);
  // 5 and 200 spoiled markers lie on either side of the limit of 100 warnings that the error text
  // names.
  expect_none(file("warnings.jpg", jpeg_with_warnings(200)));
  EXPECT_EQ(make_thumbnail(dir_.path() / "warnings.jpg", 64).error(), "a JPEG with over 100 decoder warnings");
}

}  // namespace
}  // namespace tovan::test
