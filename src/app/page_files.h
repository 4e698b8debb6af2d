#pragma once
// The page files of the window, compiled into the program Brotli-compressed.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovan {

struct PageFile {
  const char* path;  // with a leading "/", e.g. "/index.html"
  const unsigned char* data;
  size_t size;
  size_t plain_size;
};

std::span<const PageFile> page_files();
// SHA-256 (hex) of each script file of the page.
std::span<const char* const> page_script_sha256();

const PageFile* find_page_file(std::string_view path);
// The decompressed content; nullopt when there is no such file.
std::optional<std::string> decode_page_file(std::string_view path);
std::string decode_page_file(const PageFile& file);
// The MIME type by the file's extension.
std::string_view page_content_type(std::string_view path);

}  // namespace tovan
