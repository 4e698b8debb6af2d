#pragma once
// Short runs of outside tools that may wedge (a graphics driver, a dialog
// helper): a time limit and an output cap, after which the tool's whole
// process group is killed.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace tovan::platform {

struct LimitedRun {
  int exit_code = -1;     // -1 when a signal (ours included) ended it
  std::string out;        // the output read, at most the cap
  bool cut_off = false;   // the time limit or the output cap ended it
};

// Which of the tool's outputs is read; the other goes to /dev/null.
enum class LimitedOutput { standard, error };

// Runs argv (looked up in PATH) with standard input on /dev/null. The error is
// the system's text when it could not be started.
std::expected<LimitedRun, std::string> run_limited(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds time_limit, size_t output_cap,
                                                   LimitedOutput read = LimitedOutput::standard);

}  // namespace tovan::platform
