// Browser jobs over HTTP against the running server on a set clock: the
// extension's poll, approval and report, the job routes, and the agent tool
// server's gate.
#include <sys/stat.h>

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>

#include "agents/browser_jobs.h"
#include "core/async.h"
#include "core/base64.h"
#include "server/fixture.h"
#include "server/router.h"
#include "server/routes.h"
#include "support/netns.h"
#include "support/other_user.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t k_t0 = 1'800'000'000'000;

// The helpers hand back the whole HTTP reply instead of insisting on 200, so the same ones serve
// accepted and refused calls. Time stands still unless a test moves `clock_`, which lets the
// limits be tested to the millisecond.
class BrowserRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    restart_browser_job_ids_for_tests();
    start_server();
  }
  // The headers are taken by value, so adding Content-Type doesn't touch the caller's list.
  // Passing a list of one's own replaces the access code as well.
  HttpReply post(const std::string& path, const json& body, Headers headers = with_code()) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", path, headers, body.dump());
  }
  HttpReply get(const std::string& path, Headers headers = with_code()) { return call("GET", path, headers); }
  static json body(const HttpReply& r) { return json::parse(r.body, nullptr, false); }
  // Only for replies that carry an error: without a message the lookup yields null, and turning
  // that into a string throws.
  static std::string error(const HttpReply& r) { return body(r)["error"]["message"]; }

  std::string create(const std::string& goal = "Find the invoice") {
    const auto r = post("/v1/tovan/browser/jobs",
                        {{"goal", goal}, {"acceptance", "The invoice shows"}, {"scope", {{"sites", {"example.com"}}}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r)["id"];
  }
  // Approves through the route without polling first, so the next poll hands out a queued command
  // and not the approval.
  std::string running_job() {
    const std::string id = create();
    EXPECT_EQ(body(post("/v1/tovan/browser/extension/approve", {{"job_id", id}, {"allow", true}}))["status"],
              "running");
    return id;
  }
  // Each new action in a job gets its own key from the tests. The reply is returned unchecked, so
  // callers assert the status themselves.
  HttpReply action(const std::string& id, const std::string& key, const std::string& what, const json& args) {
    return post("/v1/tovan/browser/jobs/action",
                {{"job_id", id}, {"idempotency_key", key}, {"action", what}, {"args", args}});
  }
  // An idle answer is a 200 as well, so callers have to look at `kind` to know whether they were
  // given anything.
  json next() {
    const auto r = get("/v1/tovan/browser/extension/next");
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r);
  }

  FrozenClock clock_{k_t0};
};

