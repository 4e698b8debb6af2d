#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/browser_jobs.h"
#include "core/state.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t T = 1'700'000'000'000;
constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

BrowserJob pending_job(std::string id = "job") {
  BrowserJob job;
  job.id = std::move(id);
  job.goal = "Find the invoice";
  job.requested_by = "Tovan agent";
  job.scope.sites = {"example.com"};
  job.created_at = job.updated_at = T;
  job.expires_at = T + 1'800'000;
  return job;
}

BrowserJob running_job(std::string id = "job") {
  BrowserJob job = pending_job(std::move(id));
  job.status = "running";
  job.approved_at = T;
  job.expires_at = T + 600'000;
  job.scope.max_credits = 10;
  return job;
}

BrowserJob finished_job(std::string id, std::string status = "completed") {
  BrowserJob job = running_job(std::move(id));
  job.status = std::move(status);
  return job;
}

BrowserCommand command(std::string id, std::string status, std::string action = "read", uint64_t cost = 0,
                       int64_t started_at = 0) {
  BrowserCommand c;
  c.id = id;
  c.idempotency_key = "key-" + id;
  c.action = std::move(action);
  c.status = std::move(status);
  c.credit_cost = cost;
  c.created_at = c.updated_at = T;
  c.started_at = started_at;
  if (started_at) c.updated_at = started_at;
  return c;
}

class BrowserJobsTest : public ::testing::Test {
 protected:
  BrowserJobsTest() {
    state_ = std::make_shared<AppState>();
    state_->settings_path = dir_.path() / "data" / "settings.json";
  }
  ~BrowserJobsTest() override { set_browser_file_budget_for_tests(std::nullopt); }

  fs::path file() const { return browser_jobs_path(state_->settings_path); }
  void seed(const std::vector<BrowserJob>& jobs) {
    fs::create_directories(file().parent_path());
    test::write_file(file(), write_browser_jobs(jobs));
  }
  std::vector<BrowserJob> stored() {
    auto jobs = read_browser_jobs(test::read_file(file()));
    EXPECT_TRUE(jobs.has_value()) << jobs.error();
    return jobs ? *jobs : std::vector<BrowserJob>{};
  }
  std::optional<BrowserJob> stored_job(std::string_view id) {
    for (auto& job : stored())
      if (job.id == id) return job;
    return std::nullopt;
  }
  size_t err_lines() {
    size_t n = 0;
    for (const auto& entry : log_ring_copy(*state_)) n += entry.kind == "err";
    return n;
  }
  json start_args(std::string goal = "Find the invoice") {
    return json{{"goal", goal}, {"scope", {{"sites", {"example.com"}}, {"max_credits", 10}}}};
  }

  test::FrozenClock clock_{T};
  test::TempDir dir_;
  std::shared_ptr<AppState> state_;
};

// ---- records ----------------------------------------------------------------

TEST(BrowserJobRecords, ReaderTakesOrRefusesWholeFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const std::vector<BrowserJob>&)> check;  // empty: the file must not read
  };
  const Case cases[] = {
      {"only an id", R"([{"id":"a"}])",
       [](const auto& jobs) {
         ASSERT_EQ(jobs.size(), 1u);
         const auto& j = jobs[0];
         EXPECT_EQ(j.id, "a");
         EXPECT_EQ(j.status, "pending");
         EXPECT_EQ(j.goal, "");
         EXPECT_TRUE(j.scope.sites.empty());
         EXPECT_EQ(j.scope.actions, k_browser_actions);
         EXPECT_EQ(j.scope.max_seconds, 600u);
         EXPECT_EQ(j.scope.max_credits, 0u);
         EXPECT_EQ(j.scope.max_downloads, 0u);
         EXPECT_EQ(j.created_at, 0);
         EXPECT_TRUE(j.page.is_null());
         EXPECT_TRUE(j.error.is_null());
         EXPECT_TRUE(j.commands.empty());
       }},
      {"scope with only sites", R"([{"id":"a","scope":{"sites":["example.com"]}}])",
       [](const auto& jobs) {
         EXPECT_EQ(jobs[0].scope.sites, std::vector<std::string>{"example.com"});
         EXPECT_EQ(jobs[0].scope.actions, k_browser_actions);
         EXPECT_EQ(jobs[0].scope.max_seconds, 600u);
       }},
      {"command without args", R"([{"id":"a","commands":[{"id":"c"}]}])",
       [](const auto& jobs) {
         ASSERT_EQ(jobs[0].commands.size(), 1u);
         EXPECT_EQ(jobs[0].commands[0].args, json::object());
         EXPECT_EQ(jobs[0].commands[0].status, "pending");
         EXPECT_TRUE(jobs[0].commands[0].result.is_null());
       }},
      {"unknown key skipped", R"([{"id":"a","colour":{"x":[1,2]}}])",
       [](const auto& jobs) { EXPECT_EQ(jobs[0].id, "a"); }},
      {"count above 2^63", R"([{"credits_used":18446744073709551615}])",
       [](const auto& jobs) { EXPECT_EQ(jobs[0].credits_used, kMaxCount); }},
      {"any JSON kept", R"([{"page":{"b":1,"a":[true,null]},"evidence":[1,"x"],"error":"gone"}])",
       [](const auto& jobs) {
         EXPECT_EQ(jobs[0].page, json::parse(R"({"a":[true,null],"b":1})"));
         EXPECT_EQ(jobs[0].evidence.size(), 2u);
         EXPECT_EQ(jobs[0].error, "gone");
       }},
      {"empty list with white space", " [ ] \n", [](const auto& jobs) { EXPECT_TRUE(jobs.empty()); }},
      {"negative count", R"([{"credits_used":-1}])", {}},
      {"fractional time", R"([{"created_at":1.5}])", {}},
      {"exponent time", R"([{"created_at":1e3}])", {}},
      {"null text", R"([{"goal":null}])", {}},
      {"key twice", R"([{"status":"pending","status":"running"}])", {}},
      {"key twice deep inside page", R"([{"page":{"a":{"x":1,"x":2}}}])", {}},
      {"time above 2^63", R"([{"created_at":9223372036854775808}])", {}},
      {"count above 2^64", R"([{"credits_used":18446744073709551616}])", {}},
      {"byte-order mark", "\xEF\xBB\xBF[]", {}},
      {"text after the array", "[] x", {}},
      {"an object", "{}", {}},
      {"scope not an object", R"([{"scope":[]}])", {}},
      {"command not an object", R"([{"commands":[1]}])", {}},
      {"evidence not a list", R"([{"evidence":{}}])", {}},
      {"one bad job of two", R"([{"id":"a"},{"id":5}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jobs = read_browser_jobs(c.text);
    if (!c.check) {
      EXPECT_FALSE(jobs.has_value());
      continue;
    }
    ASSERT_TRUE(jobs.has_value()) << jobs.error();
    c.check(*jobs);
  }
}

