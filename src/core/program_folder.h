#pragma once
// The program's own folder in the user's profile, the folders it writes files
// into, and the rule that says which files are the phone's finished uploads.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {

// The profile folder (USERPROFILE, else HOME, else ".") joined with "Tovan":
// where the program keeps the files it writes for itself.
std::filesystem::path program_folder();

// Makes a folder to write files into, and returns the mode those files get.
// program_folder() and the folders in it are only this user's (0700, narrowed
// when wider; files 0600); a folder the user chose keeps its mode and its
// files follow the user's umask.
std::expected<unsigned, std::string> make_files_folder(const std::filesystem::path& folder);

// The path (made lexically normal) when it names a finished upload of the
// phone: a regular file itself (not a link), not a part file, in a folder
// "tovan-up-…" right inside the attachments folder. Nothing otherwise.
std::optional<std::filesystem::path> upload_folder_file(std::string_view path,
                                                        const std::filesystem::path& attachments);

}  // namespace tovan
