#pragma once
// Starts the real program for a test: its own APPDATA, HOME, XDG_CONFIG_HOME,
// XDG_RUNTIME_DIR and TMPDIR under one temporary folder, output to files, and
// its process group killed when the object goes (also when the test fails).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ports.h"
#include "support/temp_dir.h"

namespace tovan::test {

class ProgramSandbox {
 public:
  ProgramSandbox();
  ~ProgramSandbox();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_dir() const;  // APPDATA/com.kemro.tovan.desktop
  std::filesystem::path log_file() const { return data_dir() / "tovan-desktop.log"; }
  // Writes a settings.json with a free port, the relay off and Ollama looked for
  // on a loopback port where nothing listens.
  void write_default_settings(int port);
  std::vector<std::string> env() const;
  // Sets a variable for the programs started from now on (DISPLAY, PATH with
  // fakes first, TOVAN_TEST_OVERRIDES), over what the test's own has.
  void set_env(const std::string& name, const std::string& value);

  // Programs started from now on run inside that network namespace
  // ("ip netns exec"); empty: in the test's own.
  void set_netns(std::string name) { netns_ = std::move(name); }
  // Programs started from now on run through this command line (its words
  // first, then the program's own), such as unshare for a mount namespace.
  void set_launcher(std::vector<std::string> words) { launcher_ = std::move(words); }

  // Starts the program (or another copy of it) in the background.
  pid_t start(const std::vector<std::string>& args, const std::string& name = "program",
              const std::filesystem::path& program = {});
  // Runs the program to its end; the exit code, or -1 after the timeout.
  int run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(20),
          const std::string& name = "run");
  // Waits for a started program; the exit code, or -1 after the timeout.
  int wait(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string output(const std::string& name) const;  // its standard output
  // Waits until the file log holds the text. A sanitized start on a machine
  // busy with a whole test run can take most of a minute.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  TempDir dir_;
  std::vector<pid_t> started_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
  std::string netns_;
  std::vector<std::string> launcher_;
};

std::string program_path();

}  // namespace tovan::test