TEST(BrowserJobRecords, RepliesListKeysInByteOrder) {
  BrowserJob job = running_job();
  job.commands.push_back(command("c1", "pending"));
  const json j = browser_job_json(job);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"acceptance", "approved_at", "cancel_requested", "commands", "created_at",
                                            "credits_used", "error", "evidence", "expires_at", "goal", "id", "page",
                                            "permission_revoked", "requested_by", "scope", "status", "updated_at"}));
  EXPECT_EQ(j["scope"].begin().key(), "actions");
  EXPECT_EQ(j["commands"][0].begin().key(), "action");
}

BrowserJob golden_job() {
  BrowserJob job;
  job.id = "browser-1700000000000-1";
  job.goal = "Line one\nsaid \"hi\" \x1f / \xC3\xBC\xE2\x82\xAC back\\slash\ttab";
  job.acceptance = "";
  job.requested_by = "Tovan Mobile";
  job.scope.sites = {"*.example.com", "example.org"};
  job.scope.actions = {"navigate", "read"};
  job.scope.max_seconds = 600;
  job.scope.max_credits = 10000;
  job.scope.max_downloads = kMaxCount;
  job.status = "running";
  job.created_at = T;
  job.updated_at = T + 5;
  job.approved_at = T + 1;
  job.expires_at = -1;
  job.credits_used = 3;
  job.page = json::parse(R"({"url":"https://example.org/a","title":"A","tabs":[],"meta":{}})");
  job.evidence = {json::parse(R"({"z":1,"a":null})"), json("text")};
  job.error = nullptr;
  BrowserCommand c;
  c.id = "action-1700000000001-2";
  c.idempotency_key = "k1";
  c.action = "navigate";
  c.args = json::parse(R"({"url":"https://example.org/\u00e9","deep":{"b":[1,{"y":false}],"a":{}}})");
  c.credit_cost = 2;
  c.status = "completed";
  c.created_at = T + 1;
  c.started_at = T + 2;
  c.updated_at = T + 3;
  c.result = json::parse(R"({"ok":true})");
  c.error = nullptr;
  job.commands = {c};
  return job;
}

TEST(BrowserJobRecords, WriterMatchesGoldenFileAndRoundTrips) {
  const fs::path golden = fs::path(TOVAN_SOURCE_DIR) / "tests" / "agents" / "golden" / "browser-jobs.json";
  BrowserJob empty;
  empty.id = "browser-1700000000010-3";
  empty.scope.actions = {};
  const std::vector<BrowserJob> jobs = {golden_job(), empty};
  const std::string written = write_browser_jobs(jobs);
  EXPECT_EQ(written, test::read_file(golden));
  auto read = read_browser_jobs(written);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(write_browser_jobs(*read), written);
  EXPECT_EQ(write_browser_jobs({}), "[]");
}

// ---- the store --------------------------------------------------------------

TEST_F(BrowserJobsTest, NoFileThenFirstJobWritesPrivateFile) {
  EXPECT_EQ(browser_status(*state_, "nothing").error(), "No browser job with that id.");
  EXPECT_FALSE(fs::exists(file()));
  auto reply = browser_start(*state_, start_args(), "Tovan agent");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const json job = json::parse(*reply);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].id, job["id"]);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_file(file()).back(), ']');
}

TEST_F(BrowserJobsTest, UnreadableFilesAreKeptAsideThenReplaced) {
  for (const std::string text : {"{}", "not json at all"}) {
    SCOPED_TRACE(text);
    test::TempDir dir;
    auto state = std::make_shared<AppState>();
    state->settings_path = dir.path() / "settings.json";
    const fs::path path = browser_jobs_path(state->settings_path);
    test::write_file(path, text);
    EXPECT_FALSE(browser_status(*state, "x").has_value());
    EXPECT_EQ(test::read_file(fs::path(path.string() + ".bad")), text);
    const auto log = log_ring_copy(*state);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, "err");
    EXPECT_EQ(test::read_file(path), text);  // not replaced until a change
    ASSERT_TRUE(browser_start(*state, start_args(), "Tovan agent").has_value());
    auto jobs = read_browser_jobs(test::read_file(path));
    ASSERT_TRUE(jobs.has_value());
    EXPECT_EQ(jobs->size(), 1u);
  }
}

TEST_F(BrowserJobsTest, FailedSaveKeepsAnswersAndOldFile) {
  seed({running_job("old")});
  const std::string before = test::read_file(file());
  fs::create_directories(file().string() + ".tmp");
  auto reply = browser_start(*state_, start_args(), "Tovan agent");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const std::string id = json::parse(*reply)["id"];
  EXPECT_EQ(test::read_file(file()), before);
  EXPECT_GE(err_lines(), 1u);
  auto status = browser_status(*state_, id);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(json::parse(*status)["status"], "pending");
  EXPECT_TRUE(browser_status(*state_, "old").has_value());
}

