#pragma once
// Replies that send a file from disk piece by piece, so a large file never
// sits whole in memory.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "server/request.h"

namespace tovan {

// Opens a regular file for a reply that streams it; nothing when it can't be
// opened or is not a regular file (without follow_links, a link at the end of
// the path is neither). Opens the file: call it on the blocking pool.
std::optional<Response> file_response(const std::filesystem::path& path, std::string_view content_type,
                                      bool follow_links);
// The same for a file the caller opened (and may have looked into).
Response file_response(platform::OpenFile file, std::string_view content_type);

}  // namespace tovan
