#pragma once
// The two Codex stores of the data folder (which Codex session continues which
// phone chat; how each session's last run ended) and the table of running
// Codex processes.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan::codex {

// The data folder, else this user's private scratch folder.
std::expected<std::filesystem::path, std::string> codex_store_dir();

// "<size>:<modified ns>", or nothing when the file can't be looked at (links
// are not followed) or was modified before 1970.
std::optional<std::string> rollout_stamp(const std::filesystem::path& path);

// codex-sessions.json: chat key -> Codex session id.
std::optional<std::string> codex_session_of(const std::string& chat_key);
// Records the mapping; the system's error text when it could not be saved
// (the map is then as before).
std::optional<std::string> save_codex_sessions(const std::string& chat_key, const std::string& session_id);

// codex-run-state.json: session id -> {"error", "stamp"}. Records the outcome
// (empty error: success) with the rollout's stamp; nothing happens for a
// session without a rollout or stamp.
std::optional<std::string> save_codex_run_state(const std::string& session_id, const std::string& error);
// The session's recorded entry as stored.
std::optional<nlohmann::json> codex_run_state_of(const std::string& session_id);

// ---- the running Codex processes: run key (chat key or session id) -> process ----

// One run's process. `finished` is set, under the table's lock, before the
// run reaps its child: a stop never signals a reaped process.
struct CodexRunSlot {
  pid_t pid = -1;
  bool finished = false;
};

inline constexpr const char* k_already_working = "Codex is already working in that chat.";
// Starts the process (start gives its id) under the table's lock, unless the
// key already holds a run; start's error, or k_already_working.
std::expected<std::shared_ptr<CodexRunSlot>, std::string> begin_codex_run(
    const std::string& key, const std::function<std::expected<pid_t, std::string>()>& start);
// Adds another key for the run (its session id).
void add_codex_run_key(const std::string& key, const std::shared_ptr<CodexRunSlot>& slot);
void finish_codex_run(const std::shared_ptr<CodexRunSlot>& slot);
// Removes the keys that still point to this run.
void remove_codex_run_keys(const std::vector<std::string>& keys, const std::shared_ptr<CodexRunSlot>& slot);
bool codex_run_active(const std::string& key);
// Kills the key's process group while it is not finished; true when signalled.
bool stop_codex_run(const std::string& key);

}  // namespace tovan::codex