TEST_F(BrowserJobsTest, IdsCountFromOneAndStayDistinctAcrossThreads) {
  restart_browser_job_ids_for_tests();
  auto first = browser_start(*state_, start_args(), "Tovan agent");
  auto second = browser_start(*state_, start_args(), "Tovan agent");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(json::parse(*first)["id"], "browser-" + std::to_string(T) + "-1");
  EXPECT_EQ(json::parse(*second)["id"], "browser-" + std::to_string(T) + "-2");

  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> ids(6);
  for (size_t t = 0; t < ids.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 7; ++i) {
        auto reply = browser_start(*state_, start_args(), "Tovan agent");
        if (reply) ids[t].push_back(json::parse(*reply)["id"]);
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), 42u);
  EXPECT_EQ(stored().size(), 44u);
}

// ---- creation ---------------------------------------------------------------

TEST_F(BrowserJobsTest, StartChecksInOrder) {
  const std::string missing_sites = "Give at least one exact site (for example example.com) for this browser job.";
  const std::string actions_list =
      "Allowed browser actions are: read, click, type, upload, download, navigate, screenshot, wait.";
  auto with_scope = [](json scope) { return json{{"goal", "g"}, {"scope", std::move(scope)}}; };
  auto with = [](json args, const char* key, json value) {
    args[key] = std::move(value);
    return args;
  };
  json sites21 = json::array(), sites20 = json::array(), same25 = json::array();
  for (int i = 0; i < 21; ++i) sites21.push_back("s" + std::to_string(i) + ".example.com");
  for (int i = 0; i < 20; ++i) sites20.push_back("s" + std::to_string(i) + ".example.com");
  for (int i = 0; i < 25; ++i) same25.push_back(i % 2 ? "https://Example.com/x" + std::to_string(i) : "EXAMPLE.com/");
  std::string three_byte;
  for (int i = 0; i < 700; ++i) three_byte += "\xE2\x82\xAC";
  struct Case {
    const char* name;
    json args;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"not an object", json::array(), "Give the browser job a clear goal."},
      {"goal of spaces", json{{"goal", " \t\u3000 "}}, "Give the browser job a clear goal."},
      {"goal not text", json{{"goal", 5}}, "Give the browser job a clear goal."},
      {"goal of 2,001 bytes", with(with_scope({{"sites", {"example.com"}}}), "goal", std::string(2001, 'g')),
       "The browser job goal is too long."},
      {"goal of 700 three-byte characters", json{{"goal", three_byte}}, "The browser job goal is too long."},
      {"acceptance of 2,001 bytes", json{{"goal", "g"}, {"acceptance", std::string(2001, 'a')}},
       "The browser job acceptance is too long."},
      {"no scope", json{{"goal", "g"}}, missing_sites},
      {"max_seconds as text falls back whole", with_scope({{"sites", {"example.com"}}, {"max_seconds", "600"}}),
       missing_sites},
      {"max_seconds negative", with_scope({{"sites", {"example.com"}}, {"max_seconds", -1}}), missing_sites},
      {"max_seconds fraction", with_scope({{"sites", {"example.com"}}, {"max_seconds", 600.5}}), missing_sites},
      {"only bad sites", with_scope({{"sites", {"nodot", "a b.com"}}}), missing_sites},
      {"21 sites", with_scope({{"sites", sites21}}), "A browser job can cover at most 20 sites."},
      {"scroll", with_scope({{"sites", {"example.com"}}, {"actions", {"read", "scroll"}}}), actions_list},
      {"max_seconds 0", with_scope({{"sites", {"example.com"}}, {"max_seconds", 0}}),
       "max_seconds must be between 1 and 7200."},
      {"max_seconds 7201", with_scope({{"sites", {"example.com"}}, {"max_seconds", 7201}}),
       "max_seconds must be between 1 and 7200."},
      {"max_credits 10001", with_scope({{"sites", {"example.com"}}, {"max_credits", 10001}}),
       "max_credits is too large."},
      {"goal of 2,000 bytes", with(with_scope({{"sites", {"example.com"}}}), "goal", std::string(2000, 'g')),
       std::nullopt},
      {"acceptance of 2,000 bytes",
       with(with_scope({{"sites", {"example.com"}}}), "acceptance", std::string(2000, 'a')), std::nullopt},
      {"20 sites", with_scope({{"sites", sites20}}), std::nullopt},
      {"25 entries of one host", with_scope({{"sites", same25}}), std::nullopt},
      {"bounds that pass",
       with_scope({{"sites", {"example.com"}}, {"max_seconds", 7200}, {"max_credits", 10000},
                   {"max_downloads", kMaxCount}}),
       std::nullopt},
      {"max_seconds 1", with_scope({{"sites", {"example.com"}}, {"max_seconds", 1}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = browser_start(*state_, c.args, "Tovan agent");
    if (c.refusal) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), *c.refusal);
    } else {
      EXPECT_TRUE(reply.has_value()) << reply.error();
    }
  }
  // Refusals store nothing.
  EXPECT_EQ(stored().size(), 6u);
}

