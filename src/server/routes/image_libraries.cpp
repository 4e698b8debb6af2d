// The picture decoders, loaded on the first preview: with the compression
// libraries they bring along they were a good part of the dynamic loader's
// work at every start, for a route many runs never take. The functions the
// preview code calls are defined here and forward to the libraries once
// loaded; the program does not link them, so nothing else binds to these.
#include "server/routes/image_libraries.h"

#include <stdio.h>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <cstdlib>

#include "platform/shared_library.h"

namespace tovan {
namespace {

// The libraries' entry points as pointers, one for each function defined at the end of the file.
// decltype takes the type from the library's own header without using the function, so nothing has
// to be linked for it.
struct ImageFunctions {
  decltype(&jpeg_std_error) std_error;
  decltype(&jpeg_CreateDecompress) create_decompress;
  decltype(&jpeg_CreateCompress) create_compress;
  decltype(&jpeg_destroy_decompress) destroy_decompress;
  decltype(&jpeg_destroy_compress) destroy_compress;
  decltype(&jpeg_stdio_src) stdio_src;
  decltype(&jpeg_mem_dest) mem_dest;
  decltype(&jpeg_read_header) read_header;
  decltype(&jpeg_start_decompress) start_decompress;
  decltype(&jpeg_read_scanlines) read_scanlines;
  decltype(&jpeg_finish_decompress) finish_decompress;
  decltype(&jpeg_set_defaults) set_defaults;
  decltype(&jpeg_set_quality) set_quality;
  decltype(&jpeg_start_compress) start_compress;
  decltype(&jpeg_write_scanlines) write_scanlines;
  decltype(&jpeg_finish_compress) finish_compress;

  decltype(&png_create_read_struct) png_create_read;
  decltype(&png_create_info_struct) png_create_info;
  decltype(&png_destroy_read_struct) png_destroy_read;
  decltype(&png_set_longjmp_fn) png_set_longjmp;
  // Written out as a plain pointer, which the compiler takes to return; the forwarder therefore
  // ends in abort().
  void (*png_longjmp)(png_const_structrp, int);
  decltype(&png_set_user_limits) png_user_limits;
  decltype(&png_init_io) png_io;
  decltype(&png_read_info) png_info;
  decltype(&png_get_image_width) png_width;
  decltype(&png_get_image_height) png_height;
  decltype(&png_get_interlace_type) png_interlace;
  decltype(&png_set_strip_16) png_strip_16;
  decltype(&png_set_palette_to_rgb) png_palette_to_rgb;
  decltype(&png_set_expand_gray_1_2_4_to_8) png_expand_gray;
  decltype(&png_set_gray_to_rgb) png_gray_to_rgb;
  decltype(&png_set_strip_alpha) png_strip_alpha;
  decltype(&png_set_interlace_handling) png_interlace_handling;
  decltype(&png_read_update_info) png_update_info;
  decltype(&png_get_rowbytes) png_rowbytes;
  decltype(&png_read_image) png_image;
  decltype(&png_read_row) png_row;

  decltype(&DGifOpenFileHandle) gif_open;
  decltype(&DGifCloseFile) gif_close;
  decltype(&DGifGetRecordType) gif_record_type;
  decltype(&DGifGetExtension) gif_extension;
  decltype(&DGifGetExtensionNext) gif_extension_next;
  decltype(&DGifExtensionToGCB) gif_gcb;
  decltype(&DGifGetImageDesc) gif_image_desc;
  decltype(&DGifGetLine) gif_line;
  decltype(&GifErrorString) gif_error_string;

