#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace tovan {

// Prints a file with the system's print command.
std::expected<void, std::string> send_to_printer(const std::filesystem::path& file);

}  // namespace tovan
