#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovan {

// Writes a store through a sibling temporary file (extension "json.tmp",
// mode 0600, flushed) renamed over the target; writes the target in place when
// the rename fails. Reports nothing. One writer per target at a time.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes) noexcept;

// Writes through a uniquely named temporary file in the target's folder (0600,
// flushed) renamed over the target, so the target is never missing or half
// written; unlike write_file_atomically the failure reaches the caller (the
// system's own text).
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes);

// The temporary file write_file_atomically uses for a target.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Creates a folder (and missing parents); the folder itself gets mode 0700.
bool create_private_dir(const std::filesystem::path& dir) noexcept;

// Copies a store that failed to parse to "<name>.bad", replacing an older copy.
void keep_bad_copy(const std::filesystem::path& store) noexcept;

// Prints a file with the system's print command.
std::expected<void, std::string> send_to_printer(const std::filesystem::path& file);

#ifdef TOVAN_TEST_HOOKS
// Makes the rename step of write_file_atomically fail, to reach its fallback.
void fail_atomic_renames_for_tests(bool fail);
#endif

}  // namespace tovan
