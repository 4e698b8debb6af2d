/*
 * Keeps browser jobs that an agent asks for, the user approves and a browser extension carries
 * out, and saves them as one JSON file beside the settings. Operations take a HeldList, which
 * locks the file's list and loads it on first use; the job rules then change a job in memory, and
 * save trims and writes the list, or refuses and the change is undone. A job starts pending, turns
 * running once approved, and ends completed, blocked or failed. browser_action queues commands,
 * browser_extension_next hands them out, and browser_extension_report takes their results.
 */
#include "agents/browser_jobs.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/state.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/text_utils.h"
#include "platform/files.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- records ----------------------------------------------------------------

JsonStatus read_json(const Json& v, JobScope& out);
JsonStatus read_json(const Json& v, BrowserCommand& out);
OrderedJson write_json(const JobScope& scope);
OrderedJson write_json(const BrowserCommand& command);

namespace {

constexpr JsonField<JobScope> k_scope_fields[] = {
    json_field<&JobScope::sites>("sites"),
    json_field<&JobScope::actions>("actions"),
    json_field<&JobScope::max_seconds>("max_seconds"),
    json_field<&JobScope::max_credits>("max_credits"),
    json_field<&JobScope::max_downloads>("max_downloads"),
};

constexpr JsonField<BrowserCommand> k_command_fields[] = {
    json_field<&BrowserCommand::id>("id"),
    json_field<&BrowserCommand::idempotency_key>("idempotency_key"),
    json_field<&BrowserCommand::action>("action"),
    json_field<&BrowserCommand::args>("args"),
    json_field<&BrowserCommand::credit_cost>("credit_cost"),
    json_field<&BrowserCommand::status>("status"),
    json_field<&BrowserCommand::created_at>("created_at"),
    json_field<&BrowserCommand::started_at>("started_at"),
    json_field<&BrowserCommand::updated_at>("updated_at"),
    json_field<&BrowserCommand::result>("result"),
    json_field<&BrowserCommand::error>("error"),
};

// Used for the file and for the replies alike, so a field added here shows up in both. expires_at
// changes its meaning: it is the end of the approval window while the job is pending, then the end
// of the run time set by approve_job.
constexpr JsonField<BrowserJob> k_job_fields[] = {
    json_field<&BrowserJob::id>("id"),
    json_field<&BrowserJob::goal>("goal"),
    json_field<&BrowserJob::acceptance>("acceptance"),
    json_field<&BrowserJob::requested_by>("requested_by"),
    json_field<&BrowserJob::scope>("scope"),
    json_field<&BrowserJob::status>("status"),
    json_field<&BrowserJob::created_at>("created_at"),
    json_field<&BrowserJob::updated_at>("updated_at"),
    json_field<&BrowserJob::approved_at>("approved_at"),
    json_field<&BrowserJob::expires_at>("expires_at"),
    json_field<&BrowserJob::credits_used>("credits_used"),
    json_field<&BrowserJob::cancel_requested>("cancel_requested"),
    json_field<&BrowserJob::permission_revoked>("permission_revoked"),
    json_field<&BrowserJob::page>("page"),
    json_field<&BrowserJob::evidence>("evidence"),
    json_field<&BrowserJob::error>("error"),
    json_field<&BrowserJob::commands>("commands"),
};


}  // namespace

JsonStatus read_json(const Json& v, JobScope& out) {
  // Filled apart and moved over only after a full read, so a failed read leaves out as it was.
  JobScope scope;
  if (auto r = read_record(v, std::span<const JsonField<JobScope>>(k_scope_fields), scope, RecordForm::object_only);
      !r)
    return r;
  out = std::move(scope);
  return {};
}

JsonStatus read_json(const Json& v, BrowserCommand& out) {
  BrowserCommand command;
  if (auto r = read_record(v, std::span<const JsonField<BrowserCommand>>(k_command_fields), command,
                           RecordForm::object_only);
      !r)
    return r;
  out = std::move(command);
  return {};
}

OrderedJson write_json(const JobScope& scope) {
  return write_record(scope, std::span<const JsonField<JobScope>>(k_scope_fields));
}

OrderedJson write_json(const BrowserCommand& command) {
  return write_record(command, std::span<const JsonField<BrowserCommand>>(k_command_fields));
}

json browser_job_json(const BrowserJob& job) {
  return json(write_record(job, std::span<const JsonField<BrowserJob>>(k_job_fields)));
}

