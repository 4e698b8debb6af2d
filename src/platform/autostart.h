#pragma once
// Start with login: an XDG autostart entry that starts the program with its
// start-up arguments ("--minimized").
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tovan::platform {

std::filesystem::path autostart_entry_path();
std::expected<void, std::string> enable_autostart(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args);
std::expected<void, std::string> disable_autostart();
bool autostart_enabled();
// The entry's text, the program and arguments quoted for the Exec key.
std::string autostart_entry_text(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tovan::platform
