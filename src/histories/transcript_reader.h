#pragma once
// Reads the history entries of Claude Code transcripts, parsing only the bytes
// added since the last read of the same file.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "histories/history_item.h"

namespace tovan::histories {

// The entries of one transcript, or the system's description of the failed
// file operation. Entries are shared and immutable: a caller that wants to
// change one copies it (values_of gives copies of all).
std::expected<TranscriptItems, std::string> read_transcript(const std::filesystem::path& path);
std::vector<HistoryItem> values_of(const TranscriptItems& items);

#ifdef TOVAN_TEST_HOOKS
// Size of each read (16 MiB normally), so tests can split lines across reads.
void set_transcript_read_size_for_tests(size_t bytes);
// How many transcripts the cache holds, and how many bytes were read from
// files since the last reset.
size_t transcript_cache_size_for_tests();
uint64_t transcript_bytes_read_for_tests();
void reset_transcript_cache_for_tests();
#endif

}  // namespace tovan::histories
