#pragma once
// Starting a program that outlives the request that started it, and ending
// this user's processes of one name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovan::platform {

struct DetachedOptions {
  std::optional<std::filesystem::path> cwd;  // the working folder
  // Standard output and error go to this file, created 0600 or emptied (and
  // narrowed to 0600), never through a link; when it cannot be opened as a
  // plain file they go to /dev/null and the program still starts.
  std::optional<std::filesystem::path> output;
  bool new_session = false;  // a session of its own instead of a group
};

// Starts argv[0] (found in PATH) in its own process group with no pipes and
// standard input on /dev/null, and returns at once; the child is reaped when
// it ends. The error is the system's.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv,
                                                const DetachedOptions& options = {});

// Sends SIGTERM to every process of this user whose name (comm) is exactly
// name, waits up to grace_ms for them to end, then sends SIGKILL to those left.
// Returns how many were found. Blocks.
size_t end_user_processes_named(const std::string& name, int64_t grace_ms);

}  // namespace tovan::platform
