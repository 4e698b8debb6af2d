/*
 * Answers questions about the process and its machine: environment values, per-user folders, the
 * machine's id, the program's own path and random bytes. The folder functions go through env and
 * take the first variable that is set and not empty, without checking that the folder exists.
 * Nothing here keeps state, so no order of calls is needed.
 */
#include "platform/system.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"

namespace tovan::platform {

namespace fs = std::filesystem;

// Copies the value out of the environment; an unset name gives nullopt, one set to nothing gives
// an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> profile_dir() {
  if (auto v = env("USERPROFILE"); v && !v->empty()) return fs::path(*v);
  if (auto v = env("HOME"); v && !v->empty()) return fs::path(*v);
  return std::nullopt;
}

std::optional<fs::path> appdata_dir() {
  if (auto v = env("APPDATA"); v && !v->empty()) return fs::path(*v);
  if (auto v = env("XDG_CONFIG_HOME"); v && !v->empty()) return fs::path(*v);
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".config";
  return std::nullopt;
}

std::optional<fs::path> local_appdata_dir() {
  if (auto v = env("LOCALAPPDATA"); v && !v->empty()) return fs::path(*v);
  if (auto v = env("XDG_DATA_HOME"); v && !v->empty()) return fs::path(*v);
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string machine_id_text() {
  if (auto text = read_small_file("/etc/machine-id")) return *text;
  if (auto text = read_small_file("/var/lib/dbus/machine-id")) return *text;
  return {};
}

std::optional<fs::path> own_program_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

bool random_fill(unsigned char* out, size_t n) {
  while (n > 0) {
    // Flags 0: waits only while the kernel's pool is not yet seeded at boot.
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A call may give fewer bytes than asked: with 300 wanted and 256 given, the loop fetches the
    // other 44. After a false, out may be partly filled.
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace tovan::platform
