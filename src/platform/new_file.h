#pragma once
// Two file calls for callers that need a descriptor's exact flags: a new
// private file written whole, and a plain read descriptor for C libraries
// that read through stdio or a descriptor of their own.
#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace tovan::platform {

// Creates the file only when nothing has the name (code EEXIST otherwise),
// never through a link, with the mode, and writes the bytes; a failed write
// removes the file again.
FileResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// A descriptor open for reading; the caller owns and closes it.
FileResult<int> open_read_descriptor(const std::filesystem::path& path);

}  // namespace tovan::platform
