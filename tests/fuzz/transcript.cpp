// Claude Code transcripts: every line of the input through the line parser,
// and the same text read from a file whole and in small reads.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/text_utils.h"
#include "fuzz_target.h"
#include "histories/transcript_parser.h"
#include "histories/transcript_reader.h"

namespace tovan::fuzz {

namespace {

namespace fs = std::filesystem;

// Without TOVAN_TEST_HOOKS both calls are compiled out, and the attribute keeps the compiler from
// warning.
[[maybe_unused]] 
std::vector<histories::HistoryItem> read_file_items(const fs::path& path) {
  // The same path is read twice with the same bytes; a cached first result would make the
  // comparison prove nothing.
  histories::reset_transcript_cache_for_tests();
  auto items = histories::read_transcript(path);
  FUZZ_CHECK(items.has_value());
  return histories::values_of(*items);
}

}  // namespace

void run_one(std::string_view input) {
  histories::TranscriptState state;
  // One state runs through all the lines, so what an earlier line left in it is there for the
  // later ones.
  for (auto line : text_lines(input)) histories::parse_transcript_line(state, line);
  (void)histories::attached_photo_names(input);
  (void)histories::strip_phone_note_lines(input);

#ifdef TOVAN_TEST_HOOKS
  static const struct TempFile {
    fs::path path = fs::temp_directory_path() / ("tovan-fuzz-" + std::to_string(::getpid()) + ".jsonl");
    ~TempFile() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } file;
  const fs::path& path = file.path;
  {
    // The block closes the stream before the file is read.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  histories::set_transcript_read_size_for_tests(0);
  const auto whole = read_file_items(path);
  // With a read size of 7, a 20-byte line spans at least three reads.
  histories::set_transcript_read_size_for_tests(7);
  const auto pieces = read_file_items(path);
  // The size outlives this call, so it goes back to 0 before the check.
  histories::set_transcript_read_size_for_tests(0);
  FUZZ_CHECK(whole == pieces);
#endif
}

}  // namespace tovan::fuzz
