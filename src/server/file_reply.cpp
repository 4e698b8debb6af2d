#include "server/file_reply.h"

#include <algorithm>
#include <memory>

#include "core/async.h"
#include "platform/files.h"

namespace tovan {

namespace {

// Large enough that a fast caller needs few trips to the disk, small enough
// that many callers at once cost little.
constexpr uint64_t k_piece = 512 * 1024;

struct FilePieces {
  platform::OpenFile file;
  uint64_t offset = 0;
  uint64_t left;
};

// The next piece, or nothing at the end. A file that shrank meanwhile ends
// early: the reply's announced length then tells the caller it is short.
std::optional<std::string> read_piece(FilePieces& pieces) {
  if (pieces.left == 0) return std::nullopt;
  auto piece = pieces.file.read_range(pieces.offset, std::min(pieces.left, k_piece));
  if (!piece || piece->empty()) return std::nullopt;
  pieces.offset += piece->size();
  pieces.left -= piece->size();
  return std::move(*piece);
}

Task<std::optional<std::string>> next_file_piece(std::shared_ptr<FilePieces> file) {
  auto read = [file] { return read_piece(*file); };
  co_return co_await on_blocking_pool(std::move(read));
}

}  // namespace

std::optional<Response> file_response(const std::filesystem::path& path, std::string_view content_type,
                                      bool follow_links) {
  auto opened = platform::OpenFile::open(path, follow_links);
  if (!opened) return std::nullopt;
  return file_response(std::move(*opened), content_type);
}

Response file_response(platform::OpenFile opened, std::string_view content_type) {
  const uint64_t size = opened.size();
  auto file = std::make_shared<FilePieces>(FilePieces{std::move(opened), 0, size});
  Response res = empty_response(200);
  res.set_header("content-type", content_type);
  res.stream_length = size;
  res.stream = [file] { return next_file_piece(file); };
  return res;
}

}  // namespace tovan
