/*
 * Makes small JPEG previews of JPEG, PNG, GIF, WebP and BMP files. Each job runs its decoder twice
 * over one open file: the first run stops after the header with a memory estimate, the second
 * decodes. Between the two, files_thumb takes that estimate from a shared budget and then a job
 * slot. Every decoder reports its sizes to Job::admit, which refuses, ends a plan or sets up the
 * resampler. Rows then go to the resampler from top to bottom, and Job::finish encodes the
 * averaged result.
 */
#include "server/routes/thumbnails.h"

// The decoders' C headers want stdio first.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <thread>

#include "core/log.h"
#include "core/text_utils.h"
#include "platform/files.h"
#include "server/guard.h"
#include "server/limits.h"
#include "server/routes/image_libraries.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t k_file_limit = 256ull * 1024 * 1024;
constexpr uint64_t k_pixel_limit = 256ull * 1000 * 1000;
// Bounds what a single decoder may claim for itself. k_preview_memory below is the pool that all
// running jobs share, and it also covers the scaling.
constexpr uint64_t k_decoder_memory_limit = 512ull * 1024 * 1024;
constexpr int k_quality = 78;
constexpr uint64_t k_preview_memory = 512ull * 1024 * 1024;
constexpr int k_jpeg_scan_limit = 100;
constexpr long k_jpeg_warning_limit = 100;

using Result = std::expected<std::string, std::string>;

// What the header tells, checked before any pixel is decoded.
std::optional<std::string> refuse_by_header(uint64_t width, uint64_t height, uint64_t memory) {
  if (width == 0 || height == 0) return "it has no pixels";
  // Callers pass sides of at most 32 bits, so the product fits in 64 bits.
  if (width * height > k_pixel_limit) return fmt::format("{} × {} is over 256 megapixels", width, height);
  if (memory > k_decoder_memory_limit) return fmt::format("decoding {} × {} would take over 512 MiB", width, height);
  return std::nullopt;
}

// What the resampler and the encoder take beside the decoder: the output's
// sums, a list of targets per source row and weights per output column.
uint64_t scaling_memory(uint64_t dec_w, uint64_t dec_h, uint64_t out_w, uint64_t out_h) {
  // Each output pixel counts 30 bytes: three doubles, 24, and 6 more. For rows of 500 × 375 made
  // into 256 × 192 that is 1,474,560 + 30,000 + 8,000 + 16,384, about 1.5 MB.
  return out_w * out_h * (3 * sizeof(double) + 6) + dec_h * 80 + dec_w * 16 + out_w * 64;
}

// One picture job. Run once to plan, it stops right after the header with
// what the job will take; run again to decode, rows of the picture go to the
// resampler made once the size is known.
struct Job {
  // The longest side of the preview, as thumbnail_edge allows it.
  uint32_t edge;
  bool planning = false;
  uint64_t memory = 0;  // the plan's estimate
  // Empty during a plan; admit fills it on the decoding run, before the first row.
  std::unique_ptr<AreaResampler> resampler;
  uint32_t out_w = 0, out_h = 0;

  // Called by every decoder once its header is read: the picture is full_w ×
  // full_h, the decoder hands rows of dec_w × dec_h and takes decoder_memory
  // bytes of its own. A refusal's text, or an empty text where a plan ends.
  std::optional<std::string> admit(uint64_t full_w, uint64_t full_h, uint64_t dec_w, uint64_t dec_h,
                                   uint64_t decoder_memory) {
    // The refusal has to come first, because thumbnail_size divides by both sides.
    if (auto why = refuse_by_header(full_w, full_h, decoder_memory)) return why;
    std::tie(out_w, out_h) = thumbnail_size(static_cast<uint32_t>(full_w), static_cast<uint32_t>(full_h), edge);
    if (planning) {
      memory = decoder_memory + scaling_memory(dec_w, dec_h, out_w, out_h);
      // An optional that holds an empty text still counts as a stop, so the decoder returns it as
      // an error. plan_thumbnail tells this empty error from a real refusal.
      return std::string();
    }
    resampler = std::make_unique<AreaResampler>(static_cast<uint32_t>(dec_w), static_cast<uint32_t>(dec_h), out_w,
                                                 out_h);
    return std::nullopt;
  }
  // Call it only after every source row has been added, since the sums are incomplete until then.
  Result finish() const { return encode_jpeg(resampler->result(), out_w, out_h); }
};

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: libjpeg hands the callbacks a pointer to the manager, and they
  // cast it back to the whole JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit doesn't return. This one writes the library's message into the
// JpegError and jumps to the setjmp of the running decoder or encoder.
void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

[[noreturn]] void jpeg_give_up(j_common_ptr info, std::string_view why) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  // Cuts the text so that the closing zero still fits in the message buffer.
  const size_t n = std::min(why.size(), sizeof error->message - 1);
  std::copy_n(why.data(), n, error->message);
  error->message[n] = '\0';
  std::longjmp(error->jump, 1);
}

