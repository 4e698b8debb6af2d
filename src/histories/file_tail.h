#pragma once
// Reading the end of a file another program may still be writing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tovan::histories {

// The bytes from max(0, size - limit) to the end of the file as it is now,
// decoded as UTF-8 with invalid sequences replaced.
std::expected<std::string, std::string> read_file_tail(const std::filesystem::path& path, uint64_t size,
                                                       uint64_t limit);
// Exactly length bytes at offset; an error when the file is shorter.
std::expected<std::string, std::string> read_file_range(const std::filesystem::path& path, uint64_t offset,
                                                        uint64_t length);
// A file's last-modification time in nanoseconds since the Unix epoch.
std::expected<int64_t, std::string> file_time_ns(const std::filesystem::path& path);
// True while a file last changed at that time could change again without its
// time or size telling (file times tick coarsely): a cache keyed by them must
// read such a file again.
bool changed_too_recently(int64_t modified_ns);

}  // namespace tovan::histories
