#pragma once
// The pin map every device shares: pins.json beside settings.json, chat key ->
// {on, at, name?, pc?}. Only "at" is read; the later one wins per key.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace tovan::chats {

// pins.json in the folder of settings.json ("pins.json" when it has none).
std::filesystem::path pins_path(const std::filesystem::path& settings_path);

// Merges the arriving pins into pins.json under one lock over read, merge and
// write: an entry replaces the stored one of its key only when its "at" is
// later (a missing key counts as -1, an unreadable "at" as 0). Answers the
// whole merged map. A pins.json that is not UTF-8, not JSON or not an object
// is kept aside as "pins.json.bad" and counts as empty; one that cannot be
// read at all is an error, so it is never overwritten blind.
std::expected<nlohmann::json, std::string> merge_pins(const std::filesystem::path& settings_path,
                                                      const nlohmann::json& body);

}  // namespace tovan::chats