TEST_F(BrowserRoutes, StatusMapping) {
  // Shared by the rows that need a real job. None of them may change it, which the last line of
  // the test confirms by finding it still pending.
  const std::string pending = create();
  // An empty `message` means that some error text must be there, without pinning the wording.
  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string message;
  };
  const std::string no_job = "No browser job with that id.";
  // The status for an unknown job depends on the route: 404 when reading, cancelling, revoking or
  // approving, 409 for an action or a completion, and 400 for an extension's report. A `job_id`
  // that isn't a string is answered like an unknown one.
  const std::vector<Case> cases = {
      {"GET", "/v1/tovan/browser/jobs", nullptr, 404, no_job},
      {"GET", "/v1/tovan/browser/jobs?id=nope", nullptr, 404, no_job},
      {"POST", "/v1/tovan/browser/jobs", json::object(), 400, ""},
      {"POST", "/v1/tovan/browser/jobs/action", {{"job_id", "nope"}, {"idempotency_key", "k"}, {"action", "read"}}, 409,
       no_job},
      {"POST", "/v1/tovan/browser/jobs/action", {{"job_id", 5}, {"idempotency_key", "k"}}, 409, no_job},
      {"POST", "/v1/tovan/browser/jobs/action", {{"job_id", pending}}, 409,
       "Every browser action needs a stable idempotency_key."},
      {"POST", "/v1/tovan/browser/jobs/complete", {{"job_id", "nope"}}, 409, no_job},
      {"POST", "/v1/tovan/browser/jobs/complete", {{"job_id", pending}, {"summary", "x"}}, 409,
       "That browser job is pending."},
      {"POST", "/v1/tovan/browser/jobs/cancel", {{"job_id", "nope"}}, 404, no_job},
      {"POST", "/v1/tovan/browser/jobs/revoke", json::object(), 404, no_job},
      {"POST", "/v1/tovan/browser/extension/approve", {{"job_id", "nope"}, {"allow", true}}, 404, no_job},
      {"POST", "/v1/tovan/browser/extension/report", {{"job_id", "nope"}}, 400, no_job},
      {"POST", "/v1/tovan/browser/extension/report", {{"job_id", pending}, {"command_id", "c9"}}, 400,
       "No browser action with that id."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
    const auto r = c.method == "GET" ? get(c.path) : post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) EXPECT_EQ(error(r), c.message);
    else EXPECT_FALSE(error(r).empty());
  }
  // The guard speaks first, with the feature's name, and nothing is read.
  for (const auto& [path, label] : {std::pair{"/v1/tovan/browser/pending", "Browser jobs"},
                                    std::pair{"/v1/tovan/browser/extension/next", "Tovan browser extension"}}) {
    // The empty header list leaves out the access code that `get` otherwise sends.
    const auto refused = get(path, {});
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(error(refused).starts_with(std::string(label) + ": wrong access code")) << refused.body;
  }
  // The body rules refuse what is not JSON before any job is looked at.
  EXPECT_EQ(call("POST", "/v1/tovan/browser/jobs/action", with_code({{"Content-Type", "application/json"}}), "{").status,
            400);
  // The body is valid JSON here, so the 415 comes from the missing Content-Type alone.
  EXPECT_EQ(call("POST", "/v1/tovan/browser/jobs/action", with_code(), "{}").status, 415);
  EXPECT_EQ(body(get("/v1/tovan/browser/jobs?id=" + pending))["status"], "pending");
}

TEST_F(BrowserRoutes, CancelRevokeAndApprovalAnswers) {
  const std::string done = create();
  EXPECT_EQ(body(post("/v1/tovan/browser/jobs/cancel", {{"job_id", done}}))["status"], "blocked");
  const json finished = body(get("/v1/tovan/browser/jobs?id=" + done));
  // Moves time on so that a second cancel which stamped the job again would differ from the saved
  // copy.
  clock_.advance(5);
  // A finished job stays as it was.
  EXPECT_EQ(body(post("/v1/tovan/browser/jobs/cancel", {{"job_id", done}})), finished);

  const std::string running = running_job();
  const json revoked = body(post("/v1/tovan/browser/jobs/revoke", {{"job_id", running}}));
  EXPECT_EQ(revoked["status"], "blocked");
  EXPECT_EQ(revoked["cancel_requested"], true);
  EXPECT_EQ(revoked["permission_revoked"], true);
  EXPECT_EQ(revoked["error"]["code"], "permission_revoked");

  // Only a JSON true counts as consent. The string "true" is taken as a refusal and blocks the
  // job.
  const std::string texty = create();
  const json denied = body(post("/v1/tovan/browser/extension/approve", {{"job_id", texty}, {"allow", "true"}}));
  EXPECT_EQ(denied["status"], "blocked");
  EXPECT_EQ(denied["error"]["code"], "approval_denied");

  const std::string late = create();
  // The consent arrives after the approval window has closed, so the job fails with a timeout even
  // though the answer was yes.
  clock_.advance(31 * 60 * 1000);
  const json timed_out = body(post("/v1/tovan/browser/extension/approve", {{"job_id", late}, {"allow", true}}));
  EXPECT_EQ(timed_out["status"], "failed");
  EXPECT_EQ(timed_out["error"]["code"], "approval_timeout");
}

