#pragma once
// The inbox: where files other PCs send land (Documents/Tovan/Inbox), and the
// naming of an arrived file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {

// The user's documents folder: the freedesktop one, else "Documents" in the
// profile (USERPROFILE, else HOME, else ".").
std::filesystem::path documents_dir();

// documents_dir(), then "Tovan", "Inbox". Creates nothing.
std::filesystem::path inbox_dir();

// A file name cut to at most 255 bytes at a character, its extension (up to
// 32 bytes) kept.
std::string clip_file_name(std::string name);

// The name a sender gave, made safe to file: its last path component, control
// characters dropped, white space and leading full stops trimmed, at most 255
// bytes (cut at a character, the extension kept). Empty when nothing is left.
std::string clean_inbox_name(std::string_view name);

// The n-th name tried for an arrived file: the name itself first, then
// "{ms}-{name}" with the milliseconds counting up from first_ms.
std::string inbox_name_for(std::string_view name, uint64_t n, int64_t first_ms);

// The bytes free on the volume the folder is (or would be) made on; nothing
// when that can't be told.
std::optional<uint64_t> inbox_free_space(const std::filesystem::path& folder);

}  // namespace tovan
