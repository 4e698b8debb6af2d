#pragma once
// Child processes: started from an argument vector (never through a shell), in
// their own process group, with every inherited descriptor above 2 closed.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovan::platform {

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

struct SpawnOptions {
  std::optional<std::filesystem::path> cwd;
  // Extra environment entries "NAME=value" added to (or replacing in) ours.
  std::vector<std::string> env;
  bool stdin_pipe = false;
  bool stdout_pipe = false;
  bool stderr_pipe = false;
};

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Finds a bare program name in PATH; a name with a slash is returned unchanged.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Starts argv[0] (looked up in PATH) with the arguments; the error is the
// system's text.
std::expected<Child, std::string> spawn_process(const std::vector<std::string>& argv,
                                                const SpawnOptions& options = {});

// Runs to the end, feeding input on standard input and capturing both outputs.
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const std::string& input,
                                                      const SpawnOptions& options = {});

// Waits for a child; the exit code, or -1 when a signal ended it.
int wait_process(pid_t pid);
// Whether a child has ended, without reaping it: its id (and group) stay taken
// until wait_process, so a kill of its group can never reach a stranger. The
// error is the system's text.
std::expected<bool, std::string> process_ended(pid_t pid);
// Waits up to the time limit for a child to end and reaps it; the exit code,
// or nullopt when it still runs (it is then neither killed nor reaped).
std::optional<int> wait_process_for(pid_t pid, std::chrono::milliseconds limit);
// Kills the child's whole process group.
void kill_process_group(pid_t pid);

}  // namespace tovan::platform