  // WebPGetFeatures and WebPInitDecoderConfig are inline functions in the header that call these
  // two with the header's ABI version, so these are the symbols to look up.
  decltype(&WebPGetFeaturesInternal) webp_features;
  decltype(&WebPInitDecoderConfigInternal) webp_init_config;
  decltype(&WebPDecode) webp_decode;
  decltype(&WebPFreeDecBuffer) webp_free;
};

// Starts out all null and is filled once by load_all. Reach it through images(), which checks that
// the loading went well; a direct use could call a null pointer.
ImageFunctions g_image;

// Fills g_image library by library and stops at the first that fails, so the later pointers then
// stay null. The pointers outlive the SharedLibrary objects here, so the libraries have to stay
// mapped after those are gone.
std::expected<void, std::string> load_all() {
  auto& f = g_image;
  // The number in the file name is the library's binary interface and has to fit the headers used
  // to build: struct layouts are compiled into the callers, and another layout would put fields in
  // the wrong places.
  platform::SharedLibrary jpeg("libjpeg.so.62");
  // The compiler can't check the string against the field: a wrong pair would call one function
  // with another's arguments. The lookup also has to find the library's own function, since the
  // one of the same name below would only call itself.
  jpeg.take(f.std_error, "jpeg_std_error");
  jpeg.take(f.create_decompress, "jpeg_CreateDecompress");
  jpeg.take(f.create_compress, "jpeg_CreateCompress");
  jpeg.take(f.destroy_decompress, "jpeg_destroy_decompress");
  jpeg.take(f.destroy_compress, "jpeg_destroy_compress");
  jpeg.take(f.stdio_src, "jpeg_stdio_src");
  jpeg.take(f.mem_dest, "jpeg_mem_dest");
  jpeg.take(f.read_header, "jpeg_read_header");
  jpeg.take(f.start_decompress, "jpeg_start_decompress");
  jpeg.take(f.read_scanlines, "jpeg_read_scanlines");
  jpeg.take(f.finish_decompress, "jpeg_finish_decompress");
  jpeg.take(f.set_defaults, "jpeg_set_defaults");
  jpeg.take(f.set_quality, "jpeg_set_quality");
  jpeg.take(f.start_compress, "jpeg_start_compress");
  jpeg.take(f.write_scanlines, "jpeg_write_scanlines");
  jpeg.take(f.finish_compress, "jpeg_finish_compress");
  // The takes above aren't checked one by one; the outcome is asked for here, before the next
  // library is opened.
  if (auto done = jpeg.done(); !done) return done;

  platform::SharedLibrary png("libpng16.so.16");
  png.take(f.png_create_read, "png_create_read_struct");
  png.take(f.png_create_info, "png_create_info_struct");
  png.take(f.png_destroy_read, "png_destroy_read_struct");
  png.take(f.png_set_longjmp, "png_set_longjmp_fn");
  png.take(f.png_longjmp, "png_longjmp");
  png.take(f.png_user_limits, "png_set_user_limits");
  png.take(f.png_io, "png_init_io");
  png.take(f.png_info, "png_read_info");
  png.take(f.png_width, "png_get_image_width");
  png.take(f.png_height, "png_get_image_height");
  png.take(f.png_interlace, "png_get_interlace_type");
  png.take(f.png_strip_16, "png_set_strip_16");
  png.take(f.png_palette_to_rgb, "png_set_palette_to_rgb");
  png.take(f.png_expand_gray, "png_set_expand_gray_1_2_4_to_8");
  png.take(f.png_gray_to_rgb, "png_set_gray_to_rgb");
  png.take(f.png_strip_alpha, "png_set_strip_alpha");
  png.take(f.png_interlace_handling, "png_set_interlace_handling");
  png.take(f.png_update_info, "png_read_update_info");
  png.take(f.png_rowbytes, "png_get_rowbytes");
  png.take(f.png_image, "png_read_image");
  png.take(f.png_row, "png_read_row");
  if (auto done = png.done(); !done) return done;

  platform::SharedLibrary gif("libgif.so.7");
  gif.take(f.gif_open, "DGifOpenFileHandle");
  gif.take(f.gif_close, "DGifCloseFile");
  gif.take(f.gif_record_type, "DGifGetRecordType");
  gif.take(f.gif_extension, "DGifGetExtension");
  gif.take(f.gif_extension_next, "DGifGetExtensionNext");
  gif.take(f.gif_gcb, "DGifExtensionToGCB");
  gif.take(f.gif_image_desc, "DGifGetImageDesc");
  gif.take(f.gif_line, "DGifGetLine");
  gif.take(f.gif_error_string, "GifErrorString");
  if (auto done = gif.done(); !done) return done;

  platform::SharedLibrary webp("libwebp.so.7");
  webp.take(f.webp_features, "WebPGetFeaturesInternal");
  webp.take(f.webp_init_config, "WebPInitDecoderConfigInternal");
  webp.take(f.webp_decode, "WebPDecode");
  webp.take(f.webp_free, "WebPFreeDecBuffer");
  return webp.done();
}

const std::expected<void, std::string>& loaded() {
  // A static in a function is set up once even when several threads arrive together; the others
  // wait, so none sees a half-filled table. A failure is kept as well, so a library installed
  // later is found only after a restart.
  static const std::expected<void, std::string> result = load_all();
  return result;
}

// The preview code asks load_image_libraries() before its first call; other
// callers (the tests' picture writers) load them by calling.
const ImageFunctions& images() {
  // The signatures belong to the libraries and leave no common way to report a missing one, so a
  // call after a failed load ends the program here instead of jumping to a null pointer.
  if (!loaded()) std::abort();
  return g_image;
}

}  // namespace

// Ask this before the first picture call: the caller can still turn the error into a reply,
// whereas the functions below abort. Repeated calls only return the kept result.
std::expected<void, std::string> load_image_libraries() { return loaded(); }

}  // namespace tovan

