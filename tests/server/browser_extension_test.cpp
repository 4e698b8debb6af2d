// The scripted extension against the running server on a set clock: each way
// it can answer a command, well or badly, and what the job shows after.
#include <nlohmann/json.hpp>

#include "agents/browser_jobs.h"
#include "server/fixture.h"
#include "support/fake_extension.h"

namespace tovan::test {
namespace {

using nlohmann::json;

constexpr int64_t T = 1'800'000'000'000;

// The clock is a fixture member, so it is built before SetUp runs and the server starts on a time
// that moves only when a test advances it.
class ScriptedExtension : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    restart_browser_job_ids_for_tests();
    start_server();
  }
  // For calls that must succeed: a status other than 200 is recorded as a failure but the test
  // goes on. Parsing is told not to throw, so a body that isn't JSON comes back as a discarded
  // value.
  json post(const std::string& path, const json& body) {
    const auto r = call("POST", path, with_code({{"Content-Type", "application/json"}}), body.dump());
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json job(const std::string& id) {
    return json::parse(call("GET", "/v1/tovan/browser/jobs?id=" + id, with_code()).body, nullptr, false);
  }
  // The id is converted to a string on return, so a reply without one throws here and ends the
  // test. The limit of 10 credits leaves room for the click that costs 2.
  std::string start_job() {
    return post("/v1/tovan/browser/jobs", {{"goal", "Press the button"},
                                           {"acceptance", "The page says done"},
                                           {"scope", {{"sites", {"example.com"}}, {"max_credits", 10}}}})["id"];
  }

  FrozenClock clock_{T};
};

TEST_F(ScriptedExtension, EachAnswerToACommand) {
  // `report_statuses` holds the HTTP status of each report sent after the approval, so it is empty
  // when the extension stays silent. An empty `error_code` means the job's error isn't looked at.
  struct Case {
    const char* name;
    ExtensionMove move;
    std::vector<int> report_statuses;
    std::string job_status, command_status, error_code;
    uint64_t credits_used;
  };
  // A report refused with 400 must leave the job and its command running with no credits spent,
  // the same state as when no report was sent.
  const std::vector<Case> cases = {
      {"complete", ExtensionMove::complete, {200}, "running", "completed", "", 2},
      {"fail", ExtensionMove::fail, {200}, "failed", "failed", "element_missing", 0},
      {"block", ExtensionMove::block, {200}, "blocked", "blocked", "human_check", 0},
      // The same report again changes nothing more: its credits count once.
      {"report twice", ExtensionMove::report_twice, {200, 200}, "running", "completed", "", 2},
      {"never report", ExtensionMove::never_report, {}, "running", "running", "", 0},
      {"unknown command", ExtensionMove::unknown_command, {400}, "running", "running", "", 0},
      {"100 evidence entries", ExtensionMove::many_evidence, {200}, "running", "completed", "", 2},
      {"oversized page", ExtensionMove::oversized_page, {400}, "running", "running", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all rows, but the extension is new for each, so its list of reports
    // starts empty.
    FakeExtension extension(port_, k_code);
    extension.script("click", c.move);
    const std::string id = start_job();
    ASSERT_TRUE(extension.step_until([](const ExtensionPoll& p) { return p.kind() == "approval"; }));
    // The answer to the approval is itself logged as a report. It takes index 0, and what is sent
    // for the click follows from index 1.
    ASSERT_EQ(extension.reports().size(), 1u);
    EXPECT_EQ(extension.reports()[0].reply["status"], "running");
    post("/v1/tovan/browser/jobs/action", {{"job_id", id},
                                           {"idempotency_key", "press"},
                                           {"action", "click"},
                                           {"credit_cost", 2},
                                           {"args", {{"text", "Done"}}}});
    ASSERT_TRUE(extension.next_command("click"));

    std::vector<int> statuses;
    // Skips the approval at index 0. Reporting twice leaves three entries, which gives {200, 200};
    // never reporting leaves one, which gives an empty list.
    for (size_t i = 1; i < extension.reports().size(); ++i) statuses.push_back(extension.reports()[i].status);
    EXPECT_EQ(statuses, c.report_statuses);
    const json after = job(id);
    EXPECT_EQ(after["status"], c.job_status);
    EXPECT_EQ(after["commands"][0]["status"], c.command_status);
    EXPECT_EQ(after["credits_used"], c.credits_used);
    // Looked up only where an error is expected, because operator[] on a const json needs the key
    // to exist.
    if (!c.error_code.empty()) {
      EXPECT_EQ(after["error"]["code"], c.error_code);
    }
    if (c.command_status == "completed") {
      EXPECT_EQ(after["page"], (json{{"title", "Example page"}, {"url", "https://example.com/"}}));
    }
    // Ends jobs the row left running, so the next row's extension isn't handed anything of theirs.
    // Jobs that already failed or were blocked must accept the cancel with 200 too.
    post("/v1/tovan/browser/jobs/cancel", {{"job_id", id}});
  }
}

// One job takes all three commands, which also shows that a refused report doesn't end it: the
// screenshot is still handed out and its evidence stored after two refusals.
TEST_F(ScriptedExtension, RefusedReportsSayWhy) {
  FakeExtension extension(port_, k_code);
  extension.script("read", ExtensionMove::unknown_command);
  extension.script("click", ExtensionMove::oversized_page);
  extension.script("screenshot", ExtensionMove::many_evidence);
  const std::string id = start_job();
  ASSERT_TRUE(extension.step_until([](const ExtensionPoll& p) { return p.kind() == "approval"; }));
  for (const char* action : {"read", "click", "screenshot"}) {
    post("/v1/tovan/browser/jobs/action", {{"job_id", id}, {"idempotency_key", action}, {"action", action}});
    ASSERT_TRUE(extension.next_command(action)) << action;
  }
  const auto& reports = extension.reports();
  // The approval plus one report for each action, so the replies to read, click and screenshot sit
  // at 1, 2 and 3.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[1].reply["error"]["message"], "No browser action with that id.");
  EXPECT_EQ(reports[2].reply["error"]["message"], "That browser report is too large.");
  // Only the last 80 evidence entries are kept.
  const json evidence = job(id)["evidence"];
  ASSERT_EQ(evidence.size(), k_browser_evidence_kept);
  EXPECT_EQ(evidence[0]["text"], "entry 20");
  EXPECT_EQ(evidence.back()["text"], "entry 99");
}

TEST_F(ScriptedExtension, ACommandNeverReportedBlocksTheJobAfter45Seconds) {
  FakeExtension extension(port_, k_code);
  extension.script("navigate", ExtensionMove::never_report);
  const std::string id = start_job();
  ASSERT_TRUE(extension.step_until([](const ExtensionPoll& p) { return p.kind() == "approval"; }));
  post("/v1/tovan/browser/jobs/action",
       {{"job_id", id}, {"idempotency_key", "go"}, {"action", "navigate"}, {"args", {{"url", "https://example.com/a"}}}});
  ASSERT_TRUE(extension.next_command("navigate"));
  // Lands exactly on the limit, which still counts as in time. The single millisecond added below
  // is what tips the job into blocked.
  clock_.advance(k_browser_command_stale_ms);
  EXPECT_EQ(extension.step().kind(), "idle");
  EXPECT_EQ(job(id)["status"], "running");
  clock_.advance(1);
  EXPECT_EQ(extension.step().kind(), "idle");
  const json after = job(id);
  EXPECT_EQ(after["status"], "blocked");
  EXPECT_EQ(after["error"]["code"], "outcome_uncertain");
}

TEST_F(ScriptedExtension, ABlockedApprovalEndsTheJob) {
  FakeExtension extension(port_, k_code);
  // Has to be set before stepping, since the approval is answered in the same step that receives
  // it.
  extension.set_approval(false);
  const std::string id = start_job();
  ASSERT_TRUE(extension.step_until([](const ExtensionPoll& p) { return p.kind() == "approval"; }));
  EXPECT_EQ(extension.reports().back().reply["status"], "blocked");
  EXPECT_EQ(job(id)["error"]["code"], "approval_denied");
  // Nothing is handed out for it any more.
  EXPECT_EQ(extension.step().kind(), "idle");
}

}  // namespace
}  // namespace tovan::test
