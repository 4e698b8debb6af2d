// The agents' chat tools in the running program, which reaches its own API on
// loopback: with two-step verification on, its own calls still pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agents/chat_tools.h"
#include "core/codes.h"
#include "support/loopback_http.h"
#include "support/ports.h"
#include "support/program.h"
#include "support/sqlite_files.h"
#include "support/wait.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ChatToolsProgram, ListsThisPcsChatsWithTwoStepVerificationOn) {
  ProgramSandbox box;
  const int port = free_tcp_port();
  fs::create_directories(box.data_dir());
  write_file(box.data_dir() / "settings.json",
             fmt::format(R"({{"port": {}, "use_bridge": false, "ollama_url": "http://127.0.0.1:1",
                             "access_code": "tovan-abcd-efgh-jkmn", "require_2fa": true,
                             "totp_secret": "JBSWY3DPEHPK3PXP"}})",
                         port));
  // A Claude Code chat, and Codex desktop threads: one from the app, one a
  // command-line run ("exec"), which the desktop list leaves out.
  const fs::path home = box.root() / "home";
  const fs::path project = home / ".claude" / "projects" / "-work-x";
  fs::create_directories(project);
  write_file(project / "s1.jsonl",
             json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "Tidy the\nnotes"}}}}.dump() + "\n");
  fs::create_directories(home / ".codex");
  {
    CodexStateDb db(home / ".codex" / "state_4.sqlite", Journal::wal);
    db.project("p", "Site");
    db.root("/srv/site", "p");
    db.thread({.id = "t1", .name = "Fix the header", .updated_at_ms = 1234, .cwd = "/srv/site/web"});
    db.thread({.id = "t2", .name = "Batch run", .updated_at_ms = 2000, .source = "exec"});
  }
  const pid_t pid = box.start({"--minimized"});
  ASSERT_TRUE(box.wait_for_log("Started Tovan Desktop"));
  ASSERT_TRUE(wait_until([&] {
    return send_http(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status != 0;
  }));
  // The phone's own request without verification is turned away.
  const auto phone = send_http(port, "GET /v1/tovan/cli/chats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                     "Authorization: Bearer tovan-abcd-efgh-jkmn\r\n\r\n");
  EXPECT_NE(phone.status, 200);

  const json message = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", "list_chats"}, {"arguments", json::object()}}}};
  const std::string body = message.dump();
  const auto reply = send_http(port, fmt::format("POST /v1/tovan/tools/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                 "Connection: close\r\nContent-Type: application/json\r\n"
                                                 "Content-Length: {}\r\n\r\n{}",
                                                 body.size(), body));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json result = json::parse(reply.body)["result"];
  EXPECT_FALSE(result.contains("isError"));
  const std::string text = result["content"][0]["text"];
  const std::string name = one_line(pc_name());
  EXPECT_NE(text.find(fmt::format("Claude CLI on {}: \"Tidy the notes\" (chat: cli:s1@this)", name)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("Codex Desktop on {} in Site: \"Fix the header\" (chat: codexd:Fix the header@this)",
                                  name)),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Batch run"), std::string::npos) << text;
  EXPECT_EQ(text.find("Not answering just now"), std::string::npos) << text;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(box.wait(pid), 0);
}

}  // namespace
}  // namespace tovan::test