// A damaged file makes the decoder warn and go on; a picture that keeps
// warning is no picture worth the time.
void jpeg_warn(j_common_ptr info, int level) {
  // Negative levels are warnings, the others mere trace messages that are dropped here. The count
  // goes up before the test, so the 101st warning ends the job.
  if (level < 0 && ++info->err->num_warnings > k_jpeg_warning_limit)
    jpeg_give_up(info, "a JPEG with over 100 decoder warnings");
}

// Each scan of a progressive picture costs a pass over all of it; cameras and
// editors write about ten.
void jpeg_count_scans(j_common_ptr info) {
  // libjpeg calls this as its progress monitor while it works, which lets the job end in the
  // middle of a long read.
  const auto* d = reinterpret_cast<j_decompress_ptr>(info);
  if (info->is_decompressor && d->input_scan_number > k_jpeg_scan_limit)
    jpeg_give_up(info, "a JPEG of over 100 scans");
}

// The smallest scale n/8 whose output still covers the target.
unsigned jpeg_scale(uint32_t width, uint32_t height, uint32_t out_w, uint32_t out_h) {
  for (unsigned n = 1; n < 8; ++n) {
    // Rounds up as the decoder does. For 1600 × 1200 and a target of 256 × 192, n = 1 gives 200 ×
    // 150, which is too small, and n = 2 gives 400 × 300, so 2 is returned.
    const uint64_t w = (uint64_t{width} * n + 7) / 8, h = (uint64_t{height} * n + 7) / 8;
    if (w >= out_w && h >= out_h) return n;
  }
  return 8;
}

Result jpeg_thumbnail(FILE* file, Job& job) {
  jpeg_decompress_struct info{};
  JpegError error{};
  jpeg_progress_mgr progress{};
  std::vector<uint8_t> row;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_warn;
  progress.progress_monitor = jpeg_count_scans;
  // Errors raised by the calls below come back here. info began zeroed, so destroying it works
  // even if jpeg_create_decompress itself failed.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(std::string(error.message));
  }
  jpeg_create_decompress(&info);
  // Set only after jpeg_create_decompress, which clears the struct except for a few fields such as
  // err.
  info.progress = &progress;
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  const uint64_t w = info.image_width, h = info.image_height;
  // The sides are raised to at least 1 only for this early calculation; admit still sees the real
  // ones and refuses a zero.
  const auto [out_w, out_h] = thumbnail_size(static_cast<uint32_t>(std::max<uint64_t>(w, 1)),
                                             static_cast<uint32_t>(std::max<uint64_t>(h, 1)), job.edge);
  // Shrinking inside the decoder saves most of the work on large pictures. At 4000 × 3000 with
  // edge 256 the scale is 1/8, and the resampler gets rows of 500 × 375.
  const unsigned scale = jpeg_scale(info.image_width, info.image_height, out_w, out_h);
  const uint64_t dec_w = (w * scale + 7) / 8, dec_h = (h * scale + 7) / 8;
  // A progressive picture keeps every coefficient of the whole picture.
  const uint64_t coefficients = info.progressive_mode ? w * h * info.num_components * 2 : 0;
  if (auto stop = job.admit(w, h, dec_w, dec_h, dec_w * 3 * 16 + coefficients)) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(*stop);
  }
  // Only the decoding run gets here, as a plan always ends in admit. A CMYK file therefore passes
  // planning and is refused afterwards. libjpeg has no conversion from these colour spaces to RGB.
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&info);
    return std::unexpected("CMYK pictures have no preview");
  }
  info.out_color_space = JCS_RGB;
  info.scale_num = scale;
  info.scale_denom = 8;
  jpeg_start_decompress(&info);
  if (info.output_width != dec_w || info.output_height != dec_h) {
    // The decoder's own rounding: the resampler takes the rows it gives.
    job.resampler = std::make_unique<AreaResampler>(info.output_width, info.output_height, job.out_w, job.out_h);
  }
  row.resize(size_t{info.output_width} * 3);
  // jpeg_read_scanlines moves output_scanline on, and that is what ends the loop.
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
    job.resampler->add_row(row.data());
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return job.finish();
}

// ---- PNG ----

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Runs on every way out of png_thumbnail, including the early returns where info was not created
  // yet.
  ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void png_quiet(png_structp, png_const_charp) {}
// libpng requires that its error function doesn't return. The message is dropped, and
// png_thumbnail answers with a text of its own.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

