#include "bridges/codex/codex_locations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "core/services.h"
#include "support/codex_env.h"
#include "support/temp_dir.h"

namespace tovan::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CodexEnv;
using test::ScopedEnv;

TEST(CodexLocations, ProgramFileRuleAppendsExtensionsInOrder) {
  const struct {
    const char* candidate;
    std::set<std::string> files;
    std::optional<std::string> want;
  } cases[] = {
      {"C:/bin/codex", {"C:/bin/codex.cmd", "C:/bin/codex.bat"}, "C:/bin/codex.cmd"},
      {"C:/bin/codex", {"C:/bin/codex.exe", "C:/bin/codex.cmd"}, "C:/bin/codex.exe"},
      {"C:/bin/codex", {"C:/bin/codex.com"}, "C:/bin/codex.com"},
      {"C:/bin/codex", {"C:/bin/codex"}, std::nullopt},  // no extension: never the bare name
      {"C:/bin/codex", {}, std::nullopt},
      {"C:/bin/codex.js", {"C:/bin/codex.js"}, "C:/bin/codex.js"},
      {"C:/bin/codex.js", {"C:/bin/codex.js.cmd"}, "C:/bin/codex.js.cmd"},  // appended, never replacing
      {"C:/bin/codex.js", {"C:/bin/codex.cmd"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto is_file = [&](const std::string& p) { return c.files.contains(p); };
    EXPECT_EQ(find_program_file(c.candidate, is_file), c.want) << c.candidate;
  }
}

TEST(CodexLocations, SessionIds) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"-abc", false},
      {"a-b_C9", true},
      {"a.b", false},
      {"a b", false},
      {"a/b", false},
      {"\xc3\xa9t\xc3\xa9", false},
      {"019a-4d2c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_session_id(c.id), c.valid) << c.id;
}

TEST(CodexLocations, HomeCodexHomeAndProgram) {
  test::TempDir dir;
  {
    ScopedEnv profile("USERPROFILE", nullptr);
    ScopedEnv home("HOME", nullptr);
    ScopedEnv codex("CODEX_HOME", nullptr);
    EXPECT_EQ(home_dir(), fs::path("/nonexistent-home"));
    EXPECT_EQ(codex_home(), fs::path("/nonexistent-home/.codex"));
    EXPECT_EQ(codex_exe(), "codex");
  }
  {
    ScopedEnv profile("USERPROFILE", "relative/home");
    EXPECT_EQ(home_dir(), fs::path("/nonexistent-home"));
  }
  ScopedEnv profile("USERPROFILE", nullptr);
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv codex("CODEX_HOME", nullptr);
  EXPECT_EQ(home_dir(), dir.path());
  EXPECT_EQ(codex_home(), dir.path() / ".codex");
  const fs::path own = dir.path() / ".local" / "bin" / "codex";
  fs::create_directories(own.parent_path());
  test::write_file(own, "#!/bin/sh\n");
  EXPECT_EQ(codex_exe(), "codex");  // not runnable
  ::chmod(own.c_str(), 0755);
  EXPECT_EQ(codex_exe(), own.string());
  ScopedEnv set("CODEX_HOME", "/elsewhere/codex");
  EXPECT_EQ(codex_home(), fs::path("/elsewhere/codex"));
}

TEST(CodexLocations, BareNamesAreFoundInPathInOrder) {
  test::TempDir dir;
  for (const char* d : {"a", "b"}) fs::create_directories(dir.path() / d);
  test::write_file(dir.path() / "b" / "tool", "");
  ::chmod((dir.path() / "b" / "tool").c_str(), 0755);
  const std::string path = (dir.path() / "a").string() + ":" + (dir.path() / "b").string();
  ScopedEnv env("PATH", path.c_str());
  EXPECT_EQ(hidden_command("tool").program, (dir.path() / "b" / "tool").string());
  test::write_file(dir.path() / "a" / "tool", "");
  ::chmod((dir.path() / "a" / "tool").c_str(), 0755);
  EXPECT_EQ(hidden_command("tool").program, (dir.path() / "a" / "tool").string());
  EXPECT_EQ(hidden_command("missing").program, "missing");
  EXPECT_EQ(hidden_command("/x/tool").program, "/x/tool");

  const auto command = codex_command("codex", "/w", "gpt-x", std::nullopt);
  EXPECT_EQ(command.args, (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--model", "gpt-x", "-"}));
  EXPECT_EQ(command.cwd, fs::path("/w"));
  EXPECT_EQ(codex_command("codex", "/w", "gpt-x", std::string("s1")).args,
            (std::vector<std::string>{"exec", "resume", "--json", "--skip-git-repo-check", "--model", "gpt-x", "s1", "-"}));
}

TEST(CodexLocations, RolloutsAreFoundByTheirNameEndingOnly) {
  CodexEnv env;
  EXPECT_EQ(find_rollout(env.codex_home(), "-abc").error(), "That isn't a Codex session id.");
  EXPECT_EQ(find_rollout(env.codex_home(), std::string(129, 'a')).error(), "That isn't a Codex session id.");
  EXPECT_EQ(find_rollout(env.codex_home(), "s1").error(), "That Codex session isn't on this computer.");
  const auto file = env.rollout("s1", {CodexEnv::session_meta("s1", "/w")}, "2026/01/02");
  EXPECT_EQ(find_rollout(env.codex_home(), "s1").value(), file);
  EXPECT_EQ(find_rollout(env.codex_home(), "1").error(), "That Codex session isn't on this computer.");
  // Links and pipes named like rollouts are not collected.
  const fs::path sessions = env.codex_home() / "sessions";
  fs::create_symlink(file, sessions / "rollout-x-s2.jsonl");
  ::mkfifo((sessions / "rollout-x-s3.jsonl").c_str(), 0600);
  test::write_file(sessions / "rollout-x-s4.JSONL", "");
  for (const char* id : {"s2", "s3", "s4"}) EXPECT_FALSE(find_rollout(env.codex_home(), id).has_value()) << id;
  std::vector<fs::path> all;
  collect_jsonl_files(sessions, all);
  EXPECT_EQ(all, std::vector<fs::path>{file});
}

TEST(CodexLocations, ModelRowsOfTheCache) {
  const json models = json::parse(R"([
    {"slug":"gpt-5","visibility":"list","display_name":"GPT-5"},
    {"slug":"hidden","visibility":"hide"},
    {"slug":"gpt-x","visibility":"list"},
    {"slug":"odd","visibility":"list","display_name":3},
    {"visibility":"list","display_name":"no slug"},
    {"slug":7,"visibility":"list"},
    "gpt-4"
  ])");
  const auto rows = codex_model_entries(models);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], json::parse(R"({"id":"codex-cli/gpt-5","object":"model","owned_by":"codex-cli","name":"GPT-5"})"));
  EXPECT_EQ(rows[1]["name"], "gpt-x");
  EXPECT_EQ(rows[2]["name"], "odd");
  EXPECT_TRUE(codex_model_entries(json::object()).empty());
}

TEST(CodexLocations, VersionCheck) {
  CodexEnv env;
  EXPECT_TRUE(codex_cli_installed());
  env.script({{"version_exit", 3}});
  EXPECT_FALSE(codex_cli_installed());
  set_timing_for_tests("codex_check_limit", 300);
  env.script({{"version_sleep_ms", 60'000}});
  EXPECT_FALSE(codex_cli_installed());  // killed, not waited for
  set_timing_for_tests("codex_check_limit", std::nullopt);
  fs::remove(env.bin() / "codex");
  EXPECT_FALSE(codex_cli_installed());
}

}  // namespace
}  // namespace tovan::codex
