#pragma once
// Whole-file reads and replacements for the chat store and the pin map.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovan::chats {

// The file's bytes; nothing when it does not exist; the system's text for
// any other failure (a folder in its place, an I/O error).
std::expected<std::optional<std::string>, std::string> read_store_file(const std::filesystem::path& file);

// Writes the bytes to temp (mode 0600, flushed to disk), then renames it over
// target in one step; the target is never deleted first, so a failure at any
// point leaves the previous file whole. The error is the system's text.
std::expected<void, std::string> replace_store_file(const std::filesystem::path& target,
                                                    const std::filesystem::path& temp, std::string_view bytes);

#ifdef TOVAN_TEST_HOOKS
// Makes the rename step fail, as a crash between writing the temporary file
// and moving it into place would leave things.
void fail_store_renames_for_tests(bool fail);
#endif

}  // namespace tovan::chats
