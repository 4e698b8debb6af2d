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
  std::string out;        // standard output, at most the cap
  bool cut_off = false;   // the time limit or the output cap ended it
};

// Runs argv (looked up in PATH) with standard input and error on /dev/null.
// The error is the system's text when it could not be started.
std::expected<LimitedRun, std::string> run_limited(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds time_limit, size_t output_cap);

}  // namespace tovan::platform