// Four jobs are made, but only the two still waiting for approval may be listed. The cancelled one
// and the running one must stay out, and the rest come in the order they were created.
TEST_F(BrowserRoutes, PendingListFilters) {
  const std::string kept = create("kept");
  const std::string cancelled = create("cancelled");
  post("/v1/tovan/browser/jobs/cancel", {{"job_id", cancelled}});
  running_job();
  clock_.advance(1000);
  const std::string later = create("later");
  // The first job's approval window ends exactly now: still listed.
  clock_.advance(k_browser_approval_window_ms - 1000);
  // The clock now reads `k_t0` plus the whole window. "later" was created 1000 ms after "kept", so
  // it still has 1000 ms left when the next millisecond removes "kept" from the list.
  json waiting = body(get("/v1/tovan/browser/pending"))["waiting"];
  ASSERT_EQ(waiting.size(), 2u) << waiting;
  EXPECT_EQ(waiting[0]["id"], kept);
  EXPECT_EQ(waiting[0]["goal"], "kept");
  EXPECT_EQ(waiting[0]["requested_by"], "Tovan Mobile");
  EXPECT_EQ(waiting[0]["expires_at"], k_t0 + k_browser_approval_window_ms);
  EXPECT_EQ(waiting[0]["scope"]["sites"], json::array({"example.com"}));
  // Pins the entry to the five fields checked here, so adding one to what the list gives out fails
  // the test.
  EXPECT_EQ(waiting[0].size(), 5u);
  EXPECT_EQ(waiting[1]["id"], later);
  clock_.advance(1);
  waiting = body(get("/v1/tovan/browser/pending"))["waiting"];
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["id"], later);
  // Only read: the expired job is still pending until something else looks.
  EXPECT_EQ(body(get("/v1/tovan/browser/jobs?id=" + kept))["status"], "failed");
}