Result png_thumbnail(FILE* file, Job& job) {
  PngRead read;
  std::vector<uint8_t> pixels;
  std::string why;
  read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!read.png) return std::unexpected("no memory for PNG");
  read.info = png_create_info_struct(read.png);
  if (!read.info) return std::unexpected("no memory for PNG");
  // Has to stand before the first call that can fail from here on, because png_fail jumps to this
  // point.
  if (setjmp(png_jmpbuf(read.png))) return std::unexpected(why.empty() ? std::string("not a readable PNG") : why);
  // Lifts libpng's own limit on each side, so that the pixel limit in admit decides: a strip of
  // 2,000,000 × 10 is only 20 megapixels and may pass.
  png_set_user_limits(read.png, 0x7fffffff, 0x7fffffff);
  png_init_io(read.png, file);
  png_read_info(read.png, read.info);
  const png_uint_32 w = png_get_image_width(read.png, read.info), h = png_get_image_height(read.png, read.info);
  const int interlace = png_get_interlace_type(read.png, read.info);
  const uint64_t row_bytes = uint64_t{w} * 3;
  // An interlaced PNG builds up its rows over several passes, so the whole picture has to be held;
  // otherwise one row is enough.
  const uint64_t memory = interlace != PNG_INTERLACE_NONE ? row_bytes * h : row_bytes;
  if (auto stop = job.admit(w, h, w, h, memory)) return std::unexpected(*stop);
  // These transforms bring every PNG kind to 8-bit RGB, three bytes a pixel, which is what add_row
  // reads. Alpha is dropped rather than blended, so transparent pixels show whatever colour is
  // stored under them.
  png_set_strip_16(read.png);
  png_set_palette_to_rgb(read.png);
  png_set_expand_gray_1_2_4_to_8(read.png);
  png_set_gray_to_rgb(read.png);
  png_set_strip_alpha(read.png);
  // Must be asked for before png_read_update_info, which fixes the row layout. It gives 7 passes
  // for an interlaced picture and 1 otherwise.
  const int passes = png_set_interlace_handling(read.png);
  png_read_update_info(read.png, read.info);
  // The buffers below are sized for three bytes a pixel, so a longer row would be written past
  // their end.
  if (png_get_rowbytes(read.png, read.info) != row_bytes) return std::unexpected("unexpected PNG layout");
  if (passes > 1) {
    pixels.resize(row_bytes * h);
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = pixels.data() + row_bytes * y;
    png_read_image(read.png, rows.data());
    for (png_uint_32 y = 0; y < h; ++y) job.resampler->add_row(rows[y]);
  } else {
    pixels.resize(row_bytes);
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(read.png, pixels.data(), nullptr);
      job.resampler->add_row(pixels.data());
    }
  }
  return job.finish();
}

// ---- GIF: the first frame on its canvas ----

// Reads up to the first frame's descriptor; its transparent colour, if any.
std::expected<int, std::string> gif_first_frame(GifFileType* gif) {
  // Stays -1 without a transparent colour, and no pixel can match that, since pixels are unsigned
  // bytes.
  int transparent = -1;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return std::unexpected("a damaged GIF");
    if (record == TERMINATE_RECORD_TYPE) return std::unexpected("a GIF without a picture");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return std::unexpected("a damaged GIF");
      if (code == GRAPHICS_EXT_FUNC_CODE && ext) {
        GraphicsControlBlock block;
        // giflib puts the block's length in ext[0] and its data from ext[1] on. When several
        // control blocks come before the frame, the last readable one counts.
        if (DGifExtensionToGCB(ext[0], ext + 1, &block) == GIF_OK) transparent = block.TransparentColor;
      }
      // The remaining sub-blocks must be read to their end, where giflib sets ext to null, before
      // the next record can be asked for.
      while (ext)
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return std::unexpected("a damaged GIF");
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected("a damaged GIF");
    return transparent;
  }
}

