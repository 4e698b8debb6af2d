// A browser job end to end through the real program: an agent on this PC
// drives it through the tool server, the phone's route lists it, and the
// scripted extension approves it and carries out its commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "support/fake_extension.h"
#include "support/loopback_http.h"
#include "support/ports.h"
#include "support/program.h"
#include "support/wait.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Used on both sides: SetUp writes it into the program's settings, and the phone requests and the
// scripted extension present it, so the two must stay the same.
constexpr const char* k_access_code = "tovan-abcd-efgh-jkmn";

// The peak resident memory of a process, in KiB (0 when unknown).
uint64_t peak_resident_kib(pid_t pid) {
  // If the process has gone, the file does not open, the loop never runs and the result is 0.
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  // The label is six characters long, so "VmHWM:   51200 kB" leaves "   51200 kB"; stoull skips
  // the leading blanks and stops at the unit, giving 51200.
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

// GoogleTest builds a new fixture for each test, so each one gets its own sandbox, port and
// running program, and no job carries over to the next.
class BrowserProgram : public testing::Test {
 protected:
  void SetUp() override {
    port_ = free_tcp_port();
    fs::create_directories(box_.data_dir());
    // The settings must be on disk before the program starts, since they tell it which port to
    // use. Doubled braces are fmt's escape for a literal brace; only the single pairs are filled
    // in.
    write_file(box_.data_dir() / "settings.json",
               fmt::format(R"({{"port": {}, "use_bridge": false, "ollama_url": "http://127.0.0.1:1",
                               "access_code": "{}"}})",
                           port_, k_access_code));
    // The address sanitizer holds freed memory back (256 MiB by default)
    // before reusing it; a small hold keeps the peak memory measuring the
    // program rather than the hold.
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // Options already in the environment are kept and the new one is joined with a colon:
    // "detect_leaks=0" becomes "detect_leaks=0:quarantine_size_mb=4". This has to happen before
    // start, because the sanitizer reads its options as the process comes up.
    box_.set_env("ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4");
    pid_ = box_.start({"--minimized"});
    ASSERT_TRUE(box_.wait_for_log("Started Tovan Desktop"));
    // The log line alone does not prove that the port answers, so this polls until a request gets
    // a reply. Any HTTP status will do; 0 means there was none.
    ASSERT_TRUE(wait_until([&] {
      return send_http(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status != 0;
    }));
  }
  void TearDown() override {
    ::kill(pid_, SIGTERM);
    // The exit code is part of every test: the program has to handle SIGTERM and end with 0.
    EXPECT_EQ(box_.wait(pid_), 0);
  }

  // One tools/call as an agent on this PC sends it: {is_error, text}.
  std::pair<bool, std::string> tool(std::string_view name, const json& arguments) {
    const json message = {{"jsonrpc", "2.0"},
                          {"id", ++calls_},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", arguments}}}};
    // Serialized once, so that Content-Length counts exactly the bytes that are sent.
    const std::string body = message.dump();
    const auto reply = send_http(port_, fmt::format("POST /v1/tovan/tools/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                    "Connection: close\r\nContent-Type: application/json\r\n"
                                                    "sec-fetch-mode: cors\r\nContent-Length: {}\r\n\r\n{}",
                                                    body.size(), body));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // With exceptions off, malformed JSON gives a discarded value, which fails the is_object check
    // below instead of throwing.
    const json parsed = json::parse(reply.body, nullptr, false);
    // A reply without a result, such as a JSON-RPC error, counts as a failed call and hands back
    // the raw body, so that the caller's failure message shows it.
    if (!parsed.is_object() || !parsed.contains("result")) return {true, reply.body};
    const json& result = parsed["result"];
    return {result.value("isError", false), result["content"][0]["text"].get<std::string>()};
  }
  json tool_json(std::string_view name, const json& arguments) {
    const auto [is_error, text] = tool(name, arguments);
    EXPECT_FALSE(is_error) << name << ": " << text;
    json value = json::parse(text, nullptr, false);
    // The tool's text is itself a JSON document. Anything but an object becomes an empty one, so a
    // lookup such as ["command"]["status"] on the returned value yields null and fails its
    // comparison rather than throwing.
    return value.is_object() ? value : json::object();
  }
  // Unlike the agent's calls in tool(), these requests carry the access code as a bearer token.
  json phone_get(std::string_view path) {
    const auto reply = send_http(port_, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                                    "Authorization: Bearer {}\r\n\r\n",
                                                    path, k_access_code));
    EXPECT_EQ(reply.status, 200) << reply.body;
    json value = json::parse(reply.body, nullptr, false);
    return value.is_object() ? value : json::object();
  }
  // A job the extension has approved.
  std::string approved_job(FakeExtension& extension, const std::string& goal) {
    const json job = tool_json("browser_start", {{"goal", goal},
                                                 {"acceptance", "The upload shows as done"},
                                                 {"scope", {{"sites", {"example.com"}}}}});
    const std::string id = job.value("id", "");
    EXPECT_EQ(job["status"], "pending");
    const auto asked = extension.step_until([&](const ExtensionPoll& p) { return p.kind() == "approval"; });
    EXPECT_TRUE(asked);
    if (asked) {
      EXPECT_EQ(asked->message["job"]["id"], id);
    }
    // The newest report is the extension's answer to the approval just polled, and the program's
    // reply to it must already show the job as running.
    EXPECT_EQ(extension.reports().back().status, 200);
    EXPECT_EQ(extension.reports().back().reply["status"], "running");
    return id;
  }

  ProgramSandbox box_;
  int port_ = 0;
  pid_t pid_ = -1;
  int calls_ = 0;
};