TEST_F(BrowserRoutes, ARunningCommandGoesStaleAfter45Seconds) {
  const std::string id = running_job();
  ASSERT_EQ(action(id, "k1", "read", json::object()).status, 200);
  const json handed = next();
  ASSERT_EQ(handed["kind"], "command");
  EXPECT_EQ(handed["command"]["status"], "running");
  // The limit is written out as a number and not taken from the shared constant, so changing the
  // constant makes this test fail.
  clock_.advance(45'000);
  // A command already handed out isn't offered again while it runs, so the poll has nothing to
  // give.
  EXPECT_EQ(next(), (json{{"kind", "idle"}}));
  EXPECT_EQ(body(get("/v1/tovan/browser/jobs?id=" + id))["status"], "running");
  clock_.advance(1);
  EXPECT_EQ(next(), (json{{"kind", "idle"}}));
  const json job = body(get("/v1/tovan/browser/jobs?id=" + id));
  EXPECT_EQ(job["status"], "blocked");
  EXPECT_EQ(job["error"]["code"], "outcome_uncertain");
  EXPECT_EQ(job["commands"][0]["status"], "blocked");
}

TEST_F(BrowserRoutes, TheExtensionCarriesOutAJob) {
  const std::string id = create();
  const json approval = next();
  EXPECT_EQ(approval["kind"], "approval");
  EXPECT_EQ(approval["job"]["id"], id);
  ASSERT_EQ(body(post("/v1/tovan/browser/extension/approve", {{"job_id", id}, {"allow", true}}))["status"],
            "running");

  const fs::path file = dir_.path() / "Report Q3.pdf";
  std::string bytes;
  // The pattern shifts by one every 256 bytes: byte 0 is 0, while byte 256 is 1792 + 1, which is 1
  // after the cast. Neighbouring blocks therefore differ, and a block lost or swapped while
  // encoding would show.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 256));
  write_file(file, bytes);
  ASSERT_EQ(action(id, "nav", "navigate", {{"url", "https://example.com/billing"}}).status, 200);
  // The given name and the path have different extensions on purpose. The handed out name must be
  // `given.bin`, while the type must still be application/pdf, which follows the path.
  ASSERT_EQ(action(id, "up", "upload", {{"path", file.string()}, {"file_name", "given.bin"}}).status, 200);

  const json nav = next();
  ASSERT_EQ(nav["kind"], "command");
  EXPECT_EQ(nav["command"]["action"], "navigate");
  const std::string nav_id = nav["command"]["id"];
  // Both commands may run at once: the second is handed out on the next poll.
  const auto up_reply = get("/v1/tovan/browser/extension/next");
  ASSERT_EQ(up_reply.status, 200);
  EXPECT_EQ(up_reply.header("Content-Length"), std::to_string(up_reply.body.size()));
  const json up = body(up_reply);
  // Only the start of the body is printed on failure, since the rest is mostly the file in base64.
  ASSERT_EQ(up["kind"], "command") << up_reply.body.substr(0, 300);
  const json args = up["command"]["args"];
  EXPECT_EQ(args["base64"], base64_encode(bytes));
  EXPECT_EQ(args["file_name"], "given.bin");
  EXPECT_EQ(args["mime"], "application/pdf");
  // The stored command keeps its args as queued.
  const json stored = body(get("/v1/tovan/browser/jobs?id=" + id));
  // The file's contents are added only to the copy that goes to the extension, so reading the job
  // doesn't carry the whole upload.
  EXPECT_FALSE(stored["commands"][1]["args"].contains("base64"));

  json evidence = json::array();
  for (int i = 0; i < 100; ++i) evidence.push_back({{"n", i}});
  auto reported = post("/v1/tovan/browser/extension/report",
                       {{"job_id", id}, {"command_id", nav_id}, {"status", "completed"},
                        {"page", {{"url", "https://example.com/billing"}}}, {"evidence", evidence}});
  ASSERT_EQ(reported.status, 200) << reported.body;
  // Of the entries numbered 0 to 99 the last 80 are kept, so the first one left is number 20.
  EXPECT_EQ(body(reported)["evidence"].size(), k_browser_evidence_kept);
  EXPECT_EQ(body(reported)["evidence"][0]["n"], 20);

  // A report too large is refused whole.
  const json before = body(get("/v1/tovan/browser/jobs?id=" + id));
  const auto huge = post("/v1/tovan/browser/extension/report",
                         {{"job_id", id}, {"command_id", std::string(up["command"]["id"])}, {"status", "completed"},
                          {"page", std::string(4u << 20, 'x')}});
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(error(huge), "That browser report is too large.");
  EXPECT_EQ(body(get("/v1/tovan/browser/jobs?id=" + id)), before);

  // The same command can still be reported after the refusal, because the oversized attempt left
  // it running.
  EXPECT_EQ(post("/v1/tovan/browser/extension/report",
                 {{"job_id", id}, {"command_id", std::string(up["command"]["id"])}, {"status", "completed"}})
                .status,
            200);
  // Commands that complete leave the job running; it takes this separate call to complete the job
  // itself.
  const auto completed = post("/v1/tovan/browser/jobs/complete", {{"job_id", id}, {"summary", "Uploaded"}});
  ASSERT_EQ(completed.status, 200) << completed.body;
  EXPECT_EQ(body(completed)["status"], "completed");
}

// Four paths that can't be read as a file: a pipe nobody writes to, where a plain open for reading
// would wait forever, a device that never ends, a folder and a missing file. The command must
// still go out each time, with its args as queued and one line in the error log.
TEST_F(BrowserRoutes, UploadsThatCannotBeReadGoOutWithoutTheFile) {
  const fs::path fifo = dir_.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_.path() / "folder";
  fs::create_directories(folder);
  const std::vector<std::string> paths = {fifo.string(), "/dev/zero", folder.string(),
                                          (dir_.path() / "missing").string()};
  const std::string id = running_job();
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_EQ(action(id, "k" + std::to_string(i), "upload", {{"path", paths[i]}}).status, 200);
    // Counted just before the poll, because it is the poll that tries to read the file, not the
    // queuing of the action.
    const size_t errs = log_lines("err").size();
    // Earlier commands of this job are never reported and stay running. That doesn't hold up the
    // next one, and with the clock standing still none of them goes stale.
    const json handed = next();
    ASSERT_EQ(handed["kind"], "command");
    EXPECT_EQ(handed["command"]["args"], (json{{"path", paths[i]}}));
    const auto lines = log_lines("err");
    ASSERT_EQ(lines.size(), errs + 1);
    EXPECT_TRUE(lines.back().starts_with("Browser upload: couldn't read " + paths[i] + ": ")) << lines.back();
  }
  // Base64 already given: the file is not read.
  ASSERT_EQ(action(id, "given", "upload", {{"path", fifo.string()}, {"base64", "AAAA"}}).status, 200);
  EXPECT_EQ(next()["command"]["args"]["base64"], "AAAA");
}