// The canvas goes to the resampler a row at a time: a frame's rows arrive top
// to bottom, so only an interlaced frame (rows in four passes) is held whole,
// as one byte per pixel.
Result gif_thumbnail(int fd, Job& job) {
  int error = 0;
  GifFileType* gif = DGifOpenFileHandle(fd, &error);
  if (!gif) return std::unexpected(GifErrorString(error) ? GifErrorString(error) : "not a readable GIF");
  // Closes the GIF, and its descriptor with it, on every return below.
  struct Close {
    GifFileType* gif;
    ~Close() { DGifCloseFile(gif, nullptr); }
  } close{gif};
  const uint64_t w = static_cast<uint64_t>(std::max(gif->SWidth, 0)), h = static_cast<uint64_t>(std::max(gif->SHeight, 0));
  // Checks the canvas alone, before any records are read; the decoder's memory is still unknown
  // and passed as 0.
  if (auto refused = refuse_by_header(w, h, 0)) return std::unexpected(*refused);
  auto transparent = gif_first_frame(gif);
  if (!transparent) return std::unexpected(transparent.error());
  const GifImageDesc& desc = gif->Image;
  const uint64_t fw = static_cast<uint64_t>(std::max(desc.Width, 0)), fh = static_cast<uint64_t>(std::max(desc.Height, 0));
  // The frame has its own size and may be larger than the canvas, so its memory is counted from fw
  // and fh.
  const uint64_t frame_memory = desc.Interlace ? fw * fh : fw;
  if (auto stop = job.admit(w, h, w, h, frame_memory + w * 3)) return std::unexpected(*stop);
  // The frame's own colour table goes before the one shared by the whole file.
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map) return std::unexpected("a GIF without colours");
  // A background index outside the shared table, or no such table, gives black.
  const GifColorType background =
      gif->SColorMap && gif->SBackGroundColor < gif->SColorMap->ColorCount ? gif->SColorMap->Colors[gif->SBackGroundColor]
                                                                        : GifColorType{0, 0, 0};
  std::vector<GifPixelType> frame;
  if (desc.Interlace) {
    frame.resize(fw * fh);
    // The rows are stored in passes that start at 0, 4, 2 and 1 with steps of 8, 8, 4 and 2. A
    // frame of 10 rows arrives as 0, 8, 4, 2, 6, 1, 3, 5, 7, 9, and each goes straight to its
    // final place.
    for (int start : {0, 4, 2, 1})
      for (uint64_t y = static_cast<uint64_t>(start); y < fh; y += (start == 0 || start == 4 ? 8 : start == 2 ? 4 : 2))
        if (DGifGetLine(gif, &frame[y * fw], desc.Width) == GIF_ERROR) return std::unexpected("a damaged GIF");
  } else {
    frame.resize(fw);
  }
  std::vector<uint8_t> row(w * 3);
  const int64_t left = desc.Left, top = desc.Top;
  for (uint64_t y = 0; y < h; ++y) {
    // The row buffer is reused, so it is repainted with the background before the frame's pixels
    // go over it.
    for (uint64_t x = 0; x < w; ++x) {
      row[x * 3] = background.Red;
      row[x * 3 + 1] = background.Green;
      row[x * 3 + 2] = background.Blue;
    }
    // Turns the canvas row into a row of the frame; canvas rows above or below the frame stay
    // plain background.
    const int64_t fy = static_cast<int64_t>(y) - top;
    if (fy >= 0 && static_cast<uint64_t>(fy) < fh) {
      const GifPixelType* line = frame.data();
      if (desc.Interlace) {
        line += static_cast<uint64_t>(fy) * fw;
      } else if (DGifGetLine(gif, frame.data(), desc.Width) == GIF_ERROR) {
        return std::unexpected("a damaged GIF");
      }
      for (uint64_t x = 0; x < fw; ++x) {
        const int64_t cx = left + static_cast<int64_t>(x);
        // Pixels beyond the canvas, transparent ones and those with an index past the colour table
        // leave the background as it is.
        if (cx < 0 || static_cast<uint64_t>(cx) >= w || line[x] == *transparent || line[x] >= map->ColorCount) continue;
        const GifColorType c = map->Colors[line[x]];
        uint8_t* p = &row[static_cast<uint64_t>(cx) * 3];
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
      }
    }
    job.resampler->add_row(row.data());
  }
  return job.finish();
}

// ---- WebP ----

Result webp_thumbnail(const platform::OpenFile& file, Job& job) {
  auto head = file.read_range(0, 64);
  if (!head) return std::unexpected(head.error().text);
  WebPBitstreamFeatures features{};
  // The header's size comes first; the whole file is read only when it passes.
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(head->data()), head->size(), &features) != VP8_STATUS_OK)
    return std::unexpected("not a readable WebP");
  const uint64_t w = static_cast<uint64_t>(std::max(features.width, 0)), h = static_cast<uint64_t>(std::max(features.height, 0));
  // Measured as if decoded at full size, so a WebP can be refused here even where the shrunken
  // decode below would fit the limit.
  if (auto refused = refuse_by_header(w, h, w * h * 3 + file.size())) return std::unexpected(*refused);
  if (features.has_animation) return std::unexpected("animated WebP has no preview");
  // Shrunk on load to twice the preview (never below it), as JPEG is; our
  // resampler makes the rest.
  const auto [out_w, out_h] = thumbnail_size(static_cast<uint32_t>(w), static_cast<uint32_t>(h), job.edge);
  // A 4000 × 3000 picture with edge 256 has a preview of 256 × 192 and is decoded at 512 × 384. A
  // 100 × 50 one keeps its size, since twice its preview is larger than the picture itself.
  const auto dec_w = static_cast<int>(std::min<uint64_t>(w, uint64_t{out_w} * 2));
  const auto dec_h = static_cast<int>(std::min<uint64_t>(h, uint64_t{out_h} * 2));
  // The decoder keeps a few rows of the whole width beside its output.
  const uint64_t decoder_memory = uint64_t(dec_w) * dec_h * 3 + file.size() + w * 3 * 32;
  if (auto stop = job.admit(w, h, dec_w, dec_h, decoder_memory)) return std::unexpected(*stop);
  auto bytes = file.read_range(0, file.size());
  if (!bytes) return std::unexpected(bytes.error().text);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::unexpected("WebP decoder version mismatch");
  // Scaling is switched on only when a side really changes.
  config.options.use_scaling = dec_w != static_cast<int>(w) || dec_h != static_cast<int>(h);
  config.options.scaled_width = dec_w;
  config.options.scaled_height = dec_h;
  config.output.colorspace = MODE_RGB;
  if (WebPDecode(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), &config) != VP8_STATUS_OK) {
    WebPFreeDecBuffer(&config.output);
    return std::unexpected("not a readable WebP");
  }
  const WebPRGBABuffer& out = config.output.u.RGBA;
  // The resampler must match the size the decoder reports, or add_row would read rows of the wrong
  // width.
  if (config.output.width != dec_w || config.output.height != dec_h)
    job.resampler = std::make_unique<AreaResampler>(static_cast<uint32_t>(config.output.width),
                                                    static_cast<uint32_t>(config.output.height), job.out_w, job.out_h);
  // Steps by the decoder's stride, which may be longer than the three bytes per pixel of a row.
  for (int y = 0; y < config.output.height; ++y) job.resampler->add_row(out.rgba + static_cast<size_t>(y) * out.stride);
  WebPFreeDecBuffer(&config.output);
  return job.finish();
}

