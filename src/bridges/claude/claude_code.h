#pragma once
// The Claude Code runner: answers one chat request with the `claude` command
// on this PC, and keeps the usage figures its runs report.
#include <sys/types.h>

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

// Answers the request (model: the name after "claude-cli/") with Claude Code:
// the reply text, or an error text. Blocking; a run may take an hour and more.
std::expected<std::string, std::string> run_claude_code(AppState& state, const std::string& model,
                                                        const nlohmann::json& request);

// Makes the chat route answer "claude-cli/…" models with run_claude_code, and
// the model refresh ask check_claude_cli whether Claude Code is here.
void register_claude_code_backend();

// What a run's standard output says.
struct ClaudeOutput {
  bool any_json = false;  // at least one line parsed as JSON
  std::optional<std::string> result;
  std::string assistant;  // the assistant texts, one after another
  // The reply: the result when not blank, else the assistant text; the whole
  // output when no line was JSON.
  std::string reply;
  std::vector<nlohmann::json> usage_events;  // the rate_limit_event lines, in order
};
ClaudeOutput read_claude_output(std::string_view out);
// The run's outcome by its exit code (a signal counts as a code other than 0).
std::expected<std::string, std::string> claude_outcome(int exit_code, const ClaudeOutput& output,
                                                       std::string_view err);

// The error output without blank lines, permission-rule notes and warnings.
std::string clean_cli_stderr(std::string_view text);
// One usage window: {used, resets_at, status} or null.
nlohmann::json rate_window(const nlohmann::json& windows, const nlohmann::json& info, std::string_view name);
// Everything a pipe gives until it ends, decoded with replacement characters.
// Stops early, keeping what came, once give_up is set. Closes the pipe.
std::string read_pipe_to_end(int fd, const std::atomic<bool>& give_up);

// The usage of the last rate_limit_event of any run (null before the first).
nlohmann::json latest_claude_usage();
void replace_latest_claude_usage(nlohmann::json usage);

// The runs started with an ask id: ask id -> process id.
void insert_claude_code_run(const std::string& ask_id, pid_t pid);
void remove_claude_code_run(const std::string& ask_id);
std::optional<pid_t> claude_code_run(const std::string& ask_id);
// Removes the ask id's run and kills its process with every child of its
// group. False when no run had that ask id.
bool stop_claude_code_run(const std::string& ask_id);

// Removes the ask id from the runs when the run ends, whatever process id the
// entry holds by then; an empty ask id does nothing.
class AskRunGuard {
 public:
  explicit AskRunGuard(std::string ask_id) : ask_id_(std::move(ask_id)) {}
  ~AskRunGuard() { release(); }
  AskRunGuard(const AskRunGuard&) = delete;
  AskRunGuard& operator=(const AskRunGuard&) = delete;
  void release();

 private:
  std::string ask_id_;
};

}  // namespace tovan