json job_scope_json(const JobScope& scope) { return json(write_json(scope)); }

json browser_command_json(const BrowserCommand& command) { return json(write_json(command)); }

// Of the callers here, only the stale command in poll_job passes true for outcome_uncertain,
// because its action may or may not have taken effect.
json browser_error(std::string_view code, std::string_view message, bool outcome_uncertain) {
  return json{{"code", code}, {"message", message}, {"outcome_uncertain", outcome_uncertain}};
}

std::expected<JobScope, std::string> read_job_scope(const json& value) {
  JobScope scope;
  if (auto r = read_json(value, scope); !r) return std::unexpected(r.error());
  return scope;
}

// One record that does not read fails the whole text, and its index goes into the error, so load
// never works with part of a list.
std::expected<std::vector<BrowserJob>, std::string> read_browser_jobs(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected("The text is not a list of jobs.");
  std::vector<BrowserJob> jobs(parsed->size());
  for (size_t i = 0; i < parsed->size(); ++i) {
    if (auto r = read_record((*parsed)[i], std::span<const JsonField<BrowserJob>>(k_job_fields), jobs[i],
                             RecordForm::object_only);
        !r)
      return std::unexpected(detail::at_index(i, r.error()).error());
  }
  return jobs;
}

namespace {

// One job as it stands inside the file's array: every line two spaces deeper.
// Strings hold no raw line break, so every "\n" of the dump is the layout's.
std::string job_block(const BrowserJob& job) {
  const std::string text =
      pretty_json_text(write_record(job, std::span<const JsonField<BrowserJob>>(k_job_fields)));
  std::string out = "  ";
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

std::string join_blocks(const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "[]";
  size_t size = 4;
  for (const auto& b : blocks) size += b.size() + 2;
  std::string out;
  out.reserve(size);
  out += "[\n";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += ",\n";
    out += blocks[i];
  }
  out += "\n]";
  return out;
}

}  // namespace

std::string write_browser_jobs(const std::vector<BrowserJob>& jobs) {
  std::vector<std::string> blocks;
  blocks.reserve(jobs.size());
  for (const auto& job : jobs) blocks.push_back(job_block(job));
  return join_blocks(blocks);
}

// ---- the store --------------------------------------------------------------

namespace {

std::atomic<uint64_t> g_id_counter{1};
std::atomic<size_t> g_file_budget{k_browser_file_budget};

constexpr std::string_view k_no_job = "No browser job with that id.";
constexpr std::string_view k_too_much = "Browser jobs hold too much data; finish or cancel one first.";

// The in-memory copy of one file. Operations work on jobs, and the file is read only on first use,
// so later changes made to the file from outside this list are not picked up.
struct JobList {
  explicit JobList(fs::path file) : file(std::move(file)) {}
  StoreFile file;  // its lock is the store's one lock
  bool loaded = false;
  std::vector<BrowserJob> jobs;
};

// One list per file, made on first use and kept until the program ends.
JobList& job_list_for(const fs::path& file) {
  // Made with new and never deleted, so exit does not destroy a list that another thread may still
  // be using.
  static auto& table_mutex = *new std::mutex;
  static auto& table = *new std::map<fs::path, std::unique_ptr<JobList>>;
  std::lock_guard lock(table_mutex);
  auto& slot = table[file];
  if (!slot) slot = std::make_unique<JobList>(file);
  return *slot;
}

// Called by HeldList with the lock already taken; the held parameter is there to make a caller
// show that.
void load(JobList& list, const StoreLock& held, AppState& state) {
  list.loaded = true;
  const std::string name = list.file.path().filename().string();
  auto bytes = list.file.read();
  if (!bytes) {
    app_log(state, "err", fmt::format("{} couldn't be read: {}", name, bytes.error().system_text()));
    return;
  }
  if (!*bytes) return;
  auto jobs = read_browser_jobs(**bytes);
  if (jobs) {
    list.jobs = std::move(*jobs);
    return;
  }
  // Kept aside before the first save replaces it.
  auto bad = list.file.path();
  bad += ".bad";
  if (platform::replace_file(bad, **bytes))
    app_log(state, "err", fmt::format("{} could not be read; it was kept as {}.", name, bad.filename().string()));
  else
    app_log(state, "err", fmt::format("{} could not be read and could not be kept aside.", name));
  (void)held;
}

// The list held under its lock for one operation.
class HeldList {
 public:
  // Members are set up in the order they are declared, so list_ must stay ahead of lock_, which
  // locks through it. Loading waits until the lock is held, so two threads cannot both load the
  // list.
  explicit HeldList(AppState& state)
      : state_(state), list_(job_list_for(browser_jobs_path(state.settings_path))), lock_(list_.file.lock()) {
    if (!list_.loaded) load(list_, lock_, state_);
  }

