#pragma once
// Folders, environment and small system facts, as the rest of the program needs them.
#include <filesystem>
#include <optional>
#include <string>

namespace tovan::platform {

std::optional<std::string> env(const char* name);
// The user's profile folder: USERPROFILE, else HOME.
std::optional<std::filesystem::path> profile_dir();
// The roaming application-data folder: APPDATA, else $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> appdata_dir();
// The local application-data folder: LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_appdata_dir();

// The text the machine-id source gives (/etc/machine-id here); empty when unreadable.
std::string machine_id_text();

// Reads a whole small file; nullopt when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// The running program's own path.
std::optional<std::filesystem::path> own_program_path();

// Fills out with n bytes from the system's cryptographic random source;
// false when it cannot give them. The kernel's generator needs no set-up in
// the process, unlike a library's generator, so the codes made at start cost
// nothing before the port is bound.
bool random_fill(unsigned char* out, size_t n);

}  // namespace tovan::platform
