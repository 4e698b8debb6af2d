#pragma once
// Picture previews for the phone's file browser: a picture file decoded,
// scaled to fit a square and answered as a JPEG.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/state.h"
#include "platform/files.h"
#include "server/request.h"

namespace tovan {

// The square's edge from the size parameter: 64..1024, 256 when unreadable.
uint32_t thumbnail_edge(const std::optional<std::string>& size);
// The picture's size in the square, proportions kept, each side at least 1.
std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height, uint32_t edge);

// Area-averaging resampler for 8-bit RGB fed one source row at a time, top to
// bottom: each output pixel is the mean of the source area it covers, source
// pixels weighed by how much of them it covers (so enlarging mixes neighbours
// by their fractional overlap).
class AreaResampler {
 public:
  AreaResampler(uint32_t src_width, uint32_t src_height, uint32_t out_width, uint32_t out_height);
  void add_row(const uint8_t* rgb);
  // The picture once every source row is in; rows of out_width × 3 bytes.
  std::vector<uint8_t> result() const;
  uint32_t rows_added() const { return next_row_; }

 private:
  struct Span {
    uint32_t first;
    std::vector<double> weights;  // one per source pixel from first on, summing to 1
  };
  static std::vector<Span> spans(uint32_t src, uint32_t out);
  uint32_t src_w_, src_h_, out_w_, out_h_;
  std::vector<Span> columns_;
  std::vector<std::vector<std::pair<uint32_t, double>>> row_targets_;  // per source row: output rows and weights
  std::vector<double> row_buffer_;
  std::vector<double> sums_;
  uint32_t next_row_ = 0;
};

// Baseline JFIF at quality 78, every component sampled 1 × 1.
std::expected<std::string, std::string> encode_jpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height);

// A preview job once the picture's header is read: the open file and the
// bytes its decoding will take at most.
class ThumbnailPlan {
 public:
  ThumbnailPlan(platform::OpenFile file, int format, uint32_t edge, uint64_t memory);
  uint64_t memory() const { return memory_; }
  // The preview's JPEG bytes, or why there is none. Blocking.
  std::expected<std::string, std::string> make() const;

 private:
  platform::OpenFile file_;
  int format_;
  uint32_t edge_;
  uint64_t memory_;
};

// Opens the picture (a regular file only) and reads its header; why there is
// no preview when it can't be. Blocking.
std::expected<ThumbnailPlan, std::string> plan_thumbnail(const std::filesystem::path& path, uint32_t edge);

// The preview's JPEG bytes, or why there is none (for the file log): the plan
// and its preview in one. Blocking.
std::expected<std::string, std::string> make_thumbnail(const std::filesystem::path& path, uint32_t edge);

Task<Response> files_thumb(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