// ---- BMP: our own reader, one row at a time from the file ----

uint32_t le32(const std::string& b, size_t at) {
  // Reads four bytes, lowest first. Each goes through uint8_t because a plain char of 0x80 or more
  // could be negative and spill ones into the higher bits. The caller makes sure that at + 3 lies
  // within the text.
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// A channel of a bit-field pixel brought to 8 bits.
uint8_t field(uint32_t pixel, uint32_t mask) {
  if (mask == 0) return 0;
  // With the mask 0x7C00 the shift is 10 and max is 31, so a channel value of 31 becomes 255 and
  // 16 becomes 131.
  const int shift = std::countr_zero(mask);
  const uint32_t max = mask >> shift;
  return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

Result bmp_thumbnail(const platform::OpenFile& file, Job& job) {
  // Enough for the 14-byte file header, an info header of up to 124 bytes and 256 palette entries
  // of 4 bytes.
  auto head = file.read_range(0, 14 + 124 + 1024);
  // 26 bytes are the file header and the shortest info header, 12 bytes, so the reads of that
  // branch stay inside.
  if (!head || head->size() < 26 || head->compare(0, 2, "BM") != 0) return std::unexpected("not a readable BMP");
  const std::string& b = *head;
  const uint32_t data_at = le32(b, 10), header_size = le32(b, 14);
  int64_t width = 0, height = 0;
  uint16_t bits = 0;
  uint32_t compression = 0, colours = 0;
  uint32_t masks[3] = {0, 0, 0};
  size_t palette_at = 14 + header_size, palette_entry = 4;
  if (header_size == 12) {
    width = le16(b, 18);
    height = le16(b, 20);
    bits = le16(b, 24);
    // The 12-byte header goes with palette entries of three bytes; the longer headers have a
    // fourth, which is skipped.
    palette_entry = 3;
  } else if (header_size >= 40 && b.size() >= 54) {
    width = static_cast<int32_t>(le32(b, 18));
    height = static_cast<int32_t>(le32(b, 22));
    bits = le16(b, 28);
    compression = le32(b, 30);
    colours = le32(b, 46);
    // Headers of 52 bytes or more hold the masks themselves, at offset 54. After a shorter header
    // they follow it directly and push the palette back by 12 bytes.
    const size_t at = header_size >= 52 ? 54 : 14 + header_size;
    if (compression == 3 && b.size() >= at + 12) {
      masks[0] = le32(b, at), masks[1] = le32(b, at + 4), masks[2] = le32(b, at + 8);
      if (header_size < 52) palette_at += 12;
    }
  } else {
    return std::unexpected("not a readable BMP");
  }
  // A negative height means that the rows are stored from the top down.
  const bool top_down = height < 0;
  const uint64_t w = static_cast<uint64_t>(std::max<int64_t>(width, 0));
  // The height was widened to 64 bits, so even the lowest 32-bit value can be negated.
  const uint64_t h = static_cast<uint64_t>(height < 0 ? -height : height);
  if (auto refused = refuse_by_header(w, h, 0)) return std::unexpected(*refused);
  if (compression != 0 && compression != 3) return std::unexpected("compressed BMP has no preview");
  if (compression == 3 && bits != 16 && bits != 32) return std::unexpected("unexpected BMP bit fields");
  // Plain 16-bit pixels carry no masks and use five bits for each channel.
  if (compression == 0 && bits == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return std::unexpected("unexpected BMP depth");
  std::vector<uint8_t> palette;
  if (bits <= 8) {
    const uint32_t count = colours ? std::min<uint32_t>(colours, 1u << bits) : 1u << bits;
    auto table = file.read_range(palette_at, uint64_t{count} * palette_entry);
    if (!table) return std::unexpected(table.error().text);
    // Sized for every index the depth can express and filled with zeros, so an index beyond the
    // stored table reads black instead of running past the end.
    palette.resize(size_t{3} << bits, 0);
    for (uint32_t i = 0; i < count && (i + 1) * palette_entry <= table->size(); ++i) {
      // The file stores blue, green, red; the palette here is kept as red, green, blue.
      palette[i * 3] = static_cast<uint8_t>((*table)[i * palette_entry + 2]);
      palette[i * 3 + 1] = static_cast<uint8_t>((*table)[i * palette_entry + 1]);
      palette[i * 3 + 2] = static_cast<uint8_t>((*table)[i * palette_entry]);
    }
  }
  // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes, and (120 + 31)
  // / 32 * 4 gives 16.
  const uint64_t stride = (w * bits + 31) / 32 * 4;
  if (auto stop = job.admit(w, h, w, h, w * 3 + stride + (size_t{3} << std::min<uint16_t>(bits, 8))))
    return std::unexpected(*stop);
  std::vector<uint8_t> rgb(w * 3);
  for (uint64_t y = 0; y < h; ++y) {
    // The usual BMP starts with its bottom row, so with h = 10 the first output row is stored as
    // row 9.
    const uint64_t stored = top_down ? y : h - 1 - y;
    auto row = file.read_range(data_at + stored * stride, stride);
    if (!row) return std::unexpected(row.error().text);
    if (row->size() < stride) return std::unexpected("a BMP cut short");
    const auto* p = reinterpret_cast<const uint8_t*>(row->data());
    for (uint64_t x = 0; x < w; ++x) {
      uint8_t* out = &rgb[x * 3];
      if (bits <= 8) {
        const uint64_t bit = x * bits;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts the byte by 4 and x
        // = 1 by 0, and the mask keeps the 4 bits.
        const unsigned index = (p[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        std::copy_n(&palette[index * 3], 3, out);
      } else if (bits == 24 || (bits == 32 && compression == 0)) {
        const uint8_t* px = p + x * (bits / 8);
        out[0] = px[2], out[1] = px[1], out[2] = px[0];
      } else {
        // What is left are 16-bit pixels and 32-bit ones with bit fields; they are put together
        // lowest byte first and split by the masks.
        const uint32_t px = bits == 16 ? uint32_t{p[x * 2]} | uint32_t{p[x * 2 + 1]} << 8
                                       : uint32_t{p[x * 4]} | uint32_t{p[x * 4 + 1]} << 8 |
                                             uint32_t{p[x * 4 + 2]} << 16 | uint32_t{p[x * 4 + 3]} << 24;
        out[0] = field(px, masks[0]), out[1] = field(px, masks[1]), out[2] = field(px, masks[2]);
      }
    }
    job.resampler->add_row(rgb.data());
  }
  return job.finish();
}

// ThumbnailPlan stores this as an int; plan_thumbnail and ThumbnailPlan::make cast it there and
// back.
enum class Format { jpeg, png, gif, webp, bmp };

// Only the extension chooses the decoder, in any letter case. A file whose content doesn't match
// fails in that decoder.
std::optional<Format> format_of(const fs::path& path) {
  const std::string ext = ascii_lower(path.extension().string());
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jfif") return Format::jpeg;
  if (ext == ".png" || ext == ".apng") return Format::png;
  if (ext == ".gif") return Format::gif;
  if (ext == ".webp") return Format::webp;
  if (ext == ".bmp") return Format::bmp;
  return std::nullopt;
}

// At most one picture job per core; the others wait without a thread.
MemoryBudget& job_slots() {
  // hardware_concurrency may answer 0 when the number is unknown, and the budget then still has
  // one slot.
  static MemoryBudget slots(std::max(1u, std::thread::hardware_concurrency()));
  return slots;
}

// Every preview job's estimate comes out of one budget, so what previews take
// together stays bounded whatever the number of cores.
MemoryBudget& preview_memory() {
  static MemoryBudget budget(k_preview_memory);
  return budget;
}

}  // namespace

// Missing, empty, malformed or overflowing text gives 256, and numbers are held within 64 to 1024.
// So "+300" gives 300, "10" gives 64, "5000" gives 1024, and "12x" or "-5" gives 256.
uint32_t thumbnail_edge(const std::optional<std::string>& size) {
  const std::string given = size.value_or("");
  std::string_view text = given;
  if (text.starts_with('+')) text.remove_prefix(1);
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 256;
  return std::clamp<uint32_t>(value, 64, 1024);
}

// Fits the picture into a square of edge while keeping its proportions: 4000 × 3000 at 256 gives
// 256 × 192. Smaller pictures are enlarged, 100 × 50 to 256 × 128. A side never drops below 1, so
// 10000 × 10 becomes 256 × 1. Neither input side may be 0.
std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height, uint32_t edge) {
  const double ratio = std::min(double(edge) / width, double(edge) / height);
  const auto side = [&](uint32_t n) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(n * ratio))); };
  return {side(width), side(height)};
}

