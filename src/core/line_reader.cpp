#include "core/line_reader.h"

#include <cstring>
#include <optional>

namespace tovan {

namespace {
// An unfinished line's memory is kept for the next one up to this much.
constexpr size_t k_kept_carry = 1024 * 1024;
// The bytes a mark compares at the file's head and before the offset.
constexpr uint64_t k_mark_bytes = 256;

std::string bytes_at(const platform::OpenFile& file, uint64_t offset, uint64_t length) {
  auto bytes = file.read_range(offset, length);
  return bytes && bytes->size() == length ? std::move(*bytes) : std::string();
}
}  // namespace

void LineSplitter::release_carry() {
  carry_.clear();
  if (carry_.capacity() > k_kept_carry) std::string().swap(carry_);
}

std::span<char> LineBuffer::take(uint64_t want) {
  const size_t needed = static_cast<size_t>(std::min<uint64_t>(want, read_size_));
  if (size_ < needed) {
    bytes_.reset();  // the old one goes before the larger one is made
    bytes_.reset(new char[needed]);
    size_ = needed;
  }
  return {bytes_.get(), size_};
}

std::vector<uint64_t> line_cuts(const platform::OpenFile& file, uint64_t start, uint64_t end, size_t count,
                                uint64_t& bytes_read) {
  std::vector<uint64_t> cuts{start};
  const uint64_t each = count ? (end - start) / count : 0;
  std::vector<char> buffer(64 * 1024);
  for (size_t k = 1; k < count; ++k) {
    // The first line break at or after the even cut, looked for up to the next one.
    uint64_t at = std::max(start + k * each, cuts.back());
    const uint64_t limit = std::min(end, start + (k + 1) * each);
    std::optional<uint64_t> cut;
    while (at < limit && !cut) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - at, buffer.size()));
      auto n = file.read_at(at, std::span<char>(buffer.data(), want));
      if (!n || *n == 0) break;
      bytes_read += *n;
      if (const void* nl = std::memchr(buffer.data(), '\n', *n))
        cut = at + static_cast<uint64_t>(static_cast<const char*>(nl) - buffer.data()) + 1;
      at += *n;
    }
    if (cut && *cut > cuts.back() && *cut < end) cuts.push_back(*cut);
  }
  cuts.push_back(end);
  return cuts;
}

ReadMark read_mark(const platform::OpenFile& file, uint64_t offset) {
  ReadMark mark;
  if (auto identity = file.identity()) mark.identity = *identity;
  const uint64_t head = std::min(k_mark_bytes, offset), before = std::min(k_mark_bytes, offset);
  mark.head = bytes_at(file, 0, head);
  mark.before = bytes_at(file, offset - before, before);
  return mark;
}

bool mark_still_holds(const platform::OpenFile& file, const ReadMark& mark, uint64_t offset) {
  if (offset == 0) return true;
  if (file.size() < offset) return false;
  auto identity = file.identity();
  if (!identity || *identity != mark.identity) return false;
  const uint64_t head = std::min(k_mark_bytes, offset), before = std::min(k_mark_bytes, offset);
  if (mark.head.size() != head || mark.before.size() != before) return false;
  return bytes_at(file, 0, head) == mark.head && bytes_at(file, offset - before, before) == mark.before;
}

}  // namespace tovan
