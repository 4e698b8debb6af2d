// Every test program and fuzz target runs with folders of its own for each
// place the program finds through the environment (the profile, the data
// folders, the runtime folder, the temporary folder), set before any static
// object is made: nothing a test does may land in the real user's folders, and
// ScaledTimings, a global, already writes into the temporary folder.
// Plain C calls only: this runs before the C++ library's own set-up.
#include "support/main/own_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

char g_root[4096];
// A forked child (a death test) runs the exit handlers too: only the process
// that made the folders removes them.
pid_t g_maker = 0;

void fail(const char* what) {
  std::fprintf(stderr, "Couldn't make the test's own folders (%s): %s\n", what, std::strerror(errno));
  std::_Exit(2);
}

std::string in_root(const char* name) { return std::string(g_root) + "/" + name; }

void own_folder(const char* variable, const char* name, mode_t mode) {
  const std::string path = in_root(name);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail(path.c_str());
  // mkdir takes the umask off the mode; the temporary folder must stay open
  // to the other accounts some tests run programs as, like /tmp.
  if (::chmod(path.c_str(), mode) != 0) fail(path.c_str());
  if (variable) ::setenv(variable, path.c_str(), 1);
}

__attribute__((constructor(101))) void use_own_folders() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  std::snprintf(g_root, sizeof g_root, "%s/tovan-test-run-XXXXXX", base.c_str());
  if (!::mkdtemp(g_root)) fail(g_root);
  g_maker = ::getpid();
  if (::chmod(g_root, 0755) != 0) fail(g_root);
  own_folder("HOME", "home", 0700);
  // The Windows names win over HOME and the XDG folders when set; unset, the
  // profile and the data folders follow the test's own HOME and XDG folders,
  // as they do when a test sets only those.
  for (const char* name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA"}) ::unsetenv(name);
  own_folder("XDG_CONFIG_HOME", "config", 0700);
  // Shared data (other programs' .desktop files) follows HOME, as tests that
  // set only HOME expect.
  ::unsetenv("XDG_DATA_HOME");
  own_folder("XDG_RUNTIME_DIR", "runtime", 0700);
  own_folder("TMPDIR", "tmp", 01777);
  std::atexit(tovan::test::remove_own_folders);
}

}  // namespace

namespace tovan::test {

void remove_own_folders() {
  if (!g_root[0] || ::getpid() != g_maker) return;
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  g_root[0] = '\0';
}

}  // namespace tovan::test
