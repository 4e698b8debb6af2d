#include "core/line_reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "support/temp_dir.h"

namespace tovan {
namespace {

using test::TempDir;

constexpr size_t k_limit = 8;

struct Seen {
  std::vector<std::string> lines;
  std::vector<uint64_t> ends;
  uint64_t skipped = 0;
};

// Reads the file in one go or, when grown_at is given, as a file that had
// only its first grown_at bytes at a first read and all of them at a second.
Seen read_all(const std::filesystem::path& path, size_t read_size, std::optional<uint64_t> grown_at = std::nullopt) {
  Seen seen;
  auto file = platform::OpenFile::open(path);
  EXPECT_TRUE(file.has_value());
  LineBuffer buffer(read_size);
  LineScan scan;
  const auto see = [&](std::string_view line, uint64_t end) {
    seen.lines.emplace_back(line);
    seen.ends.push_back(end);
  };
  if (grown_at) {
    auto first = read_lines(*file, scan, *grown_at, k_limit, buffer, see);
    EXPECT_TRUE(first.has_value());
    if (first) seen.skipped += first->skipped;
  }
  auto rest = read_lines(*file, scan, file->size(), k_limit, buffer, see);
  EXPECT_TRUE(rest.has_value());
  if (rest) seen.skipped += rest->skipped;
  return seen;
}

// Whole lines of at most the limit come out whatever the reads' sizes and
// wherever the file stood at a first read; a line one byte over, or far
// over, is passed over and counted once; an unfinished last line waits.
TEST(LineReader, LinesUpToTheLimitWhateverTheReadsAndTheGrowth) {
  const std::string at_limit(k_limit, 'a'), one_over(k_limit + 1, 'b'), far_over(5 * k_limit + 3, 'c');
  const std::string text = "one\n" + at_limit + "\n" + one_over + "\n\n" + far_over + "\r\n" + "two\r\n" +
                           std::string(k_limit - 1, 'd') + "\r\n" + "half";
  TempDir dir;
  const auto path = dir / "lines.jsonl";
  test::write_file(path, text);
  const std::vector<std::string> want = {"one", at_limit, "", "two", std::string(k_limit - 1, 'd')};
  std::vector<uint64_t> want_ends;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) want_ends.push_back(at + 1);
  // The ends of the kept lines: all but those of the two long ones.
  want_ends.erase(want_ends.begin() + 4);
  want_ends.erase(want_ends.begin() + 2);
  for (const size_t read_size : {size_t{1}, size_t{3}, k_limit, k_limit + 1, size_t{64}}) {
    for (uint64_t grown_at = 0; grown_at <= text.size(); ++grown_at) {
      SCOPED_TRACE(fmt::format("reads of {}, first read at {} bytes", read_size, grown_at));
      const auto seen = read_all(path, read_size, grown_at);
      EXPECT_EQ(seen.lines, want);
      EXPECT_EQ(seen.ends, want_ends);
      EXPECT_EQ(seen.skipped, 2u);
    }
  }
}

// The scan stops after the last whole line, or inside a long line after the
// bytes read, and says so; a pipe's splitter hands on the unfinished end.
TEST(LineReader, WhereTheScanStopsAndTheUnfinishedEnd) {
  TempDir dir;
  const auto path = dir / "lines.jsonl";
  test::write_file(path, "ab\ncd");
  auto file = platform::OpenFile::open(path);
  ASSERT_TRUE(file);
  LineBuffer buffer(64);
  LineScan scan;
  ASSERT_TRUE(read_lines(*file, scan, file->size(), k_limit, buffer, [](std::string_view, uint64_t) {}));
  EXPECT_EQ(scan.offset, 3u);
  EXPECT_FALSE(scan.skipping);

  test::write_file(path, "ab\n" + std::string(20, 'x'));
  file = platform::OpenFile::open(path);
  scan = {};
  auto read = read_lines(*file, scan, file->size(), k_limit, buffer, [](std::string_view, uint64_t) {});
  ASSERT_TRUE(read);
  EXPECT_EQ(scan.offset, 23u);
  EXPECT_TRUE(scan.skipping);
  EXPECT_EQ(read->skipped, 1u);
  EXPECT_EQ(read->bytes, 23u);

  LineSplitter lines(k_limit);
  std::vector<std::string> seen;
  lines.feed("x\r\nlast\r", [&](std::string_view line, uint64_t) { seen.emplace_back(line); });
  EXPECT_EQ(seen, std::vector<std::string>{"x"});
  EXPECT_EQ(lines.unfinished(), "last");
  lines.feed(std::string(k_limit, 'y'), [](std::string_view, uint64_t) {});
  EXPECT_EQ(lines.unfinished(), "");
  EXPECT_EQ(lines.skipped(), 1u);
}

// One buffer serves many files of a scan; it grows only to the read size.
TEST(LineReader, OneBufferForManyFiles) {
  TempDir dir;
  LineBuffer buffer(16);
  for (int i = 0; i < 3; ++i) {
    const auto path = dir / fmt::format("{}.jsonl", i);
    test::write_file(path, fmt::format("{}\n{}\n", std::string(i + 1, 'a'), i));
    auto file = platform::OpenFile::open(path);
    ASSERT_TRUE(file);
    LineScan scan;
    std::vector<std::string> seen;
    ASSERT_TRUE(read_lines(*file, scan, file->size(), k_limit, buffer,
                           [&](std::string_view line, uint64_t) { seen.emplace_back(line); }));
    EXPECT_EQ(seen, (std::vector<std::string>{std::string(i + 1, 'a'), std::to_string(i)}));
  }
  EXPECT_LE(buffer.take(1 << 20).size(), 16u);
}

// A file rewritten in place with the same first bytes and a larger size, or
// put in the place of another, no longer holds the reader's mark.
TEST(LineReader, AMarkTellsAGrownFileFromARewrittenOne) {
  TempDir dir;
  const auto path = dir / "r.jsonl";
  const std::string head(300, 'h');
  test::write_file(path, head + "\nfirst line\n");
  auto file = platform::OpenFile::open(path);
  ASSERT_TRUE(file);
  const uint64_t offset = file->size();
  const auto mark = read_mark(*file, offset);

  test::append_file(path, "appended\n");
  EXPECT_TRUE(mark_still_holds(*platform::OpenFile::open(path), mark, offset));
  // Copied over in place (the same inode): same head, other bytes before the offset.
  test::write_file(path, head + "\nother line\nand a longer tail\n");
  EXPECT_FALSE(mark_still_holds(*platform::OpenFile::open(path), mark, offset));
  // Another file with the very same bytes put in its place.
  test::write_file(dir / "new.jsonl", head + "\nfirst line\nappended\n");
  std::filesystem::rename(dir / "new.jsonl", path);
  EXPECT_FALSE(mark_still_holds(*platform::OpenFile::open(path), mark, offset));
  // Shorter than the offset.
  test::write_file(path, head);
  EXPECT_FALSE(mark_still_holds(*platform::OpenFile::open(path), mark, offset));
}

}  // namespace
}  // namespace tovan
