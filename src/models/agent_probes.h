#pragma once
// The agent programs found on this PC. Finding them starts child programs
// (`claude --version`, `codex --version`, the scheduler's query), so they are
// probed on the blocking pool (at start, after each model refresh, after the
// keep-running switch) and readers take the last answer without waiting.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"

namespace tovan {

struct AgentProbes {
  // Each stays empty until its first probe has answered.
  std::optional<bool> claude_cli;
  std::optional<bool> codex_cli;
  std::optional<bool> keep_running_task;  // the scheduler's task is in place
  bool operator==(const AgentProbes&) const = default;
};

AgentProbes last_agent_probes();
// Probes again in the background; an answer that changes what the window
// shows sends "state-changed".
void start_agent_probes(std::shared_ptr<AppState> state);
// The running program probes again after each model refresh (start-up turns
// this on; a refresh a test runs probes nothing).
void probe_agents_after_refreshes();
void after_model_refresh(std::shared_ptr<AppState> state);
// Registered at start-up: whether the scheduler's keep-running task exists
// (blocking). Without one the task counts as absent.
void set_keep_running_query(std::function<bool()> query);

// The agent backends usable here, in their fixed order: "claude-desktop",
// "codex-desktop", "claude-cli", "codex-cli", "ollama". Claude Desktop only
// where its window can be driven (platform::Desktop::drives_windows).
std::vector<std::string> agents_on_pc(const Settings& settings, const AgentProbes& probes, bool codex_signed_in,
                                      bool drives_windows);

#ifdef TOVAN_TEST_HOOKS
void reset_agent_probes_for_tests();
#endif

}  // namespace tovan