TEST_F(BrowserJobsTest, StartNormalisesScopeAndLogs) {
  json args = {{"goal", "  Find   the\ninvoice  "},
               {"acceptance", "  a PDF  "},
               {"extra", true},
               {"scope",
                {{"sites", {"b.example.com", "https://A.example.com/x", "bad", "b.example.com/"}},
                 {"actions", {" Navigate ", "READ", "read"}},
                 {"unknown", 1}}}};
  auto reply = browser_start(*state_, args, "Tovan Mobile");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const json job = json::parse(*reply);
  EXPECT_EQ(job["goal"], "Find   the\ninvoice");
  EXPECT_EQ(job["acceptance"], "a PDF");
  EXPECT_EQ(job["requested_by"], "Tovan Mobile");
  EXPECT_EQ(job["status"], "pending");
  EXPECT_EQ(job["scope"]["sites"], json({"a.example.com", "b.example.com"}));
  EXPECT_EQ(job["scope"]["actions"], json({"navigate", "read"}));
  EXPECT_EQ(job["scope"]["max_seconds"], 600);
  EXPECT_EQ(job["created_at"], T);
  EXPECT_EQ(job["updated_at"], T);
  EXPECT_EQ(job["expires_at"], T + 1'800'000);
  EXPECT_EQ(job["approved_at"], 0);
  EXPECT_TRUE(job["page"].is_null());
  EXPECT_EQ(json::parse(*reply).dump(), *reply);  // compact, keys sorted

  auto empty_actions = browser_start(*state_, json{{"goal", "g"}, {"scope", {{"sites", {"*"}}, {"actions", json::array()}}}},
                                     "Tovan agent");
  ASSERT_TRUE(empty_actions.has_value());
  EXPECT_EQ(json::parse(*empty_actions)["scope"]["actions"],
            json({"click", "download", "navigate", "read", "screenshot", "type", "upload", "wait"}));

  std::string long_goal;
  for (int i = 0; i < 30; ++i) long_goal += "word\n  ninechar";
  ASSERT_TRUE(browser_start(*state_, start_args(long_goal), "Tovan agent").has_value());
  const auto log = log_ring_copy(*state_);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].kind, "in");
  EXPECT_EQ(log[0].text, "Browser job waiting for approval: Find the invoice");
  const std::string& clipped = log[2].text;
  EXPECT_EQ(clipped.find('\n'), std::string::npos);
  EXPECT_TRUE(clipped.ends_with("…"));
}

TEST_F(BrowserJobsTest, UnfinishedJobsAreCappedExpiredOnesNotCounted) {
  std::vector<BrowserJob> jobs;
  for (int i = 0; i < 49; ++i) jobs.push_back(pending_job("p" + std::to_string(i)));
  BrowserJob expired = pending_job("expired");
  expired.expires_at = T - 1;
  jobs.push_back(expired);
  jobs.push_back(finished_job("done"));
  seed(jobs);
  ASSERT_TRUE(browser_start(*state_, start_args(), "Tovan agent").has_value());
  auto refused = browser_start(*state_, start_args(), "Tovan agent");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Too many browser jobs are waiting or running.");
  EXPECT_EQ(stored().size(), 52u);
}

// ---- lifecycle --------------------------------------------------------------

struct Transition {
  const char* name;
  std::function<BrowserJob()> seed;
  int64_t at;
  std::function<void(AppState&)> act;
  std::string status;
  std::optional<std::string> error_message;  // nothing: the error stays null
  int64_t updated_at;
  std::vector<std::string> commands = {};
};