  std::vector<BrowserJob>& jobs() { return list_.jobs; }

  // The pointer is good until save, which rebuilds the vector; use nothing of the job after a save
  // that succeeds.
  BrowserJob* find(std::string_view id) {
    for (auto& job : list_.jobs)
      if (job.id == id) return &job;
    return nullptr;
  }

  // Fits the list in the file's limits and writes it. The oldest finished
  // jobs beyond those kept, or beyond the budget, go; false (nothing dropped,
  // nothing written) when even the unfinished ones alone do not fit.
  bool save() {
    auto& jobs = list_.jobs;
    std::vector<bool> drop(jobs.size(), false);
    size_t finished_seen = 0;
    // New jobs go to the back, so walking from the end counts the newest finished ones first and
    // marks only the older surplus. The i-- > 0 test lets an unsigned index reach 0 without
    // wrapping inside the loop.
    for (size_t i = jobs.size(); i-- > 0;) {
      if (job_finished(jobs[i]) && ++finished_seen > k_browser_finished_kept) drop[i] = true;
    }
    std::vector<std::string> blocks(jobs.size());
    // The count is exact, so the budget can be checked without joining: blocks of 10 and 20 bytes
    // give 2 + 12 + 22 = 36, and an empty list gives 2 for its [].
    size_t total = 2;  // "[\n", the jobs joined by ",\n", then "\n]": 2 + the sum of (block + 2)
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (drop[i]) continue;
      blocks[i] = job_block(jobs[i]);
      total += blocks[i].size() + 2;
    }
    const size_t budget = g_file_budget.load();
    // Oldest first, and only as many as it takes: with a budget of 100 and a total of 130,
    // dropping a finished 40-byte block brings the total to 88 and the loop ends. Unfinished jobs
    // are passed over.
    for (size_t i = 0; i < jobs.size() && total > budget; ++i) {
      if (drop[i] || !job_finished(jobs[i])) continue;
      drop[i] = true;
      total -= blocks[i].size() + 2;
    }
    // Nothing has been moved yet, so a refusal leaves the jobs and their positions intact;
    // save_or_undo and browser_extension_next rely on that to restore them.
    if (total > budget) return false;
    std::vector<BrowserJob> kept;
    std::vector<std::string> kept_blocks;
    kept.reserve(jobs.size());
    kept_blocks.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (drop[i]) continue;
      kept.push_back(std::move(jobs[i]));
      kept_blocks.push_back(std::move(blocks[i]));
    }
    jobs = std::move(kept);
    // A disk error is logged in write and does not make save return false; that answer is kept for
    // a list that does not fit.
    write(join_blocks(kept_blocks));
    return true;
  }

 private:
  void write(const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(list_.file.path().parent_path(), ec);
    if (auto saved = list_.file.save(lock_, bytes); !saved)
      app_log(state_, "err",
              fmt::format("Couldn't save {}: {}", list_.file.path().filename().string(), saved.error().system_text()));
  }

  AppState& state_;
  JobList& list_;
  StoreLock lock_;
};

// The test subtracts instead of adding, because a + b would already have wrapped: with b at 10, a
// may be at most the maximum less 10.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

fs::path browser_jobs_path(const fs::path& settings_path) {
  // A bare settings file name has no parent; the dot makes the result ./browser-jobs.json and
  // gives create_directories a folder name that is not empty.
  const fs::path folder = settings_path.parent_path();
  return (folder.empty() ? fs::path(".") : folder) / "browser-jobs.json";
}

std::string new_job_id(std::string_view prefix) {
  // An id looks like browser-1700000000000-7. The counter separates ids made in the same
  // millisecond; the time separates runs of the program, since the counter starts at 1 again.
  const int64_t now = now_ms();
  const uint64_t n = g_id_counter.fetch_add(1);
  return fmt::format("{}-{}-{}", prefix, now, n);
}

