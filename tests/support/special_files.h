#pragma once
// Things a path can name besides a file, for tests that a reader turns them
// away at once: a named pipe nobody writes to, a socket, a device, and a file
// far larger than any reader takes (sparse, so it costs no disk).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tovan::test {

struct SpecialFile {
  std::string kind;  // "pipe", "socket", "device", "huge"
  std::filesystem::path path;
};

// Each kind made under folder as "<kind><suffix>" (the device is a link to
// /dev/zero, since making device nodes needs root). A huge file is huge_size
// bytes of holes.
std::vector<SpecialFile> make_special_files(const std::filesystem::path& folder, const std::string& suffix,
                                            uint64_t huge_size = uint64_t{1} << 40);

}  // namespace tovan::test
