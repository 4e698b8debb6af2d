#pragma once
// Readers of the phone's OpenAI-style chat messages, shared by the chat route,
// the deliveries, the ChatGPT backend, the live copy and the bridges; and the
// data-line reader of event streams.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

// The text of a message's content: the string itself, or the "text" strings of
// its parts joined with "\n"; anything else gives the empty text.
std::string flatten_content(const nlohmann::json& content);
// The last element of messages that is an object with role "user".
const nlohmann::json* last_user_message(const nlohmann::json* messages);
// flatten_content of the message's content; nullopt when no message was given.
std::optional<std::string> user_message_text(const nlohmann::json* message);
// Parts of type "image_url"; nullopt when there is no message or its content is
// not an array.
std::optional<size_t> count_image_parts(const nlohmann::json* message);
// Saves the message's pictures and files into attachments_dir; nullopt when no
// message was given.
std::optional<std::vector<std::filesystem::path>> save_user_attachments(const nlohmann::json* message,
                                                                        AppState& state);
// "- {path}" for each path.
std::vector<std::string> bullet_lines(const std::vector<std::filesystem::path>& paths);
// The file of a finished chunked upload that a content part names by file.file_path:
// a regular file (not a link) in a "tovan-up-" folder right inside the
// attachments folder, never a piece still being put together.
std::optional<std::filesystem::path> find_uploaded_file(const nlohmann::json& part,
                                                        const std::filesystem::path& attachments);
// The words of the text joined with one space.
std::string collapse_spaces(std::string_view text);
// True when an entry with the id "{backend}/{model}" is switched off.
bool model_switched_off(const std::vector<ModelEntry>& list, std::string_view backend, std::string_view model);
// Appends bytes to the caller's line buffer and returns the payloads of the
// data lines they complete ("[DONE]" and empty payloads left out).
std::vector<std::string> take_sse_data(std::string& buffer, std::string_view bytes);

}  // namespace tovan