// Writes the given jobs as they are, without the trimming and budget of HeldList::save. A list
// already loaded in memory does not change, and writes its own jobs over these on its next save.
std::expected<void, std::string> save_browser_jobs(const fs::path& settings_path, const std::vector<BrowserJob>& jobs) {
  StoreFile file(browser_jobs_path(settings_path));
  auto held = file.lock();
  std::error_code ec;
  fs::create_directories(file.path().parent_path(), ec);
  if (auto saved = file.save(held, write_browser_jobs(jobs)); !saved)
    return std::unexpected(saved.error().system_text());
  return {};
}

void restart_browser_job_ids_for_tests() { g_id_counter = 1; }

void set_browser_file_budget_for_tests(std::optional<size_t> bytes) {
  g_file_budget = bytes.value_or(k_browser_file_budget);
}

// ---- job rules --------------------------------------------------------------

bool job_finished(const BrowserJob& job) {
  // Jobs with these statuses are left alone by poll_job and cancel_job and are the ones save may
  // drop; other statuses count as unfinished.
  return job.status == "completed" || job.status == "blocked" || job.status == "failed";
}

// The last millisecond still counts: with expires_at 5000, a job is live at 5000 and expired at
// 5001.
bool job_expired(const BrowserJob& job, int64_t now) { return now > job.expires_at; }

json expiry_error(std::string_view status) {
  if (status == "pending") return browser_error("approval_timeout", "It wasn't approved within 30 minutes.", false);
  return browser_error("duration_limit", "The approved time limit expired.", false);
}

