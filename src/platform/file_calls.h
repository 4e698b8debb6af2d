#pragma once
// Inside src/platform only: the small POSIX steps that files.cpp, browse.cpp
// and new_file.cpp share.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace tovan::platform::file_calls {

// open() again when a signal cut it short; -1 with errno set on failure.
int open_retrying(const char* path, int flags, mode_t mode = 0);

// "Couldn't <doing> <file name>: <the system's words>" for an errno code.
FileError failure(int code, std::string_view doing, const std::filesystem::path& path);

}  // namespace tovan::platform::file_calls
