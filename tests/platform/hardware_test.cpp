/*
 * Checks the readers that describe the machine and the runner that bounds a tool's time and
 * output. The text readers are fed made-up system text and the SMBIOS reader takes its folder as
 * an argument, so their answers do not depend on the machine. The live readings are held only to
 * relations, such as free not above size, and run_limited is tried on real shell children.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>

#include "platform/hardware.h"
#include "platform/limited_run.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Figures come in kB and are answered in bytes, so 2 kB gives 2048. The order of the lines does
// not matter, a name must match whole (MemTotalX is passed over), and a missing or unreadable
// figure gives no answer rather than a zero.
TEST(HardwareReaders, MeminfoNeedsTotalAndAvailable) {
  const std::pair<std::string_view, std::optional<std::pair<uint64_t, uint64_t>>> cases[] = {
      {"MemTotal:       16384 kB\nMemFree:         1024 kB\nMemAvailable:    4096 kB\n",
       std::pair{16384ull * 1024, 4096ull * 1024}},
      {"MemAvailable: 1 kB\nMemTotal: 2 kB", std::pair{2048ull, 1024ull}},
      {"MemTotalX: 5 kB\nMemTotal: 2 kB\nMemAvailable: 1 kB\n", std::pair{2048ull, 1024ull}},
      {"MemTotal: 2 kB\nMemFree: 1 kB\n", std::nullopt},
      {"MemTotal: lots\nMemAvailable: 1 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = parse_meminfo(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (got) {
      EXPECT_EQ(std::pair(got->total, got->available), *want) << text;
    }
  }
  const auto live = memory_status();
  ASSERT_TRUE(live);
  EXPECT_GT(live->total, 0u);
  EXPECT_LE(live->available, live->total);
}

TEST(HardwareReaders, OsReleaseAndCpuinfoGiveTheirNames) {
  const std::pair<std::string_view, std::optional<std::string>> releases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"NAME=Debian\n", std::nullopt},
  };
  for (const auto& [text, want] : releases) EXPECT_EQ(os_release_pretty_name(text), want) << text;

  const std::pair<std::string_view, std::optional<std::string>> cpus[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU  @ 2.20GHz \nprocessor\t: 1\n"
       "model name\t: Other\n",
       "Intel(R) Xeon(R) CPU  @ 2.20GHz"},
      {"processor\t: 0\nmodel\t\t: 85\n", std::nullopt},
  };
  for (const auto& [text, want] : cpus) EXPECT_EQ(cpuinfo_model_name(text), want) << text;
}

// Instances sort as numbers: as text, 17-10 would come before 17-2. Each raw file holds its
// folder's own name, so the result shows which were read and in what order.
TEST(HardwareReaders, SmbiosEntriesComeInInstanceOrderOfTheirType) {
  test::TempDir root;
  for (const auto* name : {"17-10", "17-2", "16-0", "17-x", "17-0"}) {
    fs::create_directories(root / name);
    test::write_file(root / name / "raw", name);
  }
  fs::create_directories(root / "17-5");  // no raw file: passed over
  EXPECT_EQ(smbios_entries(17, root.path()), (std::vector<std::string>{"17-0", "17-2", "17-10"}));
  EXPECT_TRUE(smbios_entries(17, root / "missing").empty());
}

TEST(HardwareReaders, TheRootVolumeHasASize) {
  const auto space = volume_space("/");
  ASSERT_TRUE(space);
  EXPECT_GT(space->size, 0u);
  EXPECT_LE(space->free, space->size);
  EXPECT_FALSE(volume_space("/no/such/folder"));
}

TEST(LimitedRun, EndsAToolAtItsTimeOrOutputLimit) {
  auto quick = run_limited({"sh", "-c", "echo hello; exit 3"}, 10s, 1024);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->out, "hello\n");
  EXPECT_EQ(quick->exit_code, 3);
  EXPECT_FALSE(quick->cut_off);

  auto flood = run_limited({"sh", "-c", "head -c 1000000 /dev/zero"}, 10s, 4096);
  ASSERT_TRUE(flood);
  EXPECT_TRUE(flood->cut_off);
  EXPECT_EQ(flood->out.size(), 4096u);

  test::TempDir dir;
  const auto pids = dir / "pids";
  // A child that holds the output open and one that closes it but stays.
  for (const auto* script : {"echo $$ > %s; sleep 60 & echo $! >> %s; wait", "echo $$ > %s; exec >&-; sleep 60"}) {
    std::string text = script;
    // Each pass searches from the start, so the path itself must not contain %s, or this would
    // never end.
    for (auto at = text.find("%s"); at != std::string::npos; at = text.find("%s")) text.replace(at, 2, pids.string());
    // In the first script the background sleep keeps the pipe open, so reading does not end by
    // itself; in the second, reading can end while the process stays. The limit has to cover both
    // waits.
    auto stall = run_limited({"sh", "-c", text}, 300ms, 4096);
    ASSERT_TRUE(stall);
    EXPECT_TRUE(stall->cut_off) << script;
    EXPECT_EQ(stall->exit_code, -1);
    std::istringstream started(test::read_file(pids));
    // Signal 0 delivers nothing and only asks whether the pid exists. The first script leaves two
    // pids here, the shell's and the background sleep's; the second leaves one.
    for (pid_t pid; started >> pid;)
      EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }, 10s)) << script << " " << pid;
  }

  auto missing = run_limited({"no-such-tool-here"}, 1s, 16);
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace tovan::platform