namespace {
std::string text_or_empty(const json& obj, std::string_view key) {
  // A value that is not an object, a missing key and a value that is not a string all give the
  // same empty text, which callers treat as not given.
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool command_unfinished(const BrowserCommand& c) { return c.status == "pending" || c.status == "running"; }
}  // namespace

uint64_t reserved_credits(const std::vector<BrowserCommand>& commands) {
  // Open commands hold their cost until they end. Completed ones are left out because
  // report_on_job has added them to credits_used; blocked and failed ones free their share.
  uint64_t sum = 0;
  for (const auto& c : commands)
    if (command_unfinished(c)) sum = saturating_add(sum, c.credit_cost);
  return sum;
}

uint64_t counted_downloads(const std::vector<BrowserCommand>& commands) {
  // Open downloads count as well as completed ones, so queueing many at once cannot pass the
  // limit: one completed, one pending and one failed make 2.
  uint64_t n = 0;
  for (const auto& c : commands)
    if (c.action == "download" && c.status != "failed" && c.status != "blocked") ++n;
  return n;
}

// Moves one job a single step and tells the caller whether it changed, needs approval or has a
// command to run. Lost permission and expiry are checked before approval, so an expired pending
// job is not offered to the user.
PollOutcome poll_job(BrowserJob& job, int64_t now) {
  if (job_finished(job)) return {};
  if (job.cancel_requested || job.permission_revoked) {
    job.status = "blocked";
    job.error = browser_error("cancelled", "Browser job no longer has permission.", false);
    return {PollStep::changed};
  }
  if (job_expired(job, now)) {
    // The error comes first because expiry_error picks its text by the old status.
    job.error = expiry_error(job.status);
    job.status = "failed";
    return {PollStep::changed};
  }
  if (job.status == "pending") return {PollStep::approval};
  if (job.status != "running" || job.commands.empty()) return {};
  // Stale commands are looked for before a new one is handed out. One that has run longer than
  // k_browser_command_stale_ms blocks the whole job, since its action may have taken effect and a
  // repeat could do it twice.
  for (auto& c : job.commands) {
    if (c.status == "running" && now - c.started_at > k_browser_command_stale_ms) {
      c.status = "blocked";
      c.updated_at = now;
      c.error = browser_error("outcome_uncertain",
                              "The extension lost contact while this action was running. Inspect status before "
                              "deciding whether to continue; it was not repeated.",
                              true);
      job.status = "blocked";
      job.error = c.error;
      job.updated_at = now;
      return {PollStep::changed};
    }
  }
  // The first pending command in queue order goes out, and its index tells the caller where it is.
  for (size_t i = 0; i < job.commands.size(); ++i) {
    auto& c = job.commands[i];
    if (c.status != "pending") continue;
    c.status = "running";
    c.started_at = c.updated_at = now;
    job.updated_at = now;
    return {PollStep::command, i};
  }
  return {};
}

bool approve_job(BrowserJob& job, const json& allow, int64_t now) {
  // False means the job is past approval and nothing changed, so a repeated answer cannot restart
  // or lengthen it.
  if (job.status != "pending") return false;
  job.updated_at = now;
  if (job_expired(job, now)) {
    job.error = expiry_error("pending");
    job.status = "failed";
  } else if (allow.is_boolean() && allow.get<bool>()) {
    // Only the JSON value true gets here; null, a number or the string "true" falls through to the
    // refusal.
    job.status = "running";
    job.approved_at = now;
    // browser_start limits max_seconds to 7200, but a job loaded from the file does not pass that
    // check, so both the product and the sum are capped.
    const uint64_t ms = job.scope.max_seconds > uint64_t(std::numeric_limits<int64_t>::max() / 1000)
                            ? uint64_t(std::numeric_limits<int64_t>::max())
                            : job.scope.max_seconds * 1000;
    // At now = 1000000 with max_seconds 600, expires_at becomes 1600000 and replaces the end of
    // the approval window.
    job.expires_at = int64_t(std::min<uint64_t>(ms, uint64_t(std::numeric_limits<int64_t>::max() - now)) + now);
  } else {
    job.status = "blocked";
    job.error = browser_error("approval_denied", "The browser job was not approved.", false);
  }
  return true;
}

std::expected<void, std::string> report_on_job(BrowserJob& job, const json& body, int64_t now) {
  const json empty = json::object();
  const json& fields = body.is_object() ? body : empty;
  // Every refusal comes before anything of the job changes.
  const std::string command_id = text_or_empty(fields, "command_id");
  BrowserCommand* command = nullptr;
  // Stands when a report names a command but gives no status as text.
  std::string status = "failed";
  if (!command_id.empty()) {
    auto it = std::find_if(job.commands.begin(), job.commands.end(),
                           [&](const BrowserCommand& c) { return c.id == command_id; });
    if (it == job.commands.end()) return std::unexpected("No browser action with that id.");
    if (auto s = fields.find("status"); s != fields.end() && s->is_string()) status = s->get<std::string>();
    if (status != "completed" && status != "blocked" && status != "failed")
      return std::unexpected("A browser action report must be completed, blocked or failed.");
    command = &*it;
  }
  // A report without a command_id skips the command part below and brings page and evidence alone.
  if (auto page = fields.find("page"); page != fields.end() && !page->is_null()) job.page = *page;
  if (auto evidence = fields.find("evidence"); evidence != fields.end() && evidence->is_array()) {
    for (const auto& item : *evidence) job.evidence.push_back(item);
    // The oldest entries go: three over the limit drops the first three.
    if (job.evidence.size() > k_browser_evidence_kept)
      job.evidence.erase(job.evidence.begin(),
                         job.evidence.begin() + std::ptrdiff_t(job.evidence.size() - k_browser_evidence_kept));
  }
  if (command) {
    // The cost is charged when the command turns completed, so the same completed report sent
    // twice does not count it twice.
    if (status == "completed" && command->status != "completed")
      job.credits_used = saturating_add(job.credits_used, command->credit_cost);
    command->status = status;
    command->updated_at = now;
    auto result = fields.find("result");
    auto error = fields.find("error");
    command->result = result != fields.end() ? *result : json();
    command->error = error != fields.end() ? *error : json();
    // One blocked or failed command ends the whole job with the same status and error.
    if (status != "completed") {
      job.status = status;
      job.error = command->error;
    }
  }
  job.updated_at = now;
  return {};
}

void cancel_job(BrowserJob& job, bool revoke, int64_t now) {
  if (job_finished(job)) return;
  job.status = "blocked";
  job.cancel_requested = true;
  if (revoke) job.permission_revoked = true;
  job.updated_at = now;
  job.error = revoke ? browser_error("permission_revoked", "Browser permission was revoked.", false)
                     : browser_error("cancelled", "Browser job was cancelled.", false);
  // Pending commands are blocked too, so they stop reserving credits. A running one keeps its
  // status, as it has already been handed out and its report can still come in.
  for (auto& c : job.commands)
    if (c.status == "pending") {
      c.status = "blocked";
      c.error = job.error;
    }
}

// ---- operations -------------------------------------------------------------

namespace {

std::string trimmed(std::string_view text) { return std::string(trim_white_view(text)); }

// A refused save leaves the job as it was.
BrowserReply save_or_undo(HeldList& held, BrowserJob& job, BrowserJob before, std::string reply) {
  // The caller builds reply before this call, because a successful save moves the jobs and can
  // even drop this one. After a refusal the list has not moved, so the job reference can still be
  // written to.
  if (held.save()) return reply;
  job = std::move(before);
  return std::unexpected(std::string(k_too_much));
}

}  // namespace

BrowserReply browser_start(AppState& state, const json& arguments, std::string_view requested_by) {
  const std::string goal = trimmed(text_or_empty(arguments, "goal"));
  if (goal.empty()) return std::unexpected("Give the browser job a clear goal.");
  if (goal.size() > k_browser_goal_limit) return std::unexpected("The browser job goal is too long.");
  const std::string acceptance = trimmed(text_or_empty(arguments, "acceptance"));
  if (acceptance.size() > k_browser_acceptance_limit)
    return std::unexpected("The browser job acceptance is too long.");

  // A missing scope, or one that does not read, leaves the JobScope defaults for the checks below
  // to judge.
  JobScope scope;
  if (arguments.is_object()) {
    if (auto it = arguments.find("scope"); it != arguments.end() && it->is_object()) {
      if (auto read = read_job_scope(*it)) scope = std::move(*read);
    }
  }
  // Sites that do not normalize are dropped, and duplicates are removed before the count, so the
  // limit applies to distinct sites.
  std::vector<std::string> sites;
  for (const auto& site : scope.sites)
    if (auto normal = normalize_site(site)) sites.push_back(std::move(*normal));
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  if (sites.empty())
    return std::unexpected(
        fmt::format("Give at least one exact site (for example {}) for this browser job.", k_browser_example_site));
  if (sites.size() > k_browser_sites_limit) return std::unexpected("A browser job can cover at most 20 sites.");
  scope.sites = std::move(sites);

  // A scope that lists no actions gets all of k_browser_actions.
  if (scope.actions.empty()) scope.actions = k_browser_actions;
  // Stored trimmed and in lower case, the form browser_action compares with: " Download " becomes
  // "download".
  for (auto& action : scope.actions) {
    action = lower_case(trim_white_view(action));
    if (std::find(k_browser_actions.begin(), k_browser_actions.end(), action) == k_browser_actions.end()) {
      std::string names;
      for (const auto& name : k_browser_actions) names += (names.empty() ? "" : ", ") + name;
      return std::unexpected(fmt::format("Allowed browser actions are: {}.", names));
    }
  }
  std::sort(scope.actions.begin(), scope.actions.end());
  scope.actions.erase(std::unique(scope.actions.begin(), scope.actions.end()), scope.actions.end());
  if (scope.max_seconds < 1 || scope.max_seconds > 7200)
    return std::unexpected("max_seconds must be between 1 and 7200.");
  if (scope.max_credits > 10000) return std::unexpected("max_credits is too large.");

  BrowserJob job;
  job.id = new_job_id("browser");
  job.goal = goal;
  job.acceptance = acceptance;
  job.requested_by = std::string(requested_by);
  job.scope = std::move(scope);
  job.status = "pending";
  job.created_at = job.updated_at = now_ms();
  // For now this is the end of the approval window; approve_job later sets the run limit from
  // scope.max_seconds.
  job.expires_at = job.created_at + k_browser_approval_window_ms;
  std::string reply = compact_json(browser_job_json(job));

  {
    HeldList held(state);
    const int64_t now = now_ms();
    // Expired jobs are not counted even if no poll has marked them failed yet, so forgotten
    // requests do not fill the limit.
    const auto waiting = std::count_if(held.jobs().begin(), held.jobs().end(), [&](const BrowserJob& j) {
      return !job_finished(j) && !job_expired(j, now);
    });
    if (size_t(waiting) >= k_browser_unfinished_limit)
      return std::unexpected("Too many browser jobs are waiting or running.");
    held.jobs().push_back(std::move(job));
    if (!held.save()) {
      // The refused save moved nothing, so the new job is still the last one.
      held.jobs().pop_back();
      return std::unexpected(std::string(k_too_much));
    }
  }
  app_log(state, "in", "Browser job waiting for approval: " + squash_and_clip(goal, 120));
  return reply;
}

BrowserReply browser_status(AppState& state, std::string_view job_id) {
  HeldList held(state);
  BrowserJob* job = held.find(job_id);
  if (!job) return std::unexpected(std::string(k_no_job));
  const int64_t now = now_ms();
  // Asking for the status also applies expiry, so the agent sees a job past its limit as failed
  // even if the extension never polls.
  if (job_finished(*job) || !job_expired(*job, now)) return compact_json(browser_job_json(*job));
  BrowserJob before = *job;
  job->error = expiry_error(job->status);
  job->status = "failed";
  job->updated_at = now;
  return save_or_undo(held, *job, std::move(before), compact_json(browser_job_json(*job)));
}

BrowserReply browser_action(AppState& state, std::string_view job_id, const json& request) {
  const std::string key = trimmed(text_or_empty(request, "idempotency_key"));
  if (key.empty() || key.size() > k_browser_key_limit)
    return std::unexpected("Every browser action needs a stable idempotency_key.");
  HeldList held(state);
  BrowserJob* job = held.find(job_id);
  if (!job) return std::unexpected(std::string(k_no_job));
  // A key seen before is answered ahead of the status, expiry and limit checks, so a retry gets
  // its command back even after the job has ended, and does not queue it twice.
  for (const auto& c : job->commands) {
    if (c.idempotency_key == key)
      return compact_json(json{{"command", browser_command_json(c)}, {"duplicate", true}, {"job_id", job->id}});
  }
  if (job->status != "running")
    return std::unexpected(
        fmt::format("That browser job is {}. Check its status before sending an action.", job->status));
  if (job->cancel_requested || job->permission_revoked)
    return std::unexpected("That browser job no longer has permission.");
  const int64_t now = now_ms();
  if (job_expired(*job, now)) {
    BrowserJob before = *job;
    job->status = "failed";
    job->error = expiry_error("running");
    auto saved = save_or_undo(held, *job, std::move(before), {});
    if (!saved) return saved;
    return std::unexpected("The approved time limit expired.");
  }
  const std::string action = lower_case(trim_white_view(text_or_empty(request, "action")));
  const auto& allowed = job->scope.actions;
  if (std::find(allowed.begin(), allowed.end(), action) == allowed.end())
    return std::unexpected(fmt::format("The approved job does not allow {}.", action));
  // The request is an object by now, as anything else gave an empty key above. Positive whole
  // numbers are taken; a missing or other value leaves the cost at 0.
  uint64_t cost = 0;
  if (auto it = request.find("credit_cost"); it != request.end() && it->is_number_unsigned())
    cost = it->get<uint64_t>();
  else if (it != request.end() && it->is_number_integer() && it->get<int64_t>() > 0)
    cost = uint64_t(it->get<int64_t>());
  // With max_credits 100, 30 used and 50 reserved, 20 are left: a cost of 20 passes and 21 is
  // refused. The comparison keeps the subtraction from wrapping when used is already over the
  // limit.
  const uint64_t used = saturating_add(job->credits_used, reserved_credits(job->commands));
  const uint64_t left = used > job->scope.max_credits ? 0 : job->scope.max_credits - used;
  if (cost > left) return std::unexpected("That action would exceed the approved credit limit.");
  // A max_downloads of 0 means no limit on their number.
  if (action == "download" && job->scope.max_downloads != 0 &&
      counted_downloads(job->commands) >= job->scope.max_downloads)
    return std::unexpected("That action would exceed the approved download limit.");
  json args = json::object();
  if (auto it = request.find("args"); it != request.end()) args = *it;
  if (action == "navigate") {
    const std::string url = args.is_object() ? text_or_empty(args, "url") : std::string();
    if (!site_allows_url(job->scope.sites, url))
      return std::unexpected("That navigation leaves the approved site scope.");
  }
  if (compact_json(args).size() > k_browser_args_limit)
    return std::unexpected("That browser action carries too much data.");
  if (job->commands.size() >= k_browser_commands_limit)
    return std::unexpected("That browser job has too many actions.");

  // Copied after the last refusal, so the checks above have nothing to undo.
  BrowserJob before = *job;
  BrowserCommand command;
  command.id = new_job_id("action");
  command.idempotency_key = key;
  command.action = action;
  command.args = std::move(args);
  command.status = "pending";
  command.created_at = command.updated_at = now;
  command.credit_cost = cost;
  job->commands.push_back(std::move(command));
  job->updated_at = now;
  std::string reply =
      compact_json(json{{"command", browser_command_json(job->commands.back())}, {"duplicate", false}, {"job_id", job->id}});
  return save_or_undo(held, *job, std::move(before), std::move(reply));
}

BrowserReply browser_complete(AppState& state, std::string_view job_id, std::string_view summary) {
  HeldList held(state);
  BrowserJob* job = held.find(job_id);
  if (!job) return std::unexpected(std::string(k_no_job));
  // Completion needs a running job, no open command and a page that a report has brought in.
  if (job->status != "running") return std::unexpected(fmt::format("That browser job is {}.", job->status));
  if (std::any_of(job->commands.begin(), job->commands.end(), command_unfinished))
    return std::unexpected("A browser action is still unfinished.");
  if (job->page.is_null()) return std::unexpected("The browser has not returned a page snapshot proving the result.");
  if (summary.size() > k_browser_summary_limit) return std::unexpected("The browser job summary is too long.");
  BrowserJob before = *job;
  job->status = "completed";
  job->updated_at = now_ms();
  job->evidence.push_back(json{{"kind", "summary"}, {"text", std::string(summary)}, {"time", job->updated_at}});
  return save_or_undo(held, *job, std::move(before), compact_json(browser_job_json(*job)));
}

BrowserReply browser_cancel(AppState& state, std::string_view job_id, bool revoke) {
  HeldList held(state);
  BrowserJob* job = held.find(job_id);
  if (!job) return std::unexpected(std::string(k_no_job));
  BrowserJob before = *job;
  cancel_job(*job, revoke, now_ms());
  return save_or_undo(held, *job, std::move(before), compact_json(browser_job_json(*job)));
}

BrowserReply browser_extension_next(AppState& state) {
  HeldList held(state);
  const int64_t now = now_ms();
  // Copies of the changed jobs with their positions, for putting all of them back if the save is
  // refused.
  std::vector<std::pair<size_t, BrowserJob>> before;
  std::optional<json> reply;
  auto& jobs = held.jobs();
  // Starts with the oldest job and stops at the first that has something to hand out; jobs that
  // only expired, lost permission or went stale are changed on the way and saved together.
  for (size_t i = 0; i < jobs.size() && !reply; ++i) {
    if (job_finished(jobs[i])) continue;
    BrowserJob copy = jobs[i];
    const PollOutcome outcome = poll_job(jobs[i], now);
    switch (outcome.step) {
      case PollStep::skip:
        break;
      case PollStep::changed:
        before.emplace_back(i, std::move(copy));
        break;
      case PollStep::approval:
        reply = json{{"job", browser_job_json(jobs[i])}, {"kind", "approval"}};
        break;
      case PollStep::command:
        before.emplace_back(i, std::move(copy));
        reply = json{{"command", browser_command_json(jobs[i].commands[outcome.command])},
                     {"job", browser_job_json(jobs[i])},
                     {"kind", "command"}};
        break;
    }
  }
  if (!reply) reply = json{{"kind", "idle"}};
  // The reply is already built as JSON, so jobs moved or dropped by save do not affect it. If the
  // save is refused, no command goes out and its copy puts it back to pending.
  if (!before.empty() && !held.save()) {
    for (auto& [i, job] : before) jobs[i] = std::move(job);
    return std::unexpected(std::string(k_too_much));
  }
  return compact_json(*reply);
}

std::string browser_waiting(AppState& state) {
  HeldList held(state);
  const int64_t now = now_ms();
  json waiting = json::array();
  for (const auto& job : held.jobs()) {
    if (job.status != "pending" || job.cancel_requested || job.permission_revoked || job_expired(job, now)) continue;
    waiting.push_back(json{{"expires_at", job.expires_at},
                           {"goal", job.goal},
                           {"id", job.id},
                           {"requested_by", job.requested_by},
                           {"scope", job_scope_json(job.scope)}});
  }
  return compact_json(json{{"waiting", std::move(waiting)}});
}

BrowserReply browser_extension_approve(AppState& state, std::string_view job_id, const json& allow) {
  HeldList held(state);
  BrowserJob* job = held.find(job_id);
  if (!job) return std::unexpected(std::string(k_no_job));
  BrowserJob before = *job;
  // When the job is not pending, its current state is the reply and nothing is saved.
  if (!approve_job(*job, allow, now_ms())) return compact_json(browser_job_json(*job));
  return save_or_undo(held, *job, std::move(before), compact_json(browser_job_json(*job)));
}

BrowserReply browser_extension_report(AppState& state, const json& body) {
  HeldList held(state);
  BrowserJob* job = held.find(text_or_empty(body, "job_id"));
  if (!job) return std::unexpected(std::string(k_no_job));
  BrowserJob before = *job;
  // report_on_job refuses before it changes the job, so this path has nothing to restore.
  if (auto reported = report_on_job(*job, body, now_ms()); !reported) return std::unexpected(reported.error());
  return save_or_undo(held, *job, std::move(before), compact_json(browser_job_json(*job)));
}

}  // namespace tovan
