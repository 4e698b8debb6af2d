#pragma once
// Child processes: started from an argument vector (never through a shell), in
// their own process group, with every inherited descriptor above 2 closed.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
  // A copy of this program taking over from it: it keeps our standard input,
  // output and error (those not piped) and our process group, so it stays in
  // the terminal we were started from. Otherwise they are /dev/null and the
  // child leads a group of its own.
  bool takes_our_place = false;
  // Standard output and error both go to this descriptor (not piped ones).
  int output_fd = -1;
  // The child leads a session of its own (so a group of its own too): the
  // terminal's hang-up and our group's signals never reach it.
  bool new_session = false;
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
// Kills the child's whole process group; true when the signal was delivered.
bool kill_process_group(pid_t pid);

// ---- a child's pipes (any descriptor will do) ----
// Reads and writes a signal interrupts are retried here. Errors are the
// system's text with its number, "Broken pipe (os error 32)".

// Writes all of the bytes, blocking. A socket whose other end went away gives
// an error, never SIGPIPE.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Writes all of the bytes to a child's standard input, never waiting long past
// give_up: a child that stops reading must not hold the writer forever. The
// descriptor is made non-blocking. True when every byte went; false when the
// child closed its end, the write failed or give_up came first.
bool write_all_unless(int fd, std::string_view bytes, const std::atomic<bool>& give_up);

enum class ReadStatus { data, ended, timed_out };
// No limit for read_some: it waits as long as it takes.
inline constexpr std::chrono::milliseconds k_no_time_limit{-1};
// Waits up to the limit for bytes and appends what one read gives to sink:
// data when bytes came, ended when the other end closed, timed_out when
// nothing came in time.
std::expected<ReadStatus, std::string> read_some(int fd, std::string& sink, std::chrono::milliseconds limit);

// Everything until the other end closes, or until give_up is set (looked at a
// few times a second). What came before an error is kept.
std::string read_to_end(int fd, const std::atomic<bool>& give_up);

// Closes a descriptor (a negative one is left alone).
void close_pipe(int fd);

}  // namespace tovan::platform