// For each output cell, finds the source cells it covers and the share of each. From 5 to 2 the
// step is 2.5: cell 0 takes sources 0, 1, 2 with weights 0.4, 0.4, 0.2, and cell 1 takes 2, 3, 4
// with 0.2, 0.4, 0.4. The weights of a cell add up to 1, apart from rounding.
std::vector<AreaResampler::Span> AreaResampler::spans(uint32_t src, uint32_t out) {
  std::vector<Span> result(out);
  const double step = double(src) / out;
  for (uint32_t j = 0; j < out; ++j) {
    const double start = j * step, end = (j + 1) * step;
    const auto first = static_cast<uint32_t>(std::floor(start));
    // Held to the last source cell, in case rounding carries the end slightly past it.
    const auto last = std::min<uint32_t>(src - 1, static_cast<uint32_t>(std::ceil(end)) - 1);
    result[j].first = first;
    for (uint32_t i = first; i <= last; ++i) {
      const double overlap = std::min(end, double(i + 1)) - std::max(start, double(i));
      result[j].weights.push_back(std::max(0.0, overlap) / step);
    }
  }
  return result;
}

AreaResampler::AreaResampler(uint32_t src_width, uint32_t src_height, uint32_t out_width, uint32_t out_height)
    : src_w_(src_width), src_h_(src_height), out_w_(out_width), out_h_(out_height) {
  columns_ = spans(src_w_, out_w_);
  row_targets_.resize(src_h_);
  // The row spans are turned round, from output row to source row, so that add_row knows at once
  // where an arriving row belongs. In the 5 to 2 case, source row 2 lists both output rows with
  // 0.2 each.
  const auto rows = spans(src_h_, out_h_);
  for (uint32_t j = 0; j < out_h_; ++j)
    for (size_t k = 0; k < rows[j].weights.size(); ++k) row_targets_[rows[j].first + k].emplace_back(j, rows[j].weights[k]);
  row_buffer_.resize(size_t{out_w_} * 3);
  sums_.assign(size_t{out_w_} * out_h_ * 3, 0.0);
}