TEST_F(BrowserRoutes, ASparseUploadArrivesWhole) {
  const fs::path file = dir_.path() / "zeros.bin";
  // The file has to exist before `resize_file` can stretch it. The added part reads as zeros
  // without being written.
  write_file(file, "");
  // 3,145,728 divides evenly by 3, so 2 bytes are left over and the encoded text ends in a single
  // "=". It is 4,194,308 characters long, and pieces encoded separately must join without padding
  // in between.
  const uint64_t size = 3u * 1024 * 1024 + 2;  // more than one piece, with padding at the end
  fs::resize_file(file, size);
  const std::string id = running_job();
  ASSERT_EQ(action(id, "up", "upload", {{"path", file.string()}}).status, 200);
  const auto r = get("/v1/tovan/browser/extension/next");
  ASSERT_EQ(r.status, 200);
  const json args = body(r)["command"]["args"];
  EXPECT_EQ(args["file_name"], "zeros.bin");
  EXPECT_EQ(args["mime"], "application/octet-stream");
  EXPECT_EQ(args["base64"], base64_encode(std::string(size, '\0')));
}

// ---- the tool server's gate -------------------------------------------------

constexpr std::string_view k_ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Compared as text, so the order of the keys matters: they come out sorted, with `id` before
// `jsonrpc`.
constexpr std::string_view k_pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

// These routes need no access code from a program on this PC, and the calls below send none. An
// Origin, a Sec-Fetch-Site or a bridge client header gets the caller refused even from loopback,
// while sec-fetch-mode alone does not.
TEST_F(BrowserRoutes, ToolServerCallersAndFraming) {
  struct Case {
    Headers headers;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string refused = R"({"error":{"message":"Only for agents running on this PC.","type":"tovan_desktop"}})";
  // A notification has no id to answer, so it gets 202 and an empty body. The 100,000 open
  // brackets must end in an ordinary parse error, however deep the nesting. "[]" does parse, but
  // an empty batch isn't a valid request, hence the other code.
  const std::vector<Case> cases = {
      {{}, std::string(k_ping), 200, std::string(k_pong)},
      {{{"sec-fetch-mode", "cors"}}, std::string(k_ping), 200, std::string(k_pong)},
      {{{"Origin", "http://127.0.0.1:9"}}, std::string(k_ping), 403, refused},
      {{{"Sec-Fetch-Site", "same-origin"}}, std::string(k_ping), 403, refused},
      {{{"x-tovan-bridge-client", "phone"}}, std::string(k_ping), 403, refused},
      {{}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {{}, "{", 400, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {{}, std::string(100000, '[') , 400, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {{}, "[]", 400, R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const char* path : {"/v1/tovan/tools/mcp", "/v1/tovan/tools/rpc"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.body.substr(0, 60));
      const auto r = call("POST", path, c.headers, c.body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.reply);
      if (c.status == 200) { EXPECT_EQ(r.header("Content-Type"), "application/json"); }
    }
    EXPECT_EQ(call("GET", path).status, 405);
  }
  // Any 127.x.y.z caller is on this PC.
  const auto other = send_http_to("127.0.0.5", port_, request_text("POST", "/v1/tovan/tools/mcp", {}, k_ping));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, k_pong);
}

// The pointers are taken by value so that the coroutine's frame shares ownership. The test may
// give up waiting and return while this still runs, and references would then dangle.
Task<void> route_once(std::shared_ptr<const Router> router, std::shared_ptr<Request> req,
                      std::shared_ptr<std::promise<Response>> done) {
  auto res = co_await route_request(router, req);
  done->set_value(std::move(res));
}

// Hands requests straight to the router, so the peer's address and user can be chosen freely
// without an IPv6 socket or a second account.
TEST_F(BrowserRoutes, ToolServerAdmitsIpv6Loopback) {
  auto router = std::make_shared<const Router>(state_, route_table());
  // `unknown` is left empty, standing for a caller whose user couldn't be determined. It must be
  // refused just like a different user.
  const std::optional<uint32_t> us = platform::this_user(), other = platform::this_user() + 1, unknown;
  for (const auto& [ip, loopback, user, status] :
       {std::tuple{"::1", true, us, 200}, std::tuple{"fe80::1", false, us, 403}, std::tuple{"::1", true, other, 403},
        std::tuple{"::1", true, unknown, 403}}) {
    auto req = std::make_shared<Request>();
    req->method = "POST";
    req->path = "/v1/tovan/tools/mcp";
    req->peer_ip = ip;
    req->peer_loopback = loopback;
    req->set_peer_user(user);
    req->body = std::string(k_ping);
    // No connection fills in the request here, so the length has to be set by hand to match the
    // body.
    req->body_length = req->body.size();
    auto done = std::make_shared<std::promise<Response>>();
    auto future = done->get_future();
    spawn_task(route_once(router, req, done));
    // A bounded wait that leaves the test on failure. Without it, `get` below would block forever
    // if the route never answered.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const Response res = future.get();
    EXPECT_EQ(res.status, status) << ip;
    if (status == 200) { EXPECT_EQ(res.body, k_pong); }
  }
}

TEST_F(BrowserRoutes, AgentRoutesAnswerOnlyTheUserThisProgramRunsAs) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  const struct {
    const char* path;
    std::string body;
    const char* refusal;
  } routes[] = {
      {"/v1/tovan/tools/mcp", std::string(k_ping), "Only for agents running on this PC."},
      {"/v1/tovan/tools/rpc", std::string(k_ping), "Only for agents running on this PC."},
      {"/v1/tovan/approvals/mcp", init, "Only for Claude Code running on this PC."},
      {"/v1/tovan/approvals/rpc", init, "Only for Claude Code running on this PC."},
  };
  // Shows first that each body gets a 200 from our own user, so a 403 further down can only be
  // about who is calling. It also runs before the skip, so this half is tested on machines without
  // a second account.
  for (const auto& r : routes) EXPECT_EQ(call("POST", r.path, {}, r.body).status, 200) << r.path;
  if (auto why = other_user_unavailable()) GTEST_SKIP() << "no second user account: " << *why;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path);
    const std::string reply = send_as_other_user(port_, request_text("POST", r.path, {}, r.body));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << reply;
    // Doubled braces are how fmt writes a single one, so the expected text ends in two closing
    // braces. The reply is the raw response, headers included, which is why only its start and end
    // are compared.
    EXPECT_TRUE(reply.ends_with(fmt::format(R"({{"error":{{"message":"{}","type":"tovan_desktop"}}}})", r.refusal)))
        << reply;
  }
}

