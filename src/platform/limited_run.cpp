/*
 * Starts a tool with one of its outputs on a pipe, collects that output until it ends, and then
 * waits for the exit. Both phases share one deadline, and passing it or the cap leads to the kill.
 */
#include "platform/limited_run.h"

#include <algorithm>

#include "platform/process.h"

namespace tovan::platform {

std::expected<LimitedRun, std::string> run_limited(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds time_limit, size_t output_cap,
                                                   LimitedOutput read) {
  using clock = std::chrono::steady_clock;
  SpawnOptions options;
  options.stdout_pipe = read == LimitedOutput::standard;
  options.stderr_pipe = read == LimitedOutput::error;
  auto child = spawn_process(argv, options);
  if (!child) return std::unexpected(child.error());
  const int out_fd = read == LimitedOutput::standard ? child->stdout_fd : child->stderr_fd;

  const auto deadline = clock::now() + time_limit;
  auto left = [&] {
    // Rounded up, so 0.4 ms left waits 1 ms and not 0; never negative.
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()), std::chrono::milliseconds(0));
  };
  LimitedRun run;
  for (;;) {
    auto status = read_some(out_fd, run.out, left());
    // Output of exactly the cap is not cut off; one byte more is.
    if (run.out.size() > output_cap) {
      run.out.resize(output_cap);
      run.cut_off = true;
      break;
    }
    if (!status || *status == ReadStatus::ended) break;
    if (*status == ReadStatus::timed_out) {
      run.cut_off = true;
      break;
    }
  }
  close_pipe(out_fd);
  // A tool that closed its output may still hang on; it gets what is left of its time.
  std::optional<int> code;
  if (!run.cut_off) code = wait_process_for(child->pid, left());
  if (!code) {
    run.cut_off = true;
    kill_process_group(child->pid);
    // The killed child must still be waited for, or it would stay a zombie.
    code = wait_process(child->pid);
  }
  run.exit_code = *code;
  return run;
}

}  // namespace tovan::platform
