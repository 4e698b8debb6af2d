#pragma once
// Browser jobs: web work that an agent or the phone asks the browser extension
// to do within limits the user approves. The records and their JSON forms, the
// store browser-jobs.json, creation with its scope rules, and every transition
// of a job and its commands. The operations are synchronous: each holds the
// store's one lock from its lookup through its save (file write included), so
// callers run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan {

struct AppState;

// ---- records ----------------------------------------------------------------

// The action names, in their order of the default list and the refusal text.
inline const std::vector<std::string> k_browser_actions = {"read",     "click",    "type",       "upload",
                                                           "download", "navigate", "screenshot", "wait"};

struct JobScope {
  std::vector<std::string> sites;
  std::vector<std::string> actions = k_browser_actions;
  uint64_t max_seconds = 600;
  uint64_t max_credits = 0;
  uint64_t max_downloads = 0;
};

struct BrowserCommand {
  std::string id;
  std::string idempotency_key;
  std::string action;
  nlohmann::json args = nlohmann::json::object();
  uint64_t credit_cost = 0;
  std::string status = "pending";
  int64_t created_at = 0;
  int64_t started_at = 0;
  int64_t updated_at = 0;
  nlohmann::json result;
  nlohmann::json error;
};

struct BrowserJob {
  std::string id;
  std::string goal;
  std::string acceptance;
  std::string requested_by;
  JobScope scope;
  std::string status = "pending";
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t approved_at = 0;
  int64_t expires_at = 0;
  uint64_t credits_used = 0;
  bool cancel_requested = false;
  bool permission_revoked = false;
  nlohmann::json page;
  std::vector<nlohmann::json> evidence;
  nlohmann::json error;
  std::vector<BrowserCommand> commands;
};

// Generic JSON (keys in ascending byte order), the form replies use.
nlohmann::json browser_job_json(const BrowserJob& job);
nlohmann::json job_scope_json(const JobScope& scope);
nlohmann::json browser_command_json(const BrowserCommand& command);
nlohmann::json browser_error(std::string_view code, std::string_view message, bool outcome_uncertain);

// The text of browser-jobs.json: strict, and one fault anywhere fails it whole.
std::expected<std::vector<BrowserJob>, std::string> read_browser_jobs(std::string_view text);
// The file's layout: 2-space pretty, fields in declared order, generic objects
// sorted, no final line break.
std::string write_browser_jobs(const std::vector<BrowserJob>& jobs);
// A scope read by the file's rules (used for a request's scope).
std::expected<JobScope, std::string> read_job_scope(const nlohmann::json& value);

// ---- the store --------------------------------------------------------------

// Beside settings.json.
std::filesystem::path browser_jobs_path(const std::filesystem::path& settings_path);
// prefix-<now ms>-<process-wide counter>; the counter starts at 1 each run.
std::string new_job_id(std::string_view prefix);

// Writes the list through browser-jobs.json.tmp under the store's lock (the
// operations save through the hold they already have); the error is the
// system's text.
std::expected<void, std::string> save_browser_jobs(const std::filesystem::path& settings_path,
                                                   const std::vector<BrowserJob>& jobs);

// Limits on what comes in and on what the file keeps.
inline constexpr size_t k_browser_goal_limit = 2000;
inline constexpr size_t k_browser_acceptance_limit = 2000;
inline constexpr size_t k_browser_unfinished_limit = 50;
inline constexpr size_t k_browser_args_limit = 1 << 20;
inline constexpr size_t k_browser_commands_limit = 500;
inline constexpr size_t k_browser_summary_limit = 10000;
inline constexpr size_t k_browser_key_limit = 160;
inline constexpr size_t k_browser_sites_limit = 20;
inline constexpr size_t k_browser_finished_kept = 1000;
inline constexpr size_t k_browser_file_budget = 64u << 20;
inline constexpr int64_t k_browser_approval_window_ms = 1'800'000;
inline constexpr int64_t k_browser_command_stale_ms = 45'000;
inline constexpr size_t k_browser_evidence_kept = 80;

// The example site of the missing-sites message; the tool catalogue reuses it.
inline constexpr std::string_view k_browser_example_site = "example.com";

// Tests: the id counter back to 1, and a smaller file budget (nullopt: the real one).
void restart_browser_job_ids_for_tests();
void set_browser_file_budget_for_tests(std::optional<size_t> bytes);

// ---- sites ------------------------------------------------------------------

std::optional<std::string> normalize_site(std::string_view text);
bool site_allows_url(const std::vector<std::string>& sites, std::string_view address);

// The scheme and host of an address by the WHATWG URL rules (scheme lower-case,
// host serialised, empty when the URL has none); nothing when it fails to parse
// or holds what this reader cannot decide.
struct UrlHost {
  std::string scheme;
  std::string host;
};
std::optional<UrlHost> parse_url_host(std::string_view address);

// ---- lifecycle --------------------------------------------------------------

// Each operation answers compact JSON text (keys sorted) or one sentence.
using BrowserReply = std::expected<std::string, std::string>;

// requested_by: "Tovan agent" or "Tovan Mobile".
BrowserReply browser_start(AppState& state, const nlohmann::json& arguments, std::string_view requested_by);
BrowserReply browser_status(AppState& state, std::string_view job_id);
BrowserReply browser_action(AppState& state, std::string_view job_id, const nlohmann::json& request);
BrowserReply browser_complete(AppState& state, std::string_view job_id, std::string_view summary);
BrowserReply browser_cancel(AppState& state, std::string_view job_id, bool revoke);

// The extension's side: the poll, the approval answer and the report. The
// poll's reply is {"kind": "approval"|"command"|"idle", ...}; the upload's
// file keys are the route's to add.
BrowserReply browser_extension_next(AppState& state);
BrowserReply browser_extension_approve(AppState& state, std::string_view job_id, const nlohmann::json& allow);
BrowserReply browser_extension_report(AppState& state, const nlohmann::json& body);

// The jobs waiting for approval, in list order: {"waiting": [{expires_at,
// goal, id, requested_by, scope}, ...]}. Reads only: an expired one is left
// out, not changed.
std::string browser_waiting(AppState& state);

bool job_finished(const BrowserJob& job);
bool job_expired(const BrowserJob& job, int64_t now);
nlohmann::json expiry_error(std::string_view status);
uint64_t reserved_credits(const std::vector<BrowserCommand>& commands);
uint64_t counted_downloads(const std::vector<BrowserCommand>& commands);

// Transitions on one job at a given time, as the operations make them.
enum class PollStep { skip, changed, approval, command };
struct PollOutcome {
  PollStep step = PollStep::skip;
  size_t command = 0;  // the command handed out, for PollStep::command
};
// One job's turn in the extension's poll.
PollOutcome poll_job(BrowserJob& job, int64_t now);
// The approval answer of a job found pending; false when it was not pending.
bool approve_job(BrowserJob& job, const nlohmann::json& allow, int64_t now);
// A report's page, evidence and command outcome; a refusal leaves the page
// and evidence applied, as the report does.
std::expected<void, std::string> report_on_job(BrowserJob& job, const nlohmann::json& body, int64_t now);
// Cancel or revoke an unfinished job; a finished one stays as it is.
void cancel_job(BrowserJob& job, bool revoke, int64_t now);

}  // namespace tovan