TEST_F(BrowserRoutes, ToolServerRefusesTheNetwork) {
  NetnsPeer peer;
  if (!peer.ok()) GTEST_SKIP() << "no network namespace: " << peer.error();
  HttpReply reply;
  // Sent from inside the peer's network namespace to the host's address, so the server sees a
  // caller that isn't on loopback. The checks wait until the reply is back out here.
  peer.run([&] {
    reply = send_http_to(peer.host_address(), port_, request_text("POST", "/v1/tovan/tools/mcp", {}, k_ping));
  });
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, R"({"error":{"message":"Only for agents running on this PC.","type":"tovan_desktop"}})");
}

TEST_F(BrowserRoutes, AnAgentStartsAJobThePhoneSees) {
  const std::string start =
      R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"browser_start","arguments":)"
      R"({"goal":"Pay the bill","acceptance":"Receipt shows","scope":{"sites":["*.example.com"],"max_credits":0,)"
      R"("max_seconds":60,"actions":["read","navigate"]}}}})";
  const auto r = call("POST", "/v1/tovan/tools/rpc", {{"sec-fetch-mode", "cors"}}, start);
  ASSERT_EQ(r.status, 200) << r.body;
  const json result = body(r)["result"];
  // A tool that fails still answers with 200 and flags the failure inside the result, so the
  // status alone wouldn't show it.
  ASSERT_FALSE(result.contains("isError")) << r.body;
  // The job travels as JSON text inside the JSON reply, so it has to be parsed a second time.
  const json job = json::parse(std::string(result["content"][0]["text"]));
  const json waiting = body(get("/v1/tovan/browser/pending"))["waiting"];
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["id"], job["id"]);
  // Jobs started through the tool server carry this name, while those created over the job route
  // are listed as "Tovan Mobile".
  EXPECT_EQ(waiting[0]["requested_by"], "Tovan agent");
}

}  // namespace
}  // namespace tovan::test
