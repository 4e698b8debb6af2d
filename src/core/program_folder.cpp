/*
 * Finds the program's own folder, makes folders together with the mode for their files, and tells
 * finished uploads from other paths. Where a path belongs is decided on its normalized text; the
 * disk is asked afterwards.
 */
#include "core/program_folder.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;

fs::path program_folder() { return platform::profile_dir().value_or(fs::path(".")) / "Tovan"; }

std::expected<unsigned, std::string> make_files_folder(const fs::path& folder) {
  const fs::path own = program_folder().lexically_normal();
  const fs::path below = folder.lexically_normal().lexically_relative(own);
  // With own "/home/u/Tovan", "/home/u/Tovan/in" gives "in" and own itself gives ".", both
  // private; "/home/u/x" gives "../x" and is the user's.
  if (!below.empty() && *below.begin() != "..") {
    if (auto made = platform::create_private_dirs_below(own, folder); !made) return std::unexpected(made.error().text);
    return 0600u;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  // What counts is whether a folder is there now. ENOTDIR stands in when create_directories
  // reported no error.
  if (!platform::is_dir(folder))
    return std::unexpected(fmt::format("Couldn't make {}: {}", utf8_lossy(folder.native()),
                                       platform::system_error_text(ec ? ec.value() : ENOTDIR)));
  return platform::user_file_mode();
}

std::optional<fs::path> upload_folder_file(std::string_view text, const fs::path& attachments) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path path = fs::path(text).lexically_normal();
  const std::string folder = path.parent_path().filename().string();
  if (!utf8_valid(folder) || folder.size() < 9 || !folder.starts_with("tovan-up-")) return std::nullopt;
  // Exactly one level is allowed between attachments and the file. Pass attachments without a
  // trailing slash: lexically_normal keeps it, and the comparison would then fail.
  if (path.parent_path().parent_path() != attachments.lexically_normal()) return std::nullopt;
  const std::string name = path.filename().string();
  if (name.ends_with(".part") || name.ends_with(".part.ranges")) return std::nullopt;
  const auto info = platform::file_info(path, false);
  if (!info || info->kind != platform::FileKind::file) return std::nullopt;
  return path;
}

}  // namespace tovan