// Takes one row of src_w_ RGB pixels, shrinks it sideways into row_buffer_, then adds it by weight
// to every output row it touches. Rows carry no number, so they must come in order from the top,
// and no source row has to be kept afterwards.
void AreaResampler::add_row(const uint8_t* rgb) {
  // Rows beyond the announced height are ignored, which keeps the index into row_targets_ valid.
  if (next_row_ >= src_h_) return;
  for (uint32_t x = 0; x < out_w_; ++x) {
    double r = 0, g = 0, b = 0;
    const Span& span = columns_[x];
    for (size_t k = 0; k < span.weights.size(); ++k) {
      const uint8_t* p = rgb + size_t{span.first + static_cast<uint32_t>(k)} * 3;
      r += p[0] * span.weights[k];
      g += p[1] * span.weights[k];
      b += p[2] * span.weights[k];
    }
    row_buffer_[x * 3] = r, row_buffer_[x * 3 + 1] = g, row_buffer_[x * 3 + 2] = b;
  }
  for (const auto& [out_row, weight] : row_targets_[next_row_]) {
    double* sum = &sums_[size_t{out_row} * out_w_ * 3];
    for (size_t i = 0; i < row_buffer_.size(); ++i) sum[i] += row_buffer_[i] * weight;
  }
  ++next_row_;
}

std::vector<uint8_t> AreaResampler::result() const {
  std::vector<uint8_t> out(sums_.size());
  // No division is needed, because the weights already add up to 1; the clamp catches small
  // rounding errors at either end.
  for (size_t i = 0; i < sums_.size(); ++i) out[i] = static_cast<uint8_t>(std::clamp(std::lround(sums_[i]), 0L, 255L));
  return out;
}