using tovan::images;

extern "C" {

// From here on the functions carry the libraries' names and C linkage, so code built against their
// headers binds to them. They pass their arguments on unchanged and keep no objects with
// destructors: an error handler may leave a library by longjmp across these frames, and skipping a
// destructor that way is undefined.
struct jpeg_error_mgr* jpeg_std_error(struct jpeg_error_mgr* err) { return images().std_error(err); }
// jpeg_create_decompress in jpeglib.h is a macro over this function. It adds the version and
// struct size the caller was built with, and the library treats a mismatch as an error;
// jpeg_CreateCompress works the same way.
void jpeg_CreateDecompress(j_decompress_ptr cinfo, int version, size_t structsize) {
  images().create_decompress(cinfo, version, structsize);
}
void jpeg_CreateCompress(j_compress_ptr cinfo, int version, size_t structsize) {
  images().create_compress(cinfo, version, structsize);
}
void jpeg_destroy_decompress(j_decompress_ptr cinfo) { images().destroy_decompress(cinfo); }
void jpeg_destroy_compress(j_compress_ptr cinfo) { images().destroy_compress(cinfo); }
void jpeg_stdio_src(j_decompress_ptr cinfo, FILE* infile) { images().stdio_src(cinfo, infile); }
// The library may replace the buffer as it grows, so the pointer and size are final only after
// jpeg_finish_compress. Freeing the buffer is up to the caller.
void jpeg_mem_dest(j_compress_ptr cinfo, unsigned char** outbuffer, unsigned long* outsize) {
  images().mem_dest(cinfo, outbuffer, outsize);
}
int jpeg_read_header(j_decompress_ptr cinfo, boolean require_image) { return images().read_header(cinfo, require_image); }
boolean jpeg_start_decompress(j_decompress_ptr cinfo) { return images().start_decompress(cinfo); }
// May deliver fewer rows than max_lines; the return value is the number that arrived, so callers
// go on from that.
JDIMENSION jpeg_read_scanlines(j_decompress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION max_lines) {
  return images().read_scanlines(cinfo, scanlines, max_lines);
}
boolean jpeg_finish_decompress(j_decompress_ptr cinfo) { return images().finish_decompress(cinfo); }
void jpeg_set_defaults(j_compress_ptr cinfo) { images().set_defaults(cinfo); }
void jpeg_set_quality(j_compress_ptr cinfo, int quality, boolean force_baseline) {
  images().set_quality(cinfo, quality, force_baseline);
}
void jpeg_start_compress(j_compress_ptr cinfo, boolean write_all_tables) {
  images().start_compress(cinfo, write_all_tables);
}
JDIMENSION jpeg_write_scanlines(j_compress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION num_lines) {
  return images().write_scanlines(cinfo, scanlines, num_lines);
}
void jpeg_finish_compress(j_compress_ptr cinfo) { images().finish_compress(cinfo); }

// user_png_ver is the version of the header the caller was built with; when it doesn't fit the
// library, the result is null instead of a reader.
png_structp png_create_read_struct(png_const_charp user_png_ver, png_voidp error_ptr, png_error_ptr error_fn,
                                   png_error_ptr warn_fn) {
  return images().png_create_read(user_png_ver, error_ptr, error_fn, warn_fn);
}
png_infop png_create_info_struct(png_const_structrp png_ptr) { return images().png_create_info(png_ptr); }
void png_destroy_read_struct(png_structpp png_ptr_ptr, png_infopp info_ptr_ptr, png_infopp end_info_ptr_ptr) {
  images().png_destroy_read(png_ptr_ptr, info_ptr_ptr, end_info_ptr_ptr);
}
// png_jmpbuf in png.h is a macro over this call. It hands over the caller's longjmp and the size
// of its jmp_buf, so the library can notice when the two sides disagree on that size.
jmp_buf* png_set_longjmp_fn(png_structrp png_ptr, png_longjmp_ptr longjmp_fn, size_t jmp_buf_size) {
  return images().png_set_longjmp(png_ptr, longjmp_fn, jmp_buf_size);
}
void png_longjmp(png_const_structrp png_ptr, int val) {
  images().png_longjmp(png_ptr, val);
  std::abort();  // it jumps back to the reader and never returns
}
// The limits are applied when the header is read, so this has to come before png_read_info.
void png_set_user_limits(png_structrp png_ptr, png_uint_32 user_width_max, png_uint_32 user_height_max) {
  images().png_user_limits(png_ptr, user_width_max, user_height_max);
}
void png_init_io(png_structrp png_ptr, png_FILE_p fp) { images().png_io(png_ptr, fp); }
void png_read_info(png_structrp png_ptr, png_inforp info_ptr) { images().png_info(png_ptr, info_ptr); }
png_uint_32 png_get_image_width(png_const_structrp png_ptr, png_const_inforp info_ptr) {
  return images().png_width(png_ptr, info_ptr);
}
png_uint_32 png_get_image_height(png_const_structrp png_ptr, png_const_inforp info_ptr) {
  return images().png_height(png_ptr, info_ptr);
}
png_byte png_get_interlace_type(png_const_structrp png_ptr, png_const_inforp info_ptr) {
  return images().png_interlace(png_ptr, info_ptr);
}
void png_set_strip_16(png_structrp png_ptr) { images().png_strip_16(png_ptr); }
void png_set_palette_to_rgb(png_structrp png_ptr) { images().png_palette_to_rgb(png_ptr); }
void png_set_expand_gray_1_2_4_to_8(png_structrp png_ptr) { images().png_expand_gray(png_ptr); }
void png_set_gray_to_rgb(png_structrp png_ptr) { images().png_gray_to_rgb(png_ptr); }
void png_set_strip_alpha(png_structrp png_ptr) { images().png_strip_alpha(png_ptr); }
// Gives the number of passes, 7 for an interlaced picture and 1 for others. A caller of
// png_read_row has to go over the rows that many times.
int png_set_interlace_handling(png_structrp png_ptr) { return images().png_interlace_handling(png_ptr); }
// Belongs after the png_set_ calls and before png_get_rowbytes, which would otherwise give the
// stored row's size. A 16-bit RGBA row of 100 pixels takes 800 bytes as stored and 300 once
// strip_16 and strip_alpha are counted in.
void png_read_update_info(png_structrp png_ptr, png_inforp info_ptr) { images().png_update_info(png_ptr, info_ptr); }
size_t png_get_rowbytes(png_const_structrp png_ptr, png_const_inforp info_ptr) {
  return images().png_rowbytes(png_ptr, info_ptr);
}
void png_read_image(png_structrp png_ptr, png_bytepp image) { images().png_image(png_ptr, image); }
void png_read_row(png_structrp png_ptr, png_bytep row, png_bytep display_row) {
  images().png_row(png_ptr, row, display_row);
}

// An opened GifFileType owns the descriptor: DGifCloseFile closes it, so the caller must not close
// it again.
GifFileType* DGifOpenFileHandle(int GifFileHandle, int* Error) { return images().gif_open(GifFileHandle, Error); }
int DGifCloseFile(GifFileType* GifFile, int* ErrorCode) { return images().gif_close(GifFile, ErrorCode); }
int DGifGetRecordType(GifFileType* GifFile, GifRecordType* GifType) { return images().gif_record_type(GifFile, GifType); }
int DGifGetExtension(GifFileType* GifFile, int* GifExtCode, GifByteType** GifExtension) {
  return images().gif_extension(GifFile, GifExtCode, GifExtension);
}
// Goes on from DGifGetExtension through the same extension; a null block marks its end.
int DGifGetExtensionNext(GifFileType* GifFile, GifByteType** GifExtension) {
  return images().gif_extension_next(GifFile, GifExtension);
}
int DGifExtensionToGCB(const size_t GifExtensionLength, const GifByteType* GifExtension, GraphicsControlBlock* GCB) {
  return images().gif_gcb(GifExtensionLength, GifExtension, GCB);
}
int DGifGetImageDesc(GifFileType* GifFile) { return images().gif_image_desc(GifFile); }
int DGifGetLine(GifFileType* GifFile, GifPixelType* GifLine, int GifLineLen) {
  return images().gif_line(GifFile, GifLine, GifLineLen);
}
// Gives null for a code it doesn't know, so the result needs a check before it is used as text.
const char* GifErrorString(int ErrorCode) { return images().gif_error_string(ErrorCode); }

VP8StatusCode WebPGetFeaturesInternal(const uint8_t* data, size_t data_size, WebPBitstreamFeatures* features,
                                      int version) {
  return images().webp_features(data, data_size, features, version);
}
int WebPInitDecoderConfigInternal(WebPDecoderConfig* config, int version) {
  return images().webp_init_config(config, version);
}
// config has to be set up by WebPInitDecoderConfig first. The pixels land in its output buffer,
// and WebPFreeDecBuffer releases what the library allocated for it.
VP8StatusCode WebPDecode(const uint8_t* data, size_t data_size, WebPDecoderConfig* config) {
  return images().webp_decode(data, data_size, config);
}
void WebPFreeDecBuffer(WebPDecBuffer* buffer) { images().webp_free(buffer); }

}  // extern "C"