TEST_F(BrowserProgram, AnAgentsJobRunsThroughTheExtension) {
  FakeExtension extension(port_, k_access_code);
  json started = tool_json("browser_start", {{"goal", "Send the invoice"},
                                                   {"acceptance", "The upload shows as done"},
                                                   {"scope", {{"sites", {"example.com"}}}}});
  const std::string id = started.value("id", "");
  ASSERT_FALSE(id.empty());
  // Read before the extension takes its first step: approval empties this list, as the check after
  // it shows.
  const json waiting = phone_get("/v1/tovan/browser/pending")["waiting"];
  ASSERT_EQ(waiting.size(), 1u) << waiting;
  EXPECT_EQ(waiting[0]["id"], id);
  EXPECT_EQ(waiting[0]["requested_by"], "Tovan agent");

  const auto asked = extension.step_until([](const ExtensionPoll& p) { return p.kind() == "approval"; });
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->message["job"]["goal"], "Send the invoice");
  ASSERT_EQ(extension.reports().back().reply["status"], "running");
  EXPECT_TRUE(phone_get("/v1/tovan/browser/pending")["waiting"].empty());

  const fs::path file = box_.root() / "Invoice 7.pdf";
  std::string bytes;
  // 31 is odd, so each full run of 256 bytes holds every byte value once, zero included. The i >>
  // 8 term makes the runs differ: byte 0 is 0 and byte 256 is 1, so a lost or swapped block would
  // show.
  for (int i = 0; i < 50'000; ++i) bytes.push_back(static_cast<char>((i * 31) ^ (i >> 8)));
  write_file(file, bytes);
  // Both actions are queued before the extension polls again, so each is still pending when its
  // call returns. They carry different idempotency keys and must end up as two separate commands.
  EXPECT_EQ(tool_json("browser_action", {{"job_id", id}, {"idempotency_key", "open billing"}, {"action", "navigate"},
                                         {"args", {{"url", "https://example.com/billing"}}}})["command"]["status"],
            "pending");
  EXPECT_EQ(tool_json("browser_action", {{"job_id", id}, {"idempotency_key", "send invoice"}, {"action", "upload"},
                                         {"args", {{"path", file.string()}}}})["command"]["status"],
            "pending");

  const auto navigate = extension.next_command("navigate");
  ASSERT_TRUE(navigate);
  EXPECT_EQ(navigate->message["command"]["args"]["url"], "https://example.com/billing");
  const auto upload = extension.next_command("upload");
  ASSERT_TRUE(upload);
  const json& args = upload->message["command"]["args"];
  EXPECT_EQ(args["base64"], base64_encode(bytes));
  EXPECT_EQ(args["file_name"], "Invoice 7.pdf");
  EXPECT_EQ(args["mime"], "application/pdf");
  ASSERT_TRUE(upload->upload);
  EXPECT_TRUE(upload->upload->valid);
  EXPECT_EQ(upload->upload->size, bytes.size());
  // Covers the whole exchange so far, from the approval to the command results, so a refused
  // report in the middle cannot go unnoticed.
  for (const auto& report : extension.reports()) EXPECT_EQ(report.status, 200) << report.reply;

  const json status = tool_json("browser_status", {{"job_id", id}});
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["page"]["url"], "https://example.com/billing");
  // Commands are listed in the order they were queued: index 0 is the navigation and index 1 the
  // upload.
  ASSERT_EQ(status["commands"].size(), 2u);
  EXPECT_EQ(status["commands"][0]["status"], "completed");
  EXPECT_EQ(status["commands"][1]["status"], "completed");
  // What the agent sees keeps the path it gave, never the file's bytes.
  EXPECT_FALSE(status["commands"][1]["args"].contains("base64"));

  EXPECT_EQ(tool_json("browser_complete", {{"job_id", id}, {"summary", "The invoice was sent"}})["status"],
            "completed");
  EXPECT_EQ(tool_json("browser_status", {{"job_id", id}})["status"], "completed");
  // The phone's route must agree with what the agent was told about the finished job.
  EXPECT_EQ(phone_get(fmt::format("/v1/tovan/browser/jobs?id={}", id))["status"], "completed");
}

