/*
 * Reads parts of files that may grow while they are read, and judges whether a file's time stamp
 * can be relied on. Each reader opens the file afresh and hands a system failure back as its error
 * text.
 */
#include "histories/file_tail.h"

#include <chrono>

#include "core/utf8.h"
#include "platform/files.h"

namespace tovan::histories {

namespace fs = std::filesystem;

// With size 1000 and limit 300 reading starts at byte 700; bytes appended since size was taken
// come along too.
std::expected<std::string, std::string> read_file_tail(const fs::path& path, uint64_t size, uint64_t limit) {
  auto file = platform::OpenFile::open(path);
  if (!file) return std::unexpected(file.error().system_text());
  auto bytes = file->read_rest(size > limit ? size - limit : 0);
  if (!bytes) return std::unexpected(bytes.error().system_text());
  return utf8_lossy(*bytes);
}

// The bytes stay undecoded, so offsets into them match the file.
std::expected<std::string, std::string> read_file_range(const fs::path& path, uint64_t offset, uint64_t length) {
  auto file = platform::OpenFile::open(path);
  if (!file) return std::unexpected(file.error().system_text());
  auto bytes = file->read_range(offset, length);
  if (!bytes) return std::unexpected(bytes.error().system_text());
  if (bytes->size() < length) return std::unexpected(std::string("the file ended before the end of the line"));
  return std::move(*bytes);
}

std::expected<int64_t, std::string> file_time_ns(const fs::path& path) {
  auto info = platform::file_info(path);
  if (!info) return std::unexpected(info.error().system_text());
  return info->modified_ns;
}

// A time exactly 50 ms old still counts as recent, and so does one in the future.
bool changed_too_recently(int64_t modified_ns) {
  constexpr int64_t k_file_time_tick_ns = 50'000'000;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return modified_ns >= now - k_file_time_tick_ns;
}

}  // namespace tovan::histories
