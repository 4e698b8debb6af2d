// The agent chat tools on this PC's Codex desktop chats through the real
// program, two-step verification on: the chats come from Codex's state
// database through the program's own API, and a message goes into the Codex
// window of a scene (or is refused where no window can be driven).
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agents/chat_tools.h"
#include "support/desktop_scene.h"
#include "support/loopback_http.h"
#include "support/ports.h"
#include "support/program.h"
#include "support/sqlite_files.h"
#include "support/wait.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* k_codex_chats_code = "tovan-abcd-efgh-jkmn";

class CodexChatsProgram {
 public:
  // Codex's state database with its chats, then the program (with the scene
  // when there is one).
  explicit CodexChatsProgram(const DesktopScene* scene) : port_(free_tcp_port()) {
    fs::create_directories(box_.data_dir());
    write_file(box_.data_dir() / "settings.json",
               fmt::format(R"({{"port": {}, "use_bridge": false, "ollama_url": "http://127.0.0.1:1",
                               "access_code": "{}", "require_2fa": true, "totp_secret": "JBSWY3DPEHPK3PXP"}})",
                           port_, k_codex_chats_code));
    const fs::path codex = box_.root() / "codex";
    fs::create_directories(codex);
    box_.set_env("CODEX_HOME", codex.string());
    {
      CodexStateDb db(codex / "state_5.sqlite", Journal::wal);
      db.project("p", "Site");
      db.root("/srv/site", "p");
      db.thread({.id = "t1", .name = "Plan the trip", .updated_at_ms = 3'000, .cwd = "/srv/site/web"});
      db.thread({.id = "t2", .title = "Fix the build", .updated_at_ms = 2'000});
      db.thread({.id = "t3", .title = "Nightly exec run", .updated_at_ms = 4'000, .source = "exec"});
      db.thread({.id = "t4", .title = "Helper", .updated_at_ms = 5'000,
                 .source = R"({"subagent":{"thread_spawn":{}}})"});
      db.thread({.id = "t5", .title = "   ", .updated_at_ms = 6'000});
    }
    hand_overrides(box_, json{{"timings", {{"chat_gpt_click_settle", 20}}}},
                   scene ? std::optional(*scene) : std::nullopt, box_.root() / "scene-log.jsonl");
    pid_ = box_.start({"--minimized"});
    started_ = box_.wait_for_log("Started Tovan Desktop") && wait_until([&] {
                 return send_http(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status == 200;
               }, std::chrono::seconds(30));
  }
  ~CodexChatsProgram() {
    ::kill(pid_, SIGTERM);
    box_.wait(pid_);
  }

  bool started() const { return started_; }

  // One tools/call as an agent on this PC sends it: {is_error, text}.
  std::pair<bool, std::string> tool(std::string_view name, const json& arguments) {
    const json message = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", arguments}}}};
    const std::string body = message.dump();
    const auto reply = send_http(port_,
                                 fmt::format("POST /v1/tovan/tools/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                             "Connection: close\r\nContent-Type: application/json\r\n"
                                             "Content-Length: {}\r\n\r\n{}",
                                             body.size(), body),
                                 std::chrono::seconds(60));
    EXPECT_EQ(reply.status, 200) << reply.body;
    const json parsed = json::parse(reply.body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("result")) return {true, reply.body};
    const json& result = parsed["result"];
    return {result.value("isError", false), result["content"][0]["text"].get<std::string>()};
  }

  // The messages the scene's message box took, in order.
  std::vector<json> taken() const {
    std::vector<json> out;
    const fs::path log = box_.root() / "scene-log.jsonl";
    const std::string text = fs::exists(log) ? read_file(log) : std::string();
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      auto line = json::parse(text.substr(at, end == std::string::npos ? std::string::npos : end - at), nullptr, false);
      if (line.is_object() && line.contains("taken")) out.push_back(line["taken"]);
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

 private:
  ProgramSandbox box_;
  int port_;
  pid_t pid_ = 0;
  bool started_ = false;
};

// The chat lines of one kind, in the order listed.
std::vector<std::string> codex_chat_lines(const std::string& text, std::string_view part) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.find(part) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

TEST(CodexChatsProgram, AgentsListThisPcsCodexChatsAndSendIntoTheWindow) {
  const auto scene = gpt_desktop_scene({.chats = {"Fix the build", "Unread Plan the trip"}});
  CodexChatsProgram program(&scene);
  ASSERT_TRUE(program.started());

  const auto [list_failed, listed] = program.tool("list_chats", {{"limit", 10}});
  ASSERT_FALSE(list_failed) << listed;
  EXPECT_EQ(listed.find("Not answering just now"), std::string::npos) << listed;
  const auto codex = codex_chat_lines(listed, "Codex Desktop on ");
  ASSERT_EQ(codex.size(), 2u) << listed;
  // Newest first; the chat's project named; exec runs, sub-agents and blank titles left out.
  EXPECT_TRUE(codex[0].ends_with(" in Site: \"Plan the trip\" (chat: codexd:Plan the trip@this)")) << codex[0];
  EXPECT_TRUE(codex[1].ends_with(": \"Fix the build\" (chat: codexd:Fix the build@this)")) << codex[1];
  EXPECT_EQ(codex[1].find(" in "), std::string::npos) << codex[1];
  EXPECT_EQ(listed.find("Nightly exec run"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("Helper"), std::string::npos) << listed;

  const auto [send_failed, sent] = program.tool(
      "send_to_chat", {{"chat", "codexd:Plan the trip@this"}, {"text", " Check the build "}, {"from", "Claude in core"}});
  ASSERT_FALSE(send_failed) << sent;
  EXPECT_TRUE(sent.starts_with("Sent to that chat on ")) << sent;
  auto taken = program.taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["text"], agent_chat_message("Claude in core", "Check the build"));

  const auto [gone_failed, gone] =
      program.tool("send_to_chat", {{"chat", "codexd:Plan the party@this"}, {"text", "hi"}});
  EXPECT_TRUE(gone_failed);
  EXPECT_TRUE(gone.starts_with("“Plan the party” isn't in Codex's chat list on ")) << gone;
  EXPECT_EQ(program.taken().size(), 1u);
}

TEST(CodexChatsProgram, WithoutWindowsTheChatsAreListedButNothingIsSent) {
  CodexChatsProgram program(nullptr);
  ASSERT_TRUE(program.started());
  const auto [list_failed, listed] = program.tool("list_chats", {});
  ASSERT_FALSE(list_failed) << listed;
  EXPECT_EQ(codex_chat_lines(listed, "Codex Desktop on ").size(), 2u) << listed;
  const auto [send_failed, sent] =
      program.tool("send_to_chat", {{"chat", "codexd:Plan the trip@this"}, {"text", "hi"}});
  EXPECT_TRUE(send_failed);
  EXPECT_FALSE(sent.starts_with("Sent")) << sent;
  EXPECT_TRUE(program.taken().empty());
}

}  // namespace
}  // namespace tovan::test
