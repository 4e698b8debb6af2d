#pragma once
// The names under which the phone asks for the pictures of a Claude chat, and
// the search for the picture files a transcript line names.
#include <nlohmann/json.hpp>

#include "core/json_view.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::histories {

// "photo-<letters and digits>.jpg", at most 39 bytes: a photo saved from the phone.
bool is_photo_name(std::string_view name);
// "pc:<12 hex digits of SHA-256>:<last path component>".
std::string picture_key(std::string_view path_or_ref);
// "inline/<16 hex digits of SHA-256 of the base64 data>.<ext>" for a part whose
// "source"."data" is a text; nullopt otherwise.
std::optional<std::string> inline_picture_ref(const nlohmann::json& part);
std::optional<std::string> inline_picture_ref(const JsonView& part);
std::optional<std::string> inline_picture_ref(const DomView& part);
// True for ".png", ".jpg", ".jpeg", ".webp" and ".gif" endings, any ASCII case.
bool has_picture_extension(std::string_view path);

// Appends to list the existing picture files that value names (see the .cpp).
void find_picture_paths(const nlohmann::json& value, std::string_view folder, bool search_texts,
                        std::vector<std::string>& list);
void find_picture_paths(const JsonView& value, std::string_view folder, bool search_texts,
                        std::vector<std::string>& list);
void find_picture_paths(const DomView& value, std::string_view folder, bool search_texts,
                        std::vector<std::string>& list);
// picture_key of each path find_picture_paths gives.
std::vector<std::string> content_pictures(const nlohmann::json& value, std::string_view folder, bool search_texts);
std::vector<std::string> content_pictures(const JsonView& value, std::string_view folder, bool search_texts);
std::vector<std::string> content_pictures(const DomView& value, std::string_view folder, bool search_texts);

// A path joined to the working folder unless the folder is empty or the path absolute.
std::string resolve_in_folder(std::string_view path, std::string_view folder);

}  // namespace tovan::histories