// The Base64 of a 200 MiB file is encoded as it is sent: the program's peak
// memory grows by less than 64 MiB while 267 MiB of Base64 go out.
TEST_F(BrowserProgram, AHugeSparseUploadStreams) {
  FakeExtension extension(port_, k_access_code);
  const std::string id = approved_job(extension, "Send the backup");
  const fs::path file = box_.root() / "backup.img";
  {
    // Creates the empty file and closes it at the end of the scope; resize_file needs a file that
    // already exists.
    std::ofstream out(file, std::ios::binary);
  }
  constexpr uint64_t size = 200ull << 20;
  // Growing the file this way makes it read as zeros without writing 200 MiB, so on a file system
  // with sparse files it takes hardly any disk space.
  fs::resize_file(file, size);
  ASSERT_EQ(tool_json("browser_action", {{"job_id", id}, {"idempotency_key", "send backup"}, {"action", "upload"},
                                         {"args", {{"path", file.string()}}}})["command"]["status"],
            "pending");

  // Taken once the action is queued but before the extension fetches it, so the growth measured
  // covers the sending.
  const uint64_t before = peak_resident_kib(pid_);
  ASSERT_GT(before, 0u);
  const auto upload = extension.next_command("upload", std::chrono::seconds(240));
  ASSERT_TRUE(upload);
  const uint64_t after = peak_resident_kib(pid_);
  ASSERT_TRUE(upload->upload);
  EXPECT_TRUE(upload->upload->valid);
  EXPECT_EQ(upload->upload->size, size);
  // The expected hash is computed in the test's own process, so it adds nothing to the program's
  // peak.
  EXPECT_EQ(upload->upload->sha256, sha256_of_file(file.string()));
  EXPECT_EQ(upload->message["command"]["args"]["file_name"], "backup.img");
  EXPECT_EQ(upload->message["command"]["args"]["mime"], "application/octet-stream");
  fmt::print("peak resident memory {} KiB before the upload, {} KiB after\n", before, after);
  // The limit is 65,536 KiB, while holding the whole Base64 text would take about 273,000 KiB. The
  // peak never falls while the process lives, so the unsigned difference cannot wrap; had the
  // second reading failed with 0, it would wrap to a huge number and fail here.
  EXPECT_LT(after - before, 64u * 1024) << "KiB";
}

}  // namespace
}  // namespace tovan::test