TEST_F(BrowserJobsTest, TransitionTable) {
  auto approve = [](json allow) {
    return [allow](AppState& s) { (void)browser_extension_approve(s, "job", allow); };
  };
  auto poll = [](AppState& s) { (void)browser_extension_next(s); };
  auto status = [](AppState& s) { (void)browser_status(s, "job"); };
  auto act = [](AppState& s) { (void)browser_action(s, "job", json{{"idempotency_key", "new"}, {"action", "read"}}); };
  auto report = [](json body) {
    return [body](AppState& s) { (void)browser_extension_report(s, body); };
  };
  const std::string timeout = "It wasn't approved within 30 minutes.";
  const std::string duration = "The approved time limit expired.";
  const std::string uncertain =
      "The extension lost contact while this action was running. Inspect status before deciding whether to "
      "continue; it was not repeated.";
  const int64_t approval_end = T + 1'800'000, run_end = T + 600'000;
  auto with_commands = [](BrowserJob job, std::vector<BrowserCommand> commands) {
    job.commands = std::move(commands);
    return job;
  };
  auto paused = [] {
    BrowserJob job = running_job();
    job.status = "paused";
    return job;
  };
  auto flagged = [] {
    BrowserJob job = running_job();
    job.cancel_requested = true;
    return job;
  };
  auto paged = [] {
    BrowserJob job = running_job();
    job.page = json{{"url", "https://example.com/"}};
    job.commands = {command("c1", "completed")};
    return job;
  };
  const Transition rows[] = {
      {"approved at the deadline", [] { return pending_job(); }, approval_end, approve(true), "running",
       std::nullopt, approval_end},
      {"approval answered with text", [] { return pending_job(); }, T + 5, approve("true"), "blocked",
       "The browser job was not approved.", T + 5},
      {"approval answered false", [] { return pending_job(); }, T + 5, approve(false), "blocked",
       "The browser job was not approved.", T + 5},
      {"approval 1 ms late", [] { return pending_job(); }, approval_end + 1, approve(true), "failed", timeout,
       approval_end + 1},
      {"approval of a running job", [] { return running_job(); }, T + 5, approve(false), "running", std::nullopt, T},
      {"status at the approval deadline", [] { return pending_job(); }, approval_end, status, "pending",
       std::nullopt, T},
      {"status 1 ms past approval", [] { return pending_job(); }, approval_end + 1, status, "failed", timeout,
       approval_end + 1},
      {"poll past approval", [] { return pending_job(); }, approval_end + 1, poll, "failed", timeout, T},
      {"status at the run deadline", [] { return running_job(); }, run_end, status, "running", std::nullopt, T},
      {"status 1 ms past the run", [] { return running_job(); }, run_end + 1, status, "failed", duration,
       run_end + 1},
      {"status past expiry of another state", paused, run_end + 1, status, "failed", duration, run_end + 1},
      {"status of a finished job past expiry", [] { return finished_job("job"); }, run_end + 1, status,
       "completed", std::nullopt, T},
      {"action past the run", [] { return running_job(); }, run_end + 1, act, "failed", duration, T},
      {"poll past the run", [] { return running_job(); }, run_end + 1, poll, "failed", duration, T},
      {"poll of another state past expiry", paused, run_end + 1, poll, "failed", duration, T},
      {"cancel while running",
       [&] { return with_commands(running_job(), {command("r", "running", "read", 0, T), command("p", "pending")}); },
       T + 7, [](AppState& s) { (void)browser_cancel(s, "job", false); }, "blocked", "Browser job was cancelled.",
       T + 7, {"running", "blocked"}},
      {"revoke while running",
       [&] { return with_commands(running_job(), {command("r", "running", "read", 0, T), command("p", "pending")}); },
       T + 7, [](AppState& s) { (void)browser_cancel(s, "job", true); }, "blocked", "Browser permission was revoked.",
       T + 7, {"running", "blocked"}},
      {"revoke while pending", [] { return pending_job(); }, T + 7,
       [](AppState& s) { (void)browser_cancel(s, "job", true); }, "blocked", "Browser permission was revoked.",
       T + 7},
      {"cancel of a finished job", [] { return finished_job("job", "failed"); }, T + 7,
       [](AppState& s) { (void)browser_cancel(s, "job", false); }, "failed", std::nullopt, T},
      {"poll of a flagged job", flagged, T + 7, poll, "blocked", "Browser job no longer has permission.", T},
      {"poll 45,001 ms into a command",
       [&] { return with_commands(running_job(), {command("r", "running", "read", 0, T)}); }, T + 45'001, poll,
       "blocked", uncertain, T + 45'001, {"blocked"}},
      {"poll 45,000 ms into a command hands out the next",
       [&] { return with_commands(running_job(), {command("r", "running", "read", 0, T), command("p", "pending")}); },
       T + 45'000, poll, "running", std::nullopt, T + 45'000, {"running", "running"}},
      {"complete", paged, T + 9, [](AppState& s) { (void)browser_complete(s, "job", "done"); }, "completed",
       std::nullopt, T + 9, {"completed"}},
      {"report failed", [&] { return with_commands(running_job(), {command("r", "running")}); }, T + 9,
       report({{"job_id", "job"}, {"command_id", "r"}, {"status", "failed"}, {"error", {{"message", "Boom"}}}}),
       "failed", "Boom", T + 9, {"failed"}},
      {"report without status fails", [&] { return with_commands(running_job(), {command("r", "running")}); },
       T + 9, report({{"job_id", "job"}, {"command_id", "r"}}), "failed", std::nullopt, T + 9, {"failed"}},
      {"report blocked on a finished job", [&] { return with_commands(finished_job("job"), {command("r", "completed")}); },
       T + 9, report({{"job_id", "job"}, {"command_id", "r"}, {"status", "blocked"}, {"error", {{"message", "No"}}}}),
       "blocked", "No", T + 9, {"blocked"}},
      {"report completed on a pending command", [&] { return with_commands(running_job(), {command("p", "pending")}); },
       T + 9, report({{"job_id", "job"}, {"command_id", "p"}, {"status", "completed"}}), "running", std::nullopt,
       T + 9, {"completed"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    state_ = std::make_shared<AppState>();
    state_->settings_path = dir.path() / "settings.json";
    seed({row.seed()});
    clock_.set(row.at);
    row.act(*state_);
    auto job = stored_job("job");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->status, row.status);
    if (row.error_message) {
      EXPECT_EQ(job->error.value("message", std::string()), *row.error_message) << job->error.dump();
    } else {
      EXPECT_TRUE(job->error.is_null()) << job->error.dump();
    }
    EXPECT_EQ(job->updated_at, row.updated_at);
    std::vector<std::string> statuses;
    for (const auto& c : job->commands) statuses.push_back(c.status);
    EXPECT_EQ(statuses, row.commands);
  }
}

TEST_F(BrowserJobsTest, ApprovalAndHandOutSetTimes) {
  BrowserJob job = pending_job();
  job.scope.max_seconds = 30;
  seed({job});
  clock_.set(T + 100);
  ASSERT_TRUE(browser_extension_approve(*state_, "job", true).has_value());
  auto approved = stored_job("job");
  EXPECT_EQ(approved->approved_at, T + 100);
  EXPECT_EQ(approved->expires_at, T + 100 + 30'000);
  EXPECT_EQ(browser_extension_approve(*state_, "nope", true).error(), "No browser job with that id.");

  auto queued = browser_action(*state_, "job", json{{"idempotency_key", "k"}, {"action", " Read "}});
  ASSERT_TRUE(queued.has_value()) << queued.error();
  const json q = json::parse(*queued);
  EXPECT_EQ(q["duplicate"], false);
  EXPECT_EQ(q["command"]["action"], "read");
  EXPECT_EQ(q["command"]["args"], json::object());
  EXPECT_EQ(q["command"]["created_at"], T + 100);
  EXPECT_TRUE(std::string(q["command"]["id"]).starts_with("action-" + std::to_string(T + 100) + "-"));

  clock_.set(T + 200);
  auto next = browser_extension_next(*state_);
  ASSERT_TRUE(next.has_value());
  const json n = json::parse(*next);
  EXPECT_EQ(n["kind"], "command");
  EXPECT_EQ(n["command"]["status"], "running");
  EXPECT_EQ(n["command"]["started_at"], T + 200);
  EXPECT_EQ(n["job"]["updated_at"], T + 200);
  EXPECT_EQ(json::parse(*browser_extension_next(*state_)), json({{"kind", "idle"}}));
}

TEST_F(BrowserJobsTest, PollAnswersTheFirstPendingApprovalAndSavesEarlierExpiries) {
  BrowserJob expired = pending_job("expired");
  expired.expires_at = T - 1;
  BrowserJob waiting = pending_job("waiting");
  BrowserJob running = running_job("running");
  running.commands = {command("c", "pending")};
  seed({expired, waiting, running});
  const json reply = json::parse(*browser_extension_next(*state_));
  EXPECT_EQ(reply["kind"], "approval");
  EXPECT_EQ(reply["job"]["id"], "waiting");
  EXPECT_EQ(stored_job("expired")->status, "failed");
  EXPECT_EQ(stored_job("running")->commands[0].status, "pending");

  const std::string before = test::read_file(file());
  clock_.set(T + 1);
  (void)browser_extension_next(*state_);
  EXPECT_EQ(test::read_file(file()), before);  // nothing changed, nothing saved
}

TEST_F(BrowserJobsTest, ActionChecks) {
  BrowserJob job = running_job();
  job.scope.actions = {"download", "navigate", "read"};
  job.scope.max_credits = 10;
  job.scope.max_downloads = 2;
  job.credits_used = 4;
  job.commands = {command("p", "pending", "read", 5), command("d1", "failed", "download"),
                  command("d2", "pending", "download")};
  BrowserJob revoked = running_job("revoked");
  revoked.permission_revoked = true;
  seed({job, revoked, pending_job("waiting")});
  auto action = [&](std::string id, json request) { return browser_action(*state_, id, request); };
  auto refusal = [&](std::string id, json request) {
    auto r = action(id, request);
    EXPECT_FALSE(r.has_value()) << *r;
    return r ? std::string() : r.error();
  };
  const std::string key_message = "Every browser action needs a stable idempotency_key.";
  EXPECT_EQ(refusal("job", {{"action", "read"}}), key_message);
  EXPECT_EQ(refusal("job", {{"idempotency_key", "   "}}), key_message);
  EXPECT_EQ(refusal("job", {{"idempotency_key", std::string(161, 'k')}}), key_message);
  EXPECT_EQ(refusal("nope", {{"idempotency_key", "k"}}), "No browser job with that id.");
  EXPECT_EQ(refusal("waiting", {{"idempotency_key", "k"}}),
            "That browser job is pending. Check its status before sending an action.");
  EXPECT_EQ(refusal("revoked", {{"idempotency_key", "k"}, {"action", "read"}}),
            "That browser job no longer has permission.");
  EXPECT_EQ(refusal("job", {{"idempotency_key", "k"}, {"action", "click"}}), "The approved job does not allow click.");
  EXPECT_EQ(refusal("job", {{"idempotency_key", "k"}, {"action", "read"}, {"credit_cost", 2}}),
            "That action would exceed the approved credit limit.");
  for (json cost : {json(-3), json(2.5), json("9")}) {
    auto ok = action("job", {{"idempotency_key", "free" + cost.dump()}, {"action", "read"}, {"credit_cost", cost}});
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(json::parse(*ok)["command"]["credit_cost"], 0);
  }
  ASSERT_TRUE(action("job", {{"idempotency_key", "one"}, {"action", "read"}, {"credit_cost", 1}}).has_value());
  EXPECT_EQ(refusal("job", {{"idempotency_key", "k"}, {"action", "read"}, {"credit_cost", 1}}),
            "That action would exceed the approved credit limit.");
  // One download failed, one pending: a second may still go, a third not.
  ASSERT_TRUE(action("job", {{"idempotency_key", "d3"}, {"action", "download"}}).has_value());
  EXPECT_EQ(refusal("job", {{"idempotency_key", "d4"}, {"action", "download"}}),
            "That action would exceed the approved download limit.");
  const std::string scope_message = "That navigation leaves the approved site scope.";
  EXPECT_EQ(refusal("job", {{"idempotency_key", "n"}, {"action", "navigate"}}), scope_message);
  EXPECT_EQ(refusal("job", {{"idempotency_key", "n"}, {"action", "navigate"}, {"args", {{"url", 5}}}}), scope_message);
  EXPECT_EQ(refusal("job", {{"idempotency_key", "n"}, {"action", "navigate"}, {"args", {{"url", "https://evil.com/"}}}}),
            scope_message);
  auto nav = action("job", {{"idempotency_key", " n "}, {"action", "  NAVIGATE "}, {"args", {{"url", "https://example.com/a"}}}});
  ASSERT_TRUE(nav.has_value()) << nav.error();
  // A key of 160 bytes, and the same key with white space around it is a duplicate.
  const std::string key160(160, 'k');
  ASSERT_TRUE(action("job", {{"idempotency_key", key160}, {"action", "read"}}).has_value());
  auto dup = action("job", {{"idempotency_key", "  " + key160 + "\n"}, {"action", "click"}});
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(json::parse(*dup)["duplicate"], true);
  EXPECT_EQ(json::parse(*dup)["command"]["idempotency_key"], key160);
}

TEST_F(BrowserJobsTest, DuplicateAfterTheJobFinishedChangesNothing) {
  BrowserJob job = finished_job("job", "failed");
  job.commands = {command("c", "failed")};
  seed({job});
  const std::string before = test::read_file(file());
  clock_.set(T + 10'000'000);
  auto dup = browser_action(*state_, "job", json{{"idempotency_key", "key-c"}, {"action", "read"}});
  ASSERT_TRUE(dup.has_value()) << dup.error();
  const json reply = json::parse(*dup);
  EXPECT_EQ(reply["duplicate"], true);
  EXPECT_EQ(reply["job_id"], "job");
  EXPECT_EQ(reply["command"]["id"], "c");
  EXPECT_EQ(test::read_file(file()), before);
}

TEST_F(BrowserJobsTest, ExpiredActionFailsThenRetryGetsState) {
  seed({running_job()});
  clock_.set(T + 600'001);
  const json read = {{"idempotency_key", "k"}, {"action", "read"}};
  EXPECT_EQ(browser_action(*state_, "job", read).error(), "The approved time limit expired.");
  EXPECT_EQ(stored_job("job")->status, "failed");
  EXPECT_EQ(browser_action(*state_, "job", read).error(),
            "That browser job is failed. Check its status before sending an action.");
}

TEST_F(BrowserJobsTest, CompleteChecks) {
  BrowserJob unfinished = running_job("busy");
  unfinished.page = json{{"url", "x"}};
  unfinished.commands = {command("c", "running")};
  BrowserJob no_page = running_job("nopage");
  no_page.commands = {command("c", "completed")};
  BrowserJob ready = running_job("ready");
  ready.page = json{{"url", "x"}};
  seed({unfinished, no_page, ready, pending_job("waiting")});
  EXPECT_EQ(browser_complete(*state_, "nope", "s").error(), "No browser job with that id.");
  EXPECT_EQ(browser_complete(*state_, "waiting", "s").error(), "That browser job is pending.");
  EXPECT_EQ(browser_complete(*state_, "busy", "s").error(), "A browser action is still unfinished.");
  EXPECT_EQ(browser_complete(*state_, "nopage", "s").error(),
            "The browser has not returned a page snapshot proving the result.");
  EXPECT_EQ(browser_complete(*state_, "ready", std::string(10'001, 's')).error(),
            "The browser job summary is too long.");
  clock_.set(T + 3);
  auto done = browser_complete(*state_, "ready", std::string(10'000, 's'));
  ASSERT_TRUE(done.has_value()) << done.error();
  const json evidence = json::parse(*done)["evidence"];
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0]["kind"], "summary");
  EXPECT_EQ(evidence[0]["time"], T + 3);
  EXPECT_EQ(evidence[0]["text"].get<std::string>().size(), 10'000u);
}

TEST_F(BrowserJobsTest, RevokedPendingJobIsBlockedWithBothFlags) {
  seed({pending_job()});
  auto reply = browser_cancel(*state_, "job", true);
  ASSERT_TRUE(reply.has_value());
  const json job = json::parse(*reply);
  EXPECT_EQ(job["status"], "blocked");
  EXPECT_EQ(job["cancel_requested"], true);
  EXPECT_EQ(job["permission_revoked"], true);
  EXPECT_EQ(job["error"], browser_error("permission_revoked", "Browser permission was revoked.", false));
  EXPECT_EQ(json::parse(*browser_extension_next(*state_))["kind"], "idle");
}

TEST_F(BrowserJobsTest, WaitingListHoldsOnlyPendingJobsInTime) {
  BrowserJob at_deadline = pending_job("at-deadline");
  at_deadline.expires_at = T;
  BrowserJob expired = pending_job("expired");
  expired.expires_at = T - 1;
  BrowserJob cancelled = pending_job("cancelled");
  cancelled.cancel_requested = true;
  BrowserJob revoked = pending_job("revoked");
  revoked.permission_revoked = true;
  seed({running_job("running"), at_deadline, expired, cancelled, revoked, pending_job("later")});
  const std::string before = test::read_file(file());
  const json reply = json::parse(browser_waiting(*state_));
  ASSERT_EQ(reply["waiting"].size(), 2u);
  EXPECT_EQ(reply["waiting"][0]["id"], "at-deadline");
  EXPECT_EQ(reply["waiting"][1]["id"], "later");
  EXPECT_EQ(reply["waiting"][1], json({{"expires_at", T + 1'800'000},
                                       {"goal", "Find the invoice"},
                                       {"id", "later"},
                                       {"requested_by", "Tovan agent"},
                                       {"scope", job_scope_json(pending_job().scope)}}));
  EXPECT_EQ(test::read_file(file()), before);
  EXPECT_EQ(stored_job("expired")->status, "pending");
}

TEST_F(BrowserJobsTest, CancelBlocksOnlyPendingCommands) {
  BrowserJob job = running_job();
  job.commands = {command("r", "running", "read", 0, T), command("p", "pending")};
  seed({job});
  clock_.set(T + 50);
  const json reply = json::parse(*browser_cancel(*state_, "job", false));
  EXPECT_EQ(reply["commands"][0]["status"], "running");
  EXPECT_TRUE(reply["commands"][0]["error"].is_null());
  EXPECT_EQ(reply["commands"][1]["status"], "blocked");
  EXPECT_EQ(reply["commands"][1]["error"], reply["error"]);
  EXPECT_EQ(reply["commands"][1]["updated_at"], T);
  EXPECT_EQ(reply["permission_revoked"], false);
  EXPECT_EQ(browser_cancel(*state_, "nope", false).error(), "No browser job with that id.");
}

TEST_F(BrowserJobsTest, ReportsCountCreditsOnceAndKeepNewestEvidence) {
  BrowserJob job = running_job();
  job.credits_used = kMaxCount - 2;
  job.commands = {command("c", "running", "read", 5)};
  BrowserJob plain = running_job("plain");
  plain.commands = {command("c", "running", "read", 3)};
  seed({job, plain});
  const json completed = {{"job_id", "plain"}, {"command_id", "c"}, {"status", "completed"}, {"result", 1}};
  ASSERT_TRUE(browser_extension_report(*state_, completed).has_value());
  ASSERT_TRUE(browser_extension_report(*state_, completed).has_value());
  EXPECT_EQ(stored_job("plain")->credits_used, 3u);
  ASSERT_TRUE(browser_extension_report(*state_, json{{"job_id", "job"}, {"command_id", "c"}, {"status", "completed"}})
                  .has_value());
  EXPECT_EQ(stored_job("job")->credits_used, kMaxCount);

  json evidence = json::array();
  for (int i = 0; i < 100; ++i) evidence.push_back(i);
  auto page_only = browser_extension_report(*state_, json{{"job_id", "plain"}, {"page", {{"u", 1}}}, {"evidence", evidence}});
  ASSERT_TRUE(page_only.has_value());
  const json j = json::parse(*page_only);
  ASSERT_EQ(j["evidence"].size(), 80u);
  EXPECT_EQ(j["evidence"][0], 20);
  EXPECT_EQ(j["page"], json({{"u", 1}}));

  EXPECT_EQ(browser_extension_report(*state_, json{{"job_id", "nope"}}).error(), "No browser job with that id.");
  EXPECT_EQ(browser_extension_report(*state_, json{{"job_id", "plain"}, {"command_id", "x"}}).error(),
            "No browser action with that id.");
  EXPECT_EQ(browser_extension_report(*state_, json{{"job_id", "plain"}, {"command_id", "c"}, {"status", "done"}})
                .error(),
            "A browser action report must be completed, blocked or failed.");
}

// A refused report leaves the job as it was: its page, evidence and commands.
TEST_F(BrowserJobsTest, ARefusedReportChangesNothing) {
  BrowserJob job = running_job();
  job.commands = {command("c", "running", "read", 3)};
  seed({job});
  const json before = json::parse(*browser_status(*state_, "job"));
  const json page = {{"url", "https://example.invalid/changed"}};
  const json evidence = json::array({"changed"});
  const struct {
    const char* name;
    json body;
    const char* error;
  } cases[] = {
      {"an unknown command id", {{"command_id", "x"}, {"status", "completed"}}, "No browser action with that id."},
      {"an unknown status", {{"command_id", "c"}, {"status", "done"}},
       "A browser action report must be completed, blocked or failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = c.body;
    body["job_id"] = "job";
    body["page"] = page;
    body["evidence"] = evidence;
    EXPECT_EQ(browser_extension_report(*state_, body).error(), c.error);
    EXPECT_EQ(json::parse(*browser_status(*state_, "job")), before);
  }
}

TEST(BrowserJobRules, CountsAndExpiry) {
  std::vector<BrowserCommand> commands = {command("a", "pending", "download", 2), command("b", "running", "read", kMaxCount),
                                          command("c", "completed", "download", 7), command("d", "failed", "download", 9),
                                          command("e", "blocked", "download", 9)};
  EXPECT_EQ(reserved_credits(commands), kMaxCount);
  EXPECT_EQ(counted_downloads(commands), 2u);
  EXPECT_EQ(expiry_error("pending")["code"], "approval_timeout");
  EXPECT_EQ(expiry_error("running")["code"], "duration_limit");
  EXPECT_EQ(expiry_error("Pending")["code"], "duration_limit");
  EXPECT_EQ(expiry_error("pending")["outcome_uncertain"], false);
}

// ---- limits on what the file holds -----------------------------------------

TEST_F(BrowserJobsTest, ActionSizeAndCountLimits) {
  BrowserJob job = running_job();
  for (int i = 0; i < 499; ++i) job.commands.push_back(command("c" + std::to_string(i), "completed"));
  seed({job});
  // {"t":"…"} written compactly is 8 bytes plus the text.
  const json at_limit = {{"t", std::string(k_browser_args_limit - 8, 'x')}};
  const json over = {{"t", std::string(k_browser_args_limit - 7, 'x')}};
  EXPECT_EQ(browser_action(*state_, "job", json{{"idempotency_key", "big"}, {"action", "read"}, {"args", over}}).error(),
            "That browser action carries too much data.");
  ASSERT_TRUE(
      browser_action(*state_, "job", json{{"idempotency_key", "fits"}, {"action", "read"}, {"args", at_limit}}).has_value());
  EXPECT_EQ(browser_action(*state_, "job", json{{"idempotency_key", "501"}, {"action", "read"}}).error(),
            "That browser job has too many actions.");
}

TEST_F(BrowserJobsTest, RetentionDropsOldestFinishedNeverUnfinished) {
  std::vector<BrowserJob> jobs;
  jobs.push_back(running_job("oldest-unfinished"));
  for (size_t i = 0; i < k_browser_finished_kept; ++i) jobs.push_back(finished_job("done-" + std::to_string(i)));
  seed(jobs);
  ASSERT_TRUE(browser_start(*state_, start_args(), "Tovan agent").has_value());
  EXPECT_EQ(stored().size(), k_browser_finished_kept + 2);
  ASSERT_TRUE(browser_cancel(*state_, "oldest-unfinished", false).has_value());  // now 1,001 finished
  auto kept = stored();
  EXPECT_EQ(kept.size(), k_browser_finished_kept + 1);
  EXPECT_EQ(kept[0].id, "done-0");
  EXPECT_EQ(browser_status(*state_, "oldest-unfinished").error(), "No browser job with that id.");
}

TEST_F(BrowserJobsTest, FileBudgetDropsFinishedThenRefuses) {
  BrowserJob old_done = finished_job("old-done");
  old_done.page = json{{"blob", std::string(3000, 'x')}};
  seed({old_done, running_job("a"), finished_job("new-done")});
  const size_t without_old = write_browser_jobs({running_job("a"), finished_job("new-done")}).size();
  set_browser_file_budget_for_tests(without_old);
  clock_.set(T + 1);
  ASSERT_TRUE(browser_status(*state_, "a").has_value());  // reads only, saves nothing
  ASSERT_EQ(stored().size(), 3u);
  // A change that fits once the oldest finished job is dropped.
  auto cancelled = browser_cancel(*state_, "new-done", false);  // finished: unchanged, but saved
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  auto kept = stored();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "a");
  EXPECT_EQ(test::read_file(file()).size(), without_old);  // exactly at the budget
  // A change that cannot fit even without every finished job is undone.
  const std::string before = test::read_file(file());
  auto refused = browser_action(*state_, "a", json{{"idempotency_key", "k"}, {"action", "read"},
                                                    {"args", {{"t", std::string(5000, 'y')}}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Browser jobs hold too much data; finish or cancel one first.");
  EXPECT_EQ(test::read_file(file()), before);
  EXPECT_TRUE(json::parse(*browser_status(*state_, "a"))["commands"].empty());
}

}  // namespace
}  // namespace tovan
