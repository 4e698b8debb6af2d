// The real program with the fake `codex` on PATH: its start-up registration
// makes the model list ask Codex for its models.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/loopback_http.h"
#include "support/ports.h"
#include "support/program.h"
#include "support/wait.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CodexProgram, TheModelListShowsCodexModels) {
  ProgramSandbox box;
  const int port = free_tcp_port();
  fs::create_directories(box.data_dir());
  write_file(box.data_dir() / "settings.json",
             fmt::format(R"({{"port": {}, "use_bridge": false, "ollama_url": "http://127.0.0.1:1",
                             "access_code": "tovan-abcd-efgh-jkmn"}})",
                         port));
  const fs::path bin = box.root() / "bin";
  const fs::path codex_home = box.root() / "codex-home";
  fs::create_directories(bin);
  fs::create_directories(codex_home);
  fs::create_symlink(FAKE_CODEX_BINARY, bin / "codex");
  write_file(codex_home / "models_cache.json",
             R"({"models":[{"slug":"gpt-x","visibility":"list","display_name":"GPT X"},{"slug":"quiet","visibility":"hide"}]})");
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ScopedEnv path_env("PATH", path.c_str());
  ScopedEnv home_env("CODEX_HOME", codex_home.c_str());
  ScopedEnv script_env("FAKE_CODEX_SCRIPT", nullptr);

  const pid_t pid = box.start({"--minimized"});
  ASSERT_TRUE(box.wait_for_log("Started Tovan Desktop"));
  std::string seen;
  const bool listed = wait_until([&] {
    auto reply = send_http(port, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Authorization: Bearer tovan-abcd-efgh-jkmn\r\n\r\n");
    seen = reply.body;
    return reply.status == 200 && seen.find("codex-cli/gpt-x") != std::string::npos;
  }, std::chrono::seconds(30));
  EXPECT_TRUE(listed) << seen;
  EXPECT_EQ(seen.find("codex-cli/quiet"), std::string::npos);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(box.wait(pid), 0);
}

}  // namespace
}  // namespace tovan::test
