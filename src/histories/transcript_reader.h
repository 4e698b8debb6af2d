#pragma once
// Reads the history entries of Claude Code transcripts, parsing only the bytes
// added since the last read of the same file. What it keeps of each file (the
// parser's state, outlines of the entries, places to parse again from) is held
// in a cache bounded in bytes, least recently read dropped first.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "histories/history_item.h"

namespace tovan::histories {

// The entries of one transcript, or the system's description of the failed
// file operation. Entries are shared and immutable: a caller that wants to
// change one copies it (values_of gives copies of all).
//
// Entries before `first` come as outlines, enough to choose what a reply
// shows: role, pictures, model and context kept, the text "" when blank and
// "." otherwise. The cache keeps only outlines of older entries (but the
// latest few megabytes of them), so asking for them whole may parse part of
// the file again.
std::expected<TranscriptItems, std::string> read_transcript(const std::filesystem::path& path, size_t first = 0);
// The same with `first` chosen from the outlines of every entry (as a read
// with every entry outlined gives them), in one read: no line appended
// between choosing and reading moves what is shown.
std::expected<TranscriptItems, std::string> read_transcript(
    const std::filesystem::path& path, const std::function<size_t(const TranscriptItems&)>& choose_first);
// The same giving only the entries from the chosen first one on, whole: the
// outlines the chooser sees are kept with the transcript, so a read after an
// append copies no list of every entry. The last entry is the caller's own
// copy (nothing else holds it).
struct TranscriptTail {
  size_t first = 0;       // the index of items[0]
  TranscriptItems items;  // the entries from `first` on
};
std::expected<TranscriptTail, std::string> read_transcript_tail(
    const std::filesystem::path& path, const std::function<size_t(const TranscriptItems&)>& choose_first);
std::vector<HistoryItem> values_of(const TranscriptItems& items);

// The memory the cache of read transcripts counts for what it holds.
uint64_t transcript_cache_bytes();

#ifdef TOVAN_TEST_HOOKS
// Size of each read (1 MiB normally), so tests can split lines across reads.
void set_transcript_read_size_for_tests(size_t bytes);
// How far apart the places are where parsing can start again (0: 1 MiB).
void set_transcript_checkpoint_bytes_for_tests(uint64_t bytes);
// How much of the latest older entries each transcript keeps whole (0: 4 MiB).
void set_transcript_window_bytes_for_tests(uint64_t bytes);
// Unread ranges larger than `bytes` (0: 8 MiB) are parsed in `pieces` at once
// (0: as many as the processor runs, up to 4; 1: never), each joined to the
// one before within its first `agree_lines` lines (0: 64) or parsed again.
void set_transcript_pieces_for_tests(uint64_t bytes, size_t pieces, size_t agree_lines = 0);
// The cache's bound in bytes (0: the normal one).
void set_transcript_cache_limit_for_tests(uint64_t bytes);
// Called with a transcript's path just before its new bytes are read, while
// that transcript's own lock is held.
void set_transcript_read_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);
// How many transcripts the cache holds, the memory it counts for them, and
// how many bytes were read from files since the last reset.
size_t transcript_cache_size_for_tests();
uint64_t transcript_cache_bytes_for_tests();
uint64_t transcript_bytes_read_for_tests();
// How many pieces read at once were taken over as parsed (not parsed again).
uint64_t transcript_pieces_joined_for_tests();
void reset_transcript_cache_for_tests();
#endif

}  // namespace tovan::histories
