#pragma once
// Finding the file behind a picture key of a Claude Desktop chat's history.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "histories/chat_folders.h"

namespace tovan::histories {

// Name of the private scratch folder that holds pictures decoded from transcripts.
inline constexpr std::string_view k_pasted_folder = "tovan-pasted";

// Decodes the inline picture with that reference found in value into the
// scratch folder once; the file's path, or nullopt.
std::optional<std::filesystem::path> extract_inline_picture(const nlohmann::json& value, std::string_view ref);

// The file of a picture key named in the transcript of the chat with that
// title, or an error text.
std::expected<std::filesystem::path, std::string> chat_picture(std::string_view title, std::string_view key,
                                                               const PickedAccounts& picked);
// The same for a transcript path already found.
std::expected<std::filesystem::path, std::string> transcript_picture(const std::filesystem::path& transcript,
                                                                     std::string_view key);

#ifdef TOVAN_TEST_HOOKS
size_t picture_cache_size_for_tests();
void reset_picture_cache_for_tests();
#endif

}  // namespace tovan::histories
