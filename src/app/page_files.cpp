/*
 * Finds page files in the compiled-in table by exact path, leading "/" included, and unpacks them
 * with Brotli anew on each call.
 */
#include "app/page_files.h"

#include <brotli/decode.h>

#include <stdexcept>

namespace tovan {

const PageFile* find_page_file(std::string_view path) {
  for (const auto& f : page_files())
    if (path == f.path) return &f;
  return nullptr;
}

// plain_size is both the buffer's size and the length expected. Content that is longer makes the
// decoder fail, shorter content is caught by the size comparison, and both throw.
std::string decode_page_file(const PageFile& file) {
  std::string out(file.plain_size, '\0');
  size_t out_size = out.size();
  if (BrotliDecoderDecompress(file.size, file.data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != file.plain_size)
    throw std::runtime_error(std::string("the page file ") + file.path + " is damaged");
  return out;
}

std::optional<std::string> decode_page_file(std::string_view path) {
  const auto* f = find_page_file(path);
  if (!f) return std::nullopt;
  return decode_page_file(*f);
}

std::string_view page_content_type(std::string_view path) {
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row rows[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
      {".json", "application/json"},         {".webp", "image/webp"},
  };
  // The comparison is case-sensitive, so ".PNG" gets the fallback type. The order of rows doesn't
  // matter: "/a.json" doesn't end with ".js".
  for (const auto& r : rows)
    if (path.ends_with(r.ext)) return r.type;
  return "application/octet-stream";
}

}  // namespace tovan
