#include "bridges/codex/codex_stores.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/codex_env.h"
#include "support/temp_dir.h"

namespace tovan::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CodexEnv;
using test::read_file;
using test::write_file;

TEST(CodexStores, SessionsAreSavedCompactlyAndABrokenFileIsKeptAside) {
  const struct {
    const char* before;  // nullptr: no file
    bool kept_aside;
  } cases[] = {{nullptr, false}, {"[1,2]", true}, {"{\"a\":", true}, {"{\"tovan:x\":3}", true}, {"{\"tovan:old\":\"s0\"}", false}};
  for (const auto& c : cases) {
    CodexEnv env;
    const fs::path file = env.data() / "codex-sessions.json";
    fs::create_directories(env.data());
    if (c.before) write_file(file, c.before);
    EXPECT_EQ(codex_session_of("tovan:x"), std::nullopt) << c.before;
    EXPECT_EQ(save_codex_sessions("tovan:x", "s1"), std::nullopt);
    auto saved = json::parse(read_file(file));
    EXPECT_EQ(saved["tovan:x"], "s1");
    EXPECT_EQ(read_file(file).find(' '), std::string::npos);
    EXPECT_EQ(fs::exists(env.data() / "codex-sessions.json.bad"), c.kept_aside) << c.before;
    EXPECT_FALSE(fs::exists(env.data() / "codex-sessions.json.tmp"));
    EXPECT_EQ(codex_session_of("tovan:x"), "s1");
    if (c.before && !c.kept_aside) {
      EXPECT_EQ(saved["tovan:old"], "s0");
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(CodexStores, AFailedSaveKeepsTheMapAsItWas) {
  CodexEnv env;
  ASSERT_EQ(save_codex_sessions("tovan:a", "s1"), std::nullopt);
  // A folder where the file should go makes the rename fail.
  fs::remove(env.data() / "codex-sessions.json");
  fs::create_directories(env.data() / "codex-sessions.json" / "x");
  auto failed = save_codex_sessions("tovan:a", "s2");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(codex_session_of("tovan:a"), "s1");
}

TEST(CodexStores, RunStateFollowsTheRolloutStamp) {
  CodexEnv env;
  // No rollout: nothing recorded, nothing reported.
  EXPECT_EQ(save_codex_run_state("s1", "boom"), std::nullopt);
  EXPECT_EQ(codex_run_state_of("s1"), std::nullopt);
  EXPECT_FALSE(fs::exists(env.data() / "codex-run-state.json"));

  const auto rollout = env.rollout("s1", {CodexEnv::session_meta("s1", "/w")});
  const auto stamp = rollout_stamp(rollout);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_TRUE(stamp->starts_with(std::to_string(fs::file_size(rollout)) + ":"));
  EXPECT_EQ(save_codex_run_state("s1", "boom"), std::nullopt);
  EXPECT_EQ(read_file(env.data() / "codex-run-state.json"),
            json({{"s1", {{"error", "boom"}, {"stamp", *stamp}}}}).dump());
  EXPECT_EQ(save_codex_run_state("s1", ""), std::nullopt);
  EXPECT_EQ((*codex_run_state_of("s1"))["error"], "");
  EXPECT_EQ(rollout_stamp(env.root() / "missing"), std::nullopt);
}

TEST(CodexRuns, AStopNeverReachesAFinishedRun) {
  auto spawn = [] { return platform::spawn_process({"sleep", "30"}).value(); };
  platform::Child child;
  auto slot = begin_codex_run("tovan:a", [&]() -> std::expected<pid_t, std::string> {
    child = spawn();
    return child.pid;
  });
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(begin_codex_run("tovan:a", [] { return std::expected<pid_t, std::string>(1); }).error(),
            "Codex is already working in that chat.");
  EXPECT_EQ(begin_codex_run("tovan:b", [] { return std::expected<pid_t, std::string>(std::unexpect, "no"); }).error(),
            "no");
  EXPECT_FALSE(codex_run_active("tovan:b"));
  add_codex_run_key("s1", *slot);
  EXPECT_TRUE(codex_run_active("s1"));
  EXPECT_FALSE(stop_codex_run("unknown"));

  finish_codex_run(*slot);
  EXPECT_FALSE(stop_codex_run("s1"));  // finished: no signal
  EXPECT_TRUE(platform::process_ended(child.pid).value() == false);
  (*slot)->finished = false;
  EXPECT_TRUE(stop_codex_run("tovan:a"));
  EXPECT_EQ(platform::wait_process(child.pid), -1);
  remove_codex_run_keys({"tovan:a", "s1"}, *slot);
  EXPECT_FALSE(codex_run_active("tovan:a"));
  EXPECT_FALSE(codex_run_active("s1"));
}

TEST(CodexRuns, KeysOfAnotherRunAreNotRemoved) {
  auto first = begin_codex_run("tovan:c", [] { return std::expected<pid_t, std::string>(999'999); });
  auto second = begin_codex_run("tovan:d", [] { return std::expected<pid_t, std::string>(999'998); });
  add_codex_run_key("shared", *first);
  add_codex_run_key("shared", *second);
  remove_codex_run_keys({"tovan:c", "shared"}, *first);
  EXPECT_TRUE(codex_run_active("shared"));
  remove_codex_run_keys({"tovan:d", "shared"}, *second);
  EXPECT_FALSE(codex_run_active("shared"));
}

}  // namespace
}  // namespace tovan::codex