std::expected<std::string, std::string> encode_jpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height) {
  jpeg_compress_struct info{};
  JpegError error{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Needed before the first libjpeg call even though run_decoder loads the libraries too, since it
  // skips that for BMP.
  if (auto loaded = load_image_libraries(); !loaded) return std::unexpected(loaded.error());
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return std::unexpected(std::string(error.message));
  }
  jpeg_create_compress(&info);
  // Given a null buffer, libjpeg allocates one and replaces it as the output grows. The pointer
  // and the size are final only after jpeg_finish_compress, and freeing the buffer is left to this
  // function.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, k_quality, TRUE);
  // Keeps colour at full resolution. It must follow jpeg_set_defaults, which would otherwise set
  // the usual halved colour sampling again.
  for (int i = 0; i < info.num_components; ++i) {
    info.comp_info[i].h_samp_factor = 1;
    info.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row[1] = {const_cast<uint8_t*>(&rgb[size_t{info.next_scanline} * width * 3])};
    jpeg_write_scanlines(&info, row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Copied out before the free; jpeg_destroy_compress leaves this buffer alone.
  std::string bytes(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

// Owns the open file, so make() decodes the file that was planned even if the path names another
// one by then.
ThumbnailPlan::ThumbnailPlan(platform::OpenFile file, int format, uint32_t edge, uint64_t memory)
    : file_(std::move(file)), format_(format), edge_(edge), memory_(memory) {}

namespace {

// One run of the format's decoder over the open file: a plan or the preview.
Result run_decoder(const platform::OpenFile& file, Format format, Job& job) {
  if (format != Format::bmp)
    if (auto loaded = load_image_libraries(); !loaded) return std::unexpected(loaded.error());
  switch (format) {
    case Format::webp:
      return webp_thumbnail(file, job);
    case Format::bmp:
      return bmp_thumbnail(file, job);
    default:
      break;
  }
  // The C decoders read through stdio and descriptors of their own, from the
  // start of the file each time.
  auto opened = file.duplicate_descriptor();
  if (!opened) return std::unexpected(opened.error().system_text());
  const int fd = *opened;
  // The planning run can leave the read position further on, so every run goes back to the start.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(platform::system_error_text(err));
  }
  if (format == Format::gif) return gif_thumbnail(fd, job);  // closes fd
  // From here on the stream owns the descriptor, and the fclose below closes both. The JPEG and
  // PNG readers must leave the stream open.
  FILE* stream = ::fdopen(fd, "rb");
  if (!stream) {
    ::close(fd);
    return std::unexpected(platform::system_error_text(errno));
  }
  auto result = format == Format::jpeg ? jpeg_thumbnail(stream, job) : png_thumbnail(stream, job);
  std::fclose(stream);
  return result;
}

}  // namespace

// Opens the file and runs its decoder as far as the header. The plan that comes back carries the
// open file and the memory estimate.
std::expected<ThumbnailPlan, std::string> plan_thumbnail(const fs::path& path, uint32_t edge) {
  const auto format = format_of(path);
  if (!format) return std::unexpected("no decoder for that extension");
  auto file = platform::OpenFile::open_at_most(path, k_file_limit, true);
  if (!file && file.error().code == EFBIG) return std::unexpected("the file is over 256 MiB");
  if (!file) return std::unexpected(file.error().text);
  Job job{edge};
  job.planning = true;
  auto planned = run_decoder(*file, *format, job);
  // A finished plan arrives as an error with an empty text. Any other text is a real refusal, and
  // a result would mean that the decoder never stopped to plan.
  if (planned || !planned.error().empty()) return std::unexpected(planned ? "no plan" : planned.error());
  return ThumbnailPlan(std::move(*file), static_cast<int>(*format), edge, job.memory);
}

std::expected<std::string, std::string> ThumbnailPlan::make() const {
  // A fresh job with planning off, so admit sets up the resampler and the decoder runs to the end.
  Job job{edge_};
  return run_decoder(file_, static_cast<Format>(format_), job);
}

// Plans and decodes in one go on the calling thread, taking neither budget nor slot; files_thumb
// does the steps separately for that reason.
std::expected<std::string, std::string> make_thumbnail(const fs::path& path, uint32_t edge) {
  auto plan = plan_thumbnail(path, edge);
  if (!plan) return std::unexpected(plan.error());
  return plan->make();
}

Task<Response> files_thumb(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string given = query_value(*req, "path").value_or("");
  const uint32_t edge = thumbnail_edge(query_value(*req, "size"));
  // This text stands when the path is refused below: it must be absolute and hold no zero byte.
  std::expected<std::string, std::string> made = std::unexpected(std::string("refused path"));
  if (!given.empty() && given.front() == '/' && given.find('\0') == std::string::npos) {
    try {
      // The header first (a quick look), then the bytes the job will take
      // from the previews' budget, then a core.
      auto plan_job = [path = fs::path(given).lexically_normal(), edge] { return plan_thumbnail(path, edge); };
      auto planned = co_await on_blocking_pool(std::move(plan_job));
      if (!planned) {
        made = std::unexpected(planned.error());
      } else {
        // Shared between this coroutine and the job on the pool.
        auto plan = std::make_shared<ThumbnailPlan>(std::move(*planned));
        // Memory is taken before the slot, so a job that waits for memory doesn't keep a core from
        // others. Both stay in scope until the decoding has been awaited.
        auto share = co_await preview_memory().take(plan->memory());
        if (!share) {
          // The shift by 20 turns bytes into whole MiB.
          made = std::unexpected(fmt::format("it would take {} MiB, more than all previews may", plan->memory() >> 20));
        } else {
          auto slot = co_await job_slots().take(1);
          auto job = [plan] { return plan->make(); };
          made = co_await on_blocking_pool(std::move(job));
        }
      }
    } catch (const std::exception& e) {
      // Exceptions from planning or decoding end in the same 415 as an ordinary refusal.
      made = std::unexpected(std::string(e.what()));
    }
  }
  if (!made) {
    // The exact reason goes only to the log; the caller gets one general answer for every failure.
    file_log("info", fmt::format("No preview of a picture: {}", made.error()));
    co_return error_response(*state, 415, "No preview for that file.");
  }
  Response res = empty_response(200);
  res.set_header("content-type", "image/jpeg");
  res.body = std::move(*made);
  co_return res;
}

}  // namespace tovan
