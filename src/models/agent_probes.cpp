/*
 * Keeps the latest probe answers in one shared value, so readers take a copy at once while the
 * slow checks run on the blocking pool. A finished probe replaces that value and announces a
 * change only when the visible answers differ. The keep-running query has to be registered before
 * a probe starts, or that probe counts the task as absent.
 */
#include "models/agent_probes.h"

#include <atomic>
#include <mutex>

#include "core/async.h"
#include "models/model_sources.h"

namespace tovan {

namespace {

std::mutex g_probes_mutex;
AgentProbes g_last;
std::function<bool()> g_keep_running_query;
std::atomic<bool> g_after_refreshes{false};

// Not yet probed reads as absent, so only a different answer is news.
bool same_view(const AgentProbes& a, const AgentProbes& b) {
  return a.claude_cli.value_or(false) == b.claude_cli.value_or(false) &&
         a.codex_cli.value_or(false) == b.codex_cli.value_or(false) &&
         a.keep_running_task.value_or(false) == b.keep_running_task.value_or(false);
}

AgentProbes probe_now() {
  const auto sources = model_sources();
  std::function<bool()> keep_running;
  {
    std::lock_guard lock(g_probes_mutex);
    // Copied out so that the blocking query runs without the lock; readers of the last answer
    // would otherwise wait for it.
    keep_running = g_keep_running_query;
  }
  AgentProbes found;
  found.claude_cli = sources.check_claude_cli();
  found.codex_cli = sources.codex_cli_installed();
  // An empty query gives false without being called, so a finished probe leaves none of its three
  // fields empty.
  found.keep_running_task = keep_running && keep_running();
  return found;
}

Task<void> probe_in_background(std::shared_ptr<AppState> state) {
  auto job = [] { return probe_now(); };
  AgentProbes found;
  try {
    found = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    co_return;  // no new answer: the last one stands
  }
  bool changed = false;
  {
    // Comparing and replacing share one lock, so each of two overlapping probes compares with the
    // answer it replaces. The event goes out after the lock is released.
    std::lock_guard lock(g_probes_mutex);
    changed = !same_view(g_last, found);
    g_last = found;
  }
  if (changed) emit_state_changed(*state);
}

}  // namespace

AgentProbes last_agent_probes() {
  std::lock_guard lock(g_probes_mutex);
  return g_last;
}

void start_agent_probes(std::shared_ptr<AppState> state) { spawn_task(probe_in_background(std::move(state))); }

void probe_agents_after_refreshes() { g_after_refreshes = true; }

void after_model_refresh(std::shared_ptr<AppState> state) {
  if (g_after_refreshes) start_agent_probes(std::move(state));
}

void set_keep_running_query(std::function<bool()> query) {
  std::lock_guard lock(g_probes_mutex);
  g_keep_running_query = std::move(query);
}

// Only the two command-line entries depend on probes; the Codex desktop entry follows the sign-in,
// and Ollama its setting.
std::vector<std::string> agents_on_pc(const Settings& settings, const AgentProbes& probes, bool codex_signed_in,
                                      bool drives_windows) {
  std::vector<std::string> out;
  if (settings.use_claude_desktop && drives_windows) out.emplace_back("claude-desktop");
  if (codex_signed_in) out.emplace_back("codex-desktop");
  if (probes.claude_cli.value_or(false)) out.emplace_back("claude-cli");
  if (probes.codex_cli.value_or(false)) out.emplace_back("codex-cli");
  if (settings.use_ollama) out.emplace_back("ollama");
  return out;
}

#ifdef TOVAN_TEST_HOOKS
void reset_agent_probes_for_tests() {
  std::lock_guard lock(g_probes_mutex);
  g_last = {};
  g_keep_running_query = nullptr;
  g_after_refreshes = false;
}
#endif

}  // namespace tovan
