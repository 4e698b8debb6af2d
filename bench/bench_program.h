// Starting the program from a bench: its environment, with every folder it
// keeps data in moved under the bench's own root and no display to draw on.
#pragma once

#include <fcntl.h>
#include <spawn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tovan::bench {

inline std::vector<std::string> sandbox_env(const std::filesystem::path& root) {
  constexpr std::string_view moved[] = {"APPDATA",  "HOME",         "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TMPDIR",
                                        "USERPROFILE", "LOCALAPPDATA", "XDG_DATA_HOME", "DISPLAY",         "WAYLAND_DISPLAY"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    bool skip = false;
    for (const auto m : moved) skip = skip || name == m;
    if (!skip) env.emplace_back(kv);
  }
  env.push_back("APPDATA=" + (root / "appdata").string());
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
  env.push_back("TMPDIR=" + (root / "tmp").string());
  return env;
}

// The null-ended array posix_spawn takes; it points into env.
inline std::vector<char*> env_pointers(std::vector<std::string>& env) {
  std::vector<char*> out;
  for (auto& e : env) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

// Starts `program --minimized` in env, its output and errors both into
// out_path; its process id, or 0 after a line on stderr.
inline pid_t start_minimized(const std::string& program, std::vector<std::string>& env, const std::string& out_path) {
  std::string path = program, minimized = "--minimized";
  char* argv[] = {path.data(), minimized.data(), nullptr};
  auto cenv = env_pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "could not start %s\n", path.c_str());
    return 0;
  }
  return pid;
}

}  // namespace tovan::bench
