#pragma once
// A new private file written whole, for callers that need its exact flags.
// (A C library that reads through a descriptor of its own gets one from
// OpenFile::duplicate_descriptor, so it only ever reads a regular file.)
#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace tovan::platform {

// Creates the file only when nothing has the name (code EEXIST otherwise),
// never through a link, with the mode, and writes the bytes; a failed write
// removes the file again.
FileResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

}  // namespace tovan::platform
