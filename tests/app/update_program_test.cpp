// The whole self-update through the real program: a copy of it in a temporary
// folder updates itself from the fake update service, starts the new copy and
// ends; the new copy takes over.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/update_service.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The processes whose program file is this path.
std::vector<pid_t> processes_of(const fs::path& program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) == program) out.push_back(std::stoi(name));
  }
  return out;
}

// Ends what runs from the program file when the test ends, passed or not.
struct StopProcessesOf {
  fs::path program;
  ~StopProcessesOf() {
    for (pid_t pid : processes_of(program)) ::kill(pid, SIGKILL);
  }
};

std::string manifest(const std::string& version, const std::string& url) {
  return nlohmann::json{{"version", version}, {"url", url}}.dump();
}

TEST(UpdateProgram, ACopyUpdatesItselfAndTheNewCopyTakesOver) {
  test::ProgramSandbox box;
  box.write_default_settings(test::free_tcp_port());
  const auto program = box.root() / "bin" / "tovan-desktop";
  const auto old_copy = box.root() / "bin" / "tovan-desktop.old.exe";
  fs::create_directories(program.parent_path());
  // Without its debug sections the copy is less than half the size to serve and check.
  auto stripped = platform::run_process({"strip", "--strip-debug", "-o", program.string(), test::program_path()}, "");
  if (!stripped || stripped->exit_code != 0) {
    fs::remove(program);
    fs::copy_file(test::program_path(), program);
  }
  StopProcessesOf stop{program};

  // The new version is this same build, signed with the test's key; once it
  // runs, the service lists this version, so it stays.
  const auto bytes = test::read_file(program);
  test::UpdateSigner signer;
  test::FakeUpdateService service;
  const auto url = service.offer("tovan-desktop-0.8.28", bytes, signer);
  service.answer("/downloads/desktop.json", {{200, manifest("0.8.28", url)}, {200, manifest("0.8.27", url)}});
  const auto overrides = box.root() / "overrides.json";
  test::write_file(overrides, nlohmann::json{{"services", {{"update", service.base_url()}}},
                                             {"timings", {{"update_first_check", 300}}},
                                             {"update_public_key", signer.public_key_hex()}}
                                  .dump());
  test::ScopedEnv use_overrides("TOVAN_TEST_OVERRIDES", overrides.c_str());

  const pid_t old_pid = box.start({"--minimized"}, "old", program);
  ASSERT_TRUE(box.wait_for_log("Updated to the new version", 240s)) << test::read_file(box.log_file());
  // Until the old copy has gone, the new one waits and its file stays aside.
  EXPECT_TRUE(fs::exists(old_copy));
  EXPECT_EQ(box.wait(old_pid, 30s), 0);

  ASSERT_TRUE(box.wait_for_log("Started Tovan Desktop 0.8.27 (--after-update)", 60s)) << test::read_file(box.log_file());
  // The new copy checks again and finds itself current; its start removed the old file.
  auto manifest_reads = [&] {
    const auto targets = service.requested_targets();
    return std::count(targets.begin(), targets.end(), "/downloads/desktop.json");
  };
  test::wait_until([&] { return manifest_reads() >= 2; }, 60s);
  const auto targets = service.requested_targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/downloads/desktop.json"), 2);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/downloads/tovan-desktop-0.8.28"), 1);
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_EQ(processes_of(program).size(), 1u);
  EXPECT_EQ(test::read_file(program), bytes);
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);

  const auto log = test::read_file(box.log_file());
  size_t at = 0;
  for (const auto* line : {"Started Tovan Desktop 0.8.27 (--minimized)", "Updating itself to 0.8.28",
                           "Downloaded version update (", "Updated to the new version", "Asked to stop (code 0)",
                           "Stopped", "Started Tovan Desktop 0.8.27 (--after-update)"}) {
    const auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("Couldn't update itself"), std::string::npos) << log;

  for (pid_t pid : processes_of(program)) ::kill(pid, SIGTERM);
  EXPECT_TRUE(test::wait_until([&] { return processes_of(program).empty(); }, 30s));
}

}  // namespace
}  // namespace tovan
