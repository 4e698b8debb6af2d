/*
 * Finds the folder for downloads. downloads_dir looks for the user-dirs file in the config folder
 * and lets user_dirs_download parse its text line by line; a file that can't be read or has no
 * usable entry leads to "Downloads" in the profile folder.
 */
#include "platform/user_dirs.h"

#include "platform/system.h"

namespace tovan::platform {

namespace fs = std::filesystem;

std::optional<fs::path> user_dirs_download(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("XDG_DOWNLOAD_DIR=")) continue;
    const auto value = line.substr(17);
    if (!value.starts_with('"')) continue;
    std::string path;
    bool closed = false;
    for (size_t i = 1; i < value.size() && !closed; ++i) {
      // A backslash gives the next character as it stands, so an escaped quote does not end the
      // value.
      if (value[i] == '\\' && i + 1 < value.size())
        path += value[++i];
      else if (value[i] == '"')
        closed = true;
      else
        path += value[i];
    }
    if (!closed) continue;
    // A later well-formed line replaces an earlier one even when its own value is then refused, so
    // the result goes back to nothing first.
    found.reset();
    if (path.starts_with("$HOME")) {
      auto rest = std::string_view(path).substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (rest.starts_with('/')) rest.remove_prefix(1);
      if (!rest.empty()) found = home / rest;
    } else if (path.starts_with('/')) {
      if (fs::path(path).lexically_normal() != home.lexically_normal()) found = fs::path(path);
    }
  }
  return found;
}

std::optional<fs::path> downloads_dir() {
  auto profile = profile_dir();
  if (auto home = env("HOME"); home && !home->empty()) {
    fs::path config = env("XDG_CONFIG_HOME").value_or("");
    // An unset, empty or relative XDG_CONFIG_HOME falls back to .config in the home folder.
    if (config.empty() || !config.is_absolute()) config = fs::path(*home) / ".config";
    if (auto text = read_small_file(config / "user-dirs.dirs"))
      if (auto dir = user_dirs_download(*text, *home)) return dir;
  }
  if (!profile) return std::nullopt;
  return *profile / "Downloads";
}

}  // namespace tovan::platform
