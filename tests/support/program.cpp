/*
 * Launches the tested binary as a child process inside a private directory tree and keeps its pid
 * until it has been waited for. start() puts together the command line, environment and output
 * files and adds the pid to started_; wait() polls for the exit and takes the pid out again. Pids
 * still in started_ at destruction have their process groups killed.
 */
#include "support/program.h"
#include "support/netns.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/wait.h"

extern char** environ;

namespace tovan::test {

namespace fs = std::filesystem;

std::string program_path() {
  // The environment variable wins over the path compiled in through the macro of the same name.
  if (const char* p = std::getenv("TOVAN_BINARY")) return p;
  return TOVAN_BINARY;
}

ProgramSandbox::ProgramSandbox() {
  for (const char* sub : {"appdata", "home", "config", "runtime", "tmp"}) fs::create_directories(dir_.path() / sub);
  // The XDG base directory specification wants the runtime directory open to its owner only
  // (0700).
  fs::permissions(dir_.path() / "runtime", fs::perms::owner_all);
}

ProgramSandbox::~ProgramSandbox() {
  // The negative pid addresses the process group that start() created, so descendants that stayed
  // in it are killed too. A program whose wait() timed out is still listed here.
  for (pid_t pid : started_) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  }
}

fs::path ProgramSandbox::data_dir() const { return dir_.path() / "appdata" / "com.kemro.tovan.desktop"; }

void ProgramSandbox::write_default_settings(int port) {
  fs::create_directories(data_dir());
  write_file(data_dir() / "settings.json",
             fmt::format("{{\"port\": {}, \"use_bridge\": false, \"ollama_url\": \"http://127.0.0.1:1\"}}", port));
}

std::vector<std::string> ProgramSandbox::env() const {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto name = kv.substr(0, kv.find('='));
    // The display and D-Bus variables are dropped and not set again below, so the program can't
    // find the desktop session through them unless set_env() supplies them.
    if (name == "APPDATA" || name == "HOME" || name == "XDG_CONFIG_HOME" || name == "XDG_RUNTIME_DIR" ||
        name == "TMPDIR" || name == "USERPROFILE" || name == "LOCALAPPDATA" || name == "DISPLAY" ||
        name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS")
      continue;
    if (std::ranges::any_of(extra_env_, [&](const auto& e) { return e.first == name; })) continue;
    out.push_back(kv);
  }
  out.push_back("APPDATA=" + (dir_.path() / "appdata").string());
  out.push_back("HOME=" + (dir_.path() / "home").string());
  out.push_back("XDG_CONFIG_HOME=" + (dir_.path() / "config").string());
  out.push_back("XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string());
  out.push_back("TMPDIR=" + (dir_.path() / "tmp").string());
  for (const auto& [name, value] : extra_env_) {
    // An override may name a variable set just above, such as HOME; the earlier entry has to go or
    // the name would appear twice. The "=" keeps HOME from also matching HOMEPAGE.
    std::erase_if(out, [&](const std::string& kv) { return kv.starts_with(name + "="); });
    out.push_back(name + "=" + value);
  }
  return out;
}

void ProgramSandbox::set_env(const std::string& name, const std::string& value) {
  std::erase_if(extra_env_, [&](const auto& e) { return e.first == name; });
  extra_env_.emplace_back(name, value);
}

pid_t ProgramSandbox::start(const std::vector<std::string>& args, const std::string& name, const fs::path& program) {
  std::vector<std::string> argv{program.empty() ? program_path() : program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!launcher_.empty()) argv.insert(argv.begin(), launcher_.begin(), launcher_.end());
  // Wrapping goes from the inside out: the namespace command comes first, then the launcher's
  // words, then the program and its arguments.
  if (!netns_.empty()) argv = NetnsPair::inside_program(netns_, std::move(argv));
  std::vector<char*> cargv;
  // These pointers refer into the strings of argv, so argv must not change from here until the
  // spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto envs = env();
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto out = (dir_.path() / (name + ".out")).string();
  const auto err = (dir_.path() / (name + ".err")).string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's own pid, which the destructor's kill(-pid)
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("could not start the program");
  started_.push_back(pid);
  return pid;
}

int ProgramSandbox::wait(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  // On a timeout the pid stays in started_, so the caller may wait again. After success it is
  // removed, since the system may give the number to another process.
  if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout)) return -1;
  std::erase(started_, pid);
  // Death by signal follows the shell's convention: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ProgramSandbox::run(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                        const std::string& name) {
  return wait(start(args, name), timeout);
}

std::string ProgramSandbox::output(const std::string& name) const { return read_file(dir_.path() / (name + ".out")); }

bool ProgramSandbox::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return read_file(log_file()).find(text) != std::string::npos; }, timeout);
}

}  // namespace tovan::test
