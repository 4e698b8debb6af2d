/*
 * Finds folders through the environment and returns them only after checking them. The home folder
 * and the mapped folders must be strict UTF-8 text, while the scratch folder must prove to be a
 * real directory of this user. Lookups report failure as nullopt; the scratch folder reports it as
 * a message that can be shown.
 */
#include "platform/folders.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system.h"

namespace tovan::platform {

namespace fs = std::filesystem;

namespace {
bool valid_utf8(std::string_view s) {
  // A small strict check; platform code cannot reach core's decoder.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return false;
    // A sequence cut off by the end of the text is refused, which also keeps s[i + k] below in
    // bounds.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      // Only the second byte can have a narrower range: E0 80 would start an overlong form, ED A0
      // a surrogate, F4 90 a value above U+10FFFF.
      if (k == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (b < lo || b > hi) return false;
    }
    i += n;
  }
  return true;
}
}  // namespace

std::optional<fs::path> home_dir() {
  auto v = env("HOME");
  if (!v || v->empty() || !valid_utf8(*v)) return std::nullopt;
  return fs::path(*v);
}

std::optional<fs::path> unicode_folder(std::optional<fs::path> folder) {
  if (!folder || !valid_utf8(folder->native())) return std::nullopt;
  return folder;
}

std::expected<fs::path, std::string> private_scratch_dir(std::string_view name) {
  fs::path dir;
  if (auto run = env("XDG_RUNTIME_DIR"); run && !run->empty() && fs::path(*run).is_absolute()) {
    dir = fs::path(*run) / std::string(name);
  } else {
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(fmt::format("There is no temporary folder ({}).", ec.message()));
    dir = tmp / fmt::format("{}-{}", name, ::getuid());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("Couldn't make the folder {} ({}).", dir.string(), std::strerror(errno)));
  struct stat st{};
  // EEXIST let through whatever already stood at the path, so it is judged here. lstat does not
  // follow a link, which therefore fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Couldn't check the folder {} ({}).", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(fmt::format("The folder {} isn't a private folder of this user.", dir.string()));
  // Mode 0755 & 077 leaves 055, so it is narrowed; 0700 leaves 0 and is not touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("Couldn't make the folder {} private ({}).", dir.string(), std::strerror(errno)));
  return dir;
}

}  // namespace tovan::platform
