#pragma once
// Whole lines of a JSON-lines stream another program writes (a rollout, a
// transcript, a child's output), each at most a set length. A line longer
// than that is never held: its bytes are passed over up to its line end and
// it is counted as skipped. A last line without its line end is not a line
// yet: a file's reader stops before it and reads it again once it ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tovan {

// Splits bytes fed piece by piece into lines. A line is the bytes before its
// "\n" (a "\r" before the "\n" counts in its length but is not handed on).
class LineSplitter {
 public:
  // offset: where the first byte fed sits in the stream; skipping: the bytes
  // from there on finish a line already found too long.
  explicit LineSplitter(size_t longest, uint64_t offset = 0, bool skipping = false)
      : longest_(longest), position_(offset), skipping_(skipping) {}

  // Calls see(line, end) for each whole line of at most `longest` bytes, end
  // being the offset just after its "\n". A line already found too long is
  // passed over up to its line end, so a line one byte over is never held.
  template <class See>
  void feed(std::string_view bytes, See&& see) {
    while (!bytes.empty()) {
      const size_t nl = bytes.find('\n');
      const size_t part = nl == std::string_view::npos ? bytes.size() : nl;
      if (!skipping_ && carry_.size() + part > longest_) {
        ++skipped_;
        skipping_ = true;
        release_carry();
      }
      if (nl == std::string_view::npos) {
        if (!skipping_) carry_.append(bytes);
        position_ += bytes.size();
        return;
      }
      position_ += nl + 1;
      if (skipping_) {
        skipping_ = false;
      } else if (carry_.empty()) {
        see(trim_cr(bytes.substr(0, nl)), position_);
      } else {
        carry_.append(bytes.substr(0, nl));
        see(trim_cr(carry_), position_);
        carry_.clear();
      }
      bytes.remove_prefix(nl + 1);
    }
  }

  // The stream's unfinished last line, when the stream has ended and it is
  // not too long; empty otherwise.
  std::string_view unfinished() const { return skipping_ ? std::string_view() : trim_cr(carry_); }
  // Where reading goes on later to lose nothing: just after the last whole
  // line, or, inside a line too long to keep, after the bytes fed.
  uint64_t resume_offset() const { return position_ - carry_.size(); }
  bool skipping() const { return skipping_; }
  // Over-long lines met so far (one still running counts).
  uint64_t skipped() const { return skipped_; }
  // Drops an unfinished line's bytes and, when large, their memory.
  void release_carry();

 private:
  static std::string_view trim_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  size_t longest_;
  uint64_t position_;
  bool skipping_;
  uint64_t skipped_ = 0;
  std::string carry_;
};

// Where a file's reader stands between reads: the caller keeps it with what
// it made of the lines before `offset`.
struct LineScan {
  uint64_t offset = 0;
  bool skipping = false;  // inside a line too long to keep
};

// The read buffer of a file's line reader, made only when there is something
// to read and as large as the bytes to read (up to its read size). A caller
// that reads many files in one scan passes the same one to each read.
class LineBuffer {
 public:
  explicit LineBuffer(size_t read_size) : read_size_(read_size ? read_size : 1) {}
  // At least min(want, read size) bytes, not zero-filled.
  std::span<char> take(uint64_t want);
  size_t read_size() const { return read_size_; }

 private:
  size_t read_size_;
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
};

struct LinesRead {
  uint64_t bytes = 0;    // read from the file
  uint64_t skipped = 0;  // over-long lines passed over (one still running counts)
};

// Reads the file from scan.offset up to end (never past it) and calls
// see(line, line_end_offset) for each whole line of at most `longest` bytes;
// scan is then where the next read goes on. A read error stops at the last
// whole line before it and gives the error, with scan where it stopped.
template <class See>
platform::FileResult<LinesRead> read_lines(const platform::OpenFile& file, LineScan& scan, uint64_t end,
                                           size_t longest, LineBuffer& buffer, See&& see) {
  LinesRead read;
  if (scan.offset >= end) return read;
  LineSplitter lines(longest, scan.offset, scan.skipping);
  uint64_t position = scan.offset;
  platform::FileResult<LinesRead> result = read;
  while (position < end) {
    auto room = buffer.take(end - position);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - position, room.size()));
    auto n = file.read_at(position, room.first(want));
    if (!n) {
      result = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    read.bytes += *n;
    position += *n;
    lines.feed(std::string_view(room.data(), *n), see);
  }
  scan.offset = lines.resume_offset();
  scan.skipping = lines.skipping();
  read.skipped = lines.skipped();
  lines.release_carry();
  if (result) result = read;
  return result;
}

// Offsets just after line breaks that cut the file's bytes [start, end) into
// about `count` ranges of like size, for reading them at once: start, the
// cuts, end. A cut is looked for only up to the next one, so long lines give
// fewer ranges. `bytes_read` gets the bytes read to find them.
std::vector<uint64_t> line_cuts(const platform::OpenFile& file, uint64_t start, uint64_t end, size_t count,
                                uint64_t& bytes_read);

// What a file held where its reader stopped, to tell a file that only grew
// from one rewritten in place (copied over with the same first bytes and a
// larger size) or put in its place: its first bytes, the bytes just before
// the reader's offset, and which file it was. Not the change time: every
// append changes it.
struct ReadMark {
  platform::FileIdentity identity;
  std::string head;
  std::string before;
};

// The mark of the file as it is now, for a reader that stopped at offset.
ReadMark read_mark(const platform::OpenFile& file, uint64_t offset);
// Whether the file still holds, up to offset, what the mark saw there.
bool mark_still_holds(const platform::OpenFile& file, const ReadMark& mark, uint64_t offset);

}  // namespace tovan
