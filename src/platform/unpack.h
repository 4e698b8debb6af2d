#pragma once
// Unpacks a downloaded archive (.tar.bz2 and the other compressed tar forms,
// or .zip) into a folder, refusing anything that could land outside it:
// absolute names and "..", writing through a link, hard links, devices and
// named pipes, and symbolic links that are absolute or lead out of it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tovan::platform {

struct UnpackOptions {
  // Only these folders of the archive (by their path in it) and what they
  // hold; empty: everything.
  std::vector<std::string> members;
  // Leading folders dropped from each name; an entry with nothing left is skipped.
  unsigned strip_components = 0;
  // What lies in a folder of one of these names (below the archive's top
  // folder) is left out.
  std::vector<std::string> skip_folders;
  // The bytes of all files together, and the number of entries; past either
  // the unpack stops.
  uint64_t max_bytes = 0;
  uint64_t max_entries = 0;
};

// The limits a download of the program is unpacked with.
inline constexpr uint64_t k_unpack_max_bytes = 4ull << 30;
inline constexpr uint64_t k_unpack_max_entries = 20'000;

// What was unpacked before a refusal stays in the folder: the caller removes
// the folder. The error is one sentence for the user.
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& destination,
                                                const UnpackOptions& options);

}  // namespace tovan::platform
