/*
 * Checks how PC figures are read, first by giving fixed text and bytes to the name, memory-module
 * and nvidia-smi parsers, then by running whole collections. For those, a shell script in a
 * temporary folder at the front of PATH plays nvidia-smi and has to be written before the
 * collection starts. A collection asks it twice, once for memory and once for the card, and the
 * script answers each query from its own branch. The stall and sharing tests follow the script
 * through files it appends to, and the sharing test also holds it back until a file appears.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "media/pc_stats.h"
#include "platform/hardware.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The two cleaners differ: the OS name loses each leading "Microsoft" that a blank follows but
// keeps its marks, while the CPU name loses (R) and (TM) but keeps its maker. Both trim and reduce
// runs of blanks to one space. "Microsoft " is trimmed first, so no blank follows the word and it
// stays. A name with nothing left, such as "(R)(TM)" for a CPU, becomes nullopt.
TEST(PcStatsNames, AreCleanedOfMarksLeadingMakerAndDoubledBlanks) {
  struct Case {
    std::string_view given;
    std::optional<std::string> os, cpu;
  };
  const Case cases[] = {
      {"Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz", "Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz",
       "Intel Core i7-9700K CPU @ 3.60GHz"},
      {"AMD Ryzen(TM)  9 (R) 7950X\t16-Core", "AMD Ryzen(TM) 9 (R) 7950X 16-Core", "AMD Ryzen 9 7950X 16-Core"},
      {"Microsoft Windows 11 Pro", "Windows 11 Pro", "Microsoft Windows 11 Pro"},
      {"  Microsoft Microsoft  Debian GNU/Linux 12 (bookworm) ", "Debian GNU/Linux 12 (bookworm)",
       "Microsoft Microsoft Debian GNU/Linux 12 (bookworm)"},
      {"MicrosoftWindows", "MicrosoftWindows", "MicrosoftWindows"},
      {"", std::nullopt, std::nullopt},
      {" \t ", std::nullopt, std::nullopt},
      {"Microsoft ", "Microsoft", "Microsoft"},  // the line is trimmed first
      {"(R)(TM)", "(R)(TM)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_os_name(c.given), c.os) << c.given;
    EXPECT_EQ(clean_cpu_name(c.given), c.cpu) << c.given;
  }
}

// Builds an SMBIOS entry with the type at 0, the length at 1, the size as two bytes at 0x0C, low
// byte first, and the memory kind at 0x12. 8192 is 0x2000, so 0x00 goes to 0x0C and 0x20 to 0x0D.
std::string memory_entry(unsigned char type, unsigned char length, unsigned size, unsigned char kind) {
  // At least 0x13 bytes are made even for a smaller `length`, so the write at 0x12 stays inside
  // the string. The two extra zero bytes are the empty string area that ends an entry.
  std::string e(std::max<size_t>(length, 0x13) + 2, '\0');
  e[0] = static_cast<char>(type);
  e[1] = static_cast<char>(length);
  e[0x0C] = static_cast<char>(size & 0xFF);
  e[0x0D] = static_cast<char>(size >> 8);
  e[0x12] = static_cast<char>(kind);
  return e;
}

// A code is read only from type 17 with a size other than 0 and a length of at least 0x13. With
// length 0x12 the kind byte is present but outside the formatted part, so it doesn't count;
// cutting the string to 0x12 bytes removes it altogether. Codes 0 and 2 are read but have no name.
TEST(PcStatsMemoryKind, IsReadFromAFittedModulesEntryAndNamedByTheTable) {
  struct Case {
    std::string entry;
    std::optional<unsigned> code;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {memory_entry(17, 0x28, 8192, 26), 26, "DDR4"},
      {memory_entry(17, 0x54, 0x7FFF, 34), 34, "DDR5"},
      {memory_entry(17, 0x13, 0xFFFF, 35), 35, "LPDDR5"},  // size unknown, but fitted
      {memory_entry(17, 0x28, 4096, 24), 24, "DDR3"},
      {memory_entry(17, 0x28, 4096, 20), 20, "DDR"},
      {memory_entry(17, 0x28, 4096, 21), 21, "DDR2"},
      {memory_entry(17, 0x28, 4096, 0), 0u, std::nullopt},
      {memory_entry(17, 0x28, 4096, 2), 2u, std::nullopt},
      {memory_entry(17, 0x28, 0, 26), std::nullopt, std::nullopt},  // empty slot
      {memory_entry(16, 0x28, 4096, 26), std::nullopt, std::nullopt},
      {memory_entry(17, 0x12, 4096, 26), std::nullopt, std::nullopt},  // too short a formatted part
      {memory_entry(17, 0x28, 4096, 26).substr(0, 0x12), std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto code = smbios_memory_type(cases[i].entry);
    EXPECT_EQ(code, cases[i].code) << i;
    EXPECT_EQ(code ? ram_kind_for_code(*code) : std::nullopt, cases[i].kind) << i;
  }
}

// A line counts as a whole or not at all: "[N/A], 8192" adds nothing to the total, and three parts
// are too many. If no line counts the result is nullopt, not zero. A last line without a line
// break is accepted, so the parser can't tell "1000, 81" from a cut "1000, 8192".
TEST(PcStatsNvidiaLines, MemoryLinesAddUpOnlyWhenBothPartsAreNumbers) {
  using Sums = std::optional<std::pair<double, double>>;
  const std::pair<std::string_view, Sums> cases[] = {
      {"1000, 8192\n3000, 8192\n", std::pair{4000.0, 16384.0}},
      {"1000, 8192\r\n3000, 8192\r\n", std::pair{4000.0, 16384.0}},
      {" 12 ,  24 ", std::pair{12.0, 24.0}},
      {"1000, 8192\n[N/A], 8192\nbroken\n1, 2, 3\n", std::pair{1000.0, 8192.0}},
      {"1000, 81", std::pair{1000.0, 81.0}},
      {"[N/A], [N/A]\n", std::nullopt},
      {"", std::nullopt},
      {"No devices were found\n", std::nullopt},
      {"10 MiB, 20\n", std::nullopt},
  };
  for (const auto& [out, sums] : cases) EXPECT_EQ(read_vram_lines(out), sums) << out;
}

// Each field is taken by its position, so a missing one becomes null without moving the others: ",
// 7, 8" has no name but still a load of 7. The first line is used even when it is blank, and a
// later card is not searched for.
TEST(PcStatsNvidiaLines, CardDetailsComeFromTheFirstLineAndMissingPartsAreNull) {
  struct Case {
    std::string_view out;
    std::optional<std::string> name;
    std::optional<double> util, temp, power, limit, fan;
  };
  const Case cases[] = {
      {"NVIDIA GeForce RTX 4090, 35, 61, 120.55, 450.00, 40\nNVIDIA T400, 1, 2, 3, 4, 5\n", "NVIDIA GeForce RTX 4090",
       35, 61, 120.55, 450, 40},
      {"Tesla T4, 0, 40, [N/A], 70.00, [N/A]\n", "Tesla T4", 0, 40, std::nullopt, 70, std::nullopt},
      {"Quadro, 7\n", "Quadro", 7, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {", 7, 8, 9, 10, 11", std::nullopt, 7, 8, 9, 10, 11},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"\n\nlater, 1, 2, 3, 4, 5", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = read_gpu_details(c.out);
    EXPECT_EQ(d.name, c.name) << c.out;
    EXPECT_EQ(d.util, c.util) << c.out;
    EXPECT_EQ(d.temp, c.temp) << c.out;
    EXPECT_EQ(d.power, c.power) << c.out;
    EXPECT_EQ(d.power_limit, c.limit) << c.out;
    EXPECT_EQ(d.fan, c.fan) << c.out;
  }
}

// A folder put first on PATH, with a fake nvidia-smi when the case has one.
class PcStatsCollect : public testing::Test {
 protected:
  // The script branches on its first argument alone, so the collector has to pass the query first.
  // Anything other than a memory query gets the card answer. Calling this again replaces the
  // script.
  void fake_nvidia_smi(const std::string& memory_part, const std::string& card_part) {
    const auto script = bin_ / "nvidia-smi";
    test::write_file(script, "#!/bin/sh\ncase \"$1\" in\n  --query-gpu=memory.*)\n" + memory_part +
                                 "\n  ;;\n  *)\n" + card_part + "\n  ;;\nesac\n");
    ::chmod(script.c_str(), 0755);
  }
  // Runs a collection and checks what must hold on any machine, with or without a card. The JSON
  // object keeps its keys sorted, so the expected list is in alphabetical order.
  json collect() {
    const json stats = collect_pc_stats();
    std::vector<std::string> keys;
    for (const auto& [key, value] : stats.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu_name", "disk_total", "disk_used", "gpu_fan", "gpu_name", "gpu_power",
                                              "gpu_power_limit", "gpu_temp", "gpu_util", "os", "ram_kind", "ram_total",
                                              "ram_used", "unified", "vram_total", "vram_used"}));
    // The fallback is the wrong answer on purpose: a missing key gives true and fails, and a
    // missing total below gives 0 and fails too.
    EXPECT_EQ(stats.value("unified", true), false);
    EXPECT_GT(stats.value("ram_total", 0.0), 0.0);
    EXPECT_GE(stats.value("ram_total", 0.0), stats.value("ram_used", -1.0));
    EXPECT_GT(stats.value("disk_total", 0.0), 0.0);
    EXPECT_GE(stats.value("disk_total", 0.0), stats.value("disk_used", -1.0));
    return stats;
  }
  static void expect_no_card(const json& stats) {
    for (const auto* key : {"gpu_fan", "gpu_name", "gpu_power", "gpu_power_limit", "gpu_temp", "gpu_util", "vram_total",
                            "vram_used"})
      EXPECT_TRUE(stats.at(key).is_null()) << key << " " << stats.dump();
  }

  test::TempDir dir_;
  // These members are initialised in the order they are declared, and each uses the one before it:
  // the folder, then the PATH text, then the variable itself. Changing the order would read a
  // member before it exists.
  fs::path bin_ = [this] {
    fs::create_directories(dir_ / "bin");
    return dir_ / "bin";
  }();
  // The system folders stay on PATH because the fake scripts call head, tr, sleep and wc.
  std::string path_ = bin_.string() + ":/usr/bin:/bin";
  test::ScopedEnv use_path_{"PATH", path_.c_str()};
};

TEST_F(PcStatsCollect, WithoutNvidiaSmiTheCardFiguresAreNullAndTheRestThere) {
  expect_no_card(collect());
}

// Memory is summed over the cards and divided by 1024: 1000 + 3000 = 4000 gives 3.90625, and 8192
// + 8192 = 16384 gives 16. The second card adds nothing else.
TEST_F(PcStatsCollect, TwoCardsAddTheirMemoryAndTheFirstNamesTheCard) {
  fake_nvidia_smi("printf '1000, 8192\\n3000, 8192\\n'",
                  "printf 'NVIDIA RTX A4000, 35, 61, 120.55, 140.00, 40\\nNVIDIA T400, 1, 2, 3, 4, 5\\n'");
  const auto stats = collect();
  EXPECT_EQ(stats["vram_used"], 3.90625);
  EXPECT_EQ(stats["vram_total"], 16.0);
  EXPECT_EQ(stats["gpu_name"], "NVIDIA RTX A4000");
  EXPECT_EQ(stats["gpu_util"], 35.0);
  EXPECT_EQ(stats["gpu_temp"], 61.0);
  EXPECT_EQ(stats["gpu_power"], 120.55);
  EXPECT_EQ(stats["gpu_power_limit"], 140.0);
  EXPECT_EQ(stats["gpu_fan"], 40.0);
}

TEST_F(PcStatsCollect, APowerTheCardLacksIsNullAndTheOtherFiguresStay) {
  fake_nvidia_smi("echo '512, 4096'", "echo 'Tesla T4, 3, 40, [N/A], 70.00, [N/A]'");
  const auto stats = collect();
  EXPECT_TRUE(stats["gpu_power"].is_null());
  EXPECT_TRUE(stats["gpu_fan"].is_null());
  EXPECT_EQ(stats["gpu_power_limit"], 70.0);
  EXPECT_EQ(stats["gpu_name"], "Tesla T4");
  EXPECT_EQ(stats["vram_used"], 0.5);
  EXPECT_EQ(stats["vram_total"], 4.0);
}

// "1000, 81" would be read as valid figures, so only the exit code shows that the output can't be
// used.
TEST_F(PcStatsCollect, AMemoryQueryThatFailsGivesNoMemoryFigures) {
  fake_nvidia_smi("printf '1000, 81'; exit 1", "exit 1");
  expect_no_card(collect());
}

TEST_F(PcStatsCollect, AFloodingOrStalledToolIsKilledAndGivesNulls) {
  // Each query writes 1 MiB without a line break. If the output were used, the run of x would turn
  // up as the card's name.
  fake_nvidia_smi("head -c 1048576 /dev/zero | tr '\\0' 7", "head -c 1048576 /dev/zero | tr '\\0' x");
  expect_no_card(collect());

  // Stalls before writing anything: killed at the limit, children included.
  test::ScopedTimings timings{{"nvidia_smi_limit", 300}};
  const auto pids = dir_ / "pids";
  // `$$` is the script's own process id, written before the sleep so that the test can look for it
  // after the kill.
  fake_nvidia_smi("echo $$ >> " + pids.string() + "; sleep 60; echo '1, 2'",
                  "echo $$ >> " + pids.string() + "; sleep 60; echo 'late, 1, 2, 3, 4, 5'");
  expect_no_card(collect());
  std::istringstream started(test::read_file(pids));
  int count = 0;
  // Signal 0 sends nothing and only asks whether the process exists. One that has ended but isn't
  // reaped still exists, so this waits for both, which may come a little after the collection
  // returns.
  for (pid_t pid; started >> pid; ++count)
    EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10))) << pid;
  EXPECT_EQ(count, 2);
}

TEST_F(PcStatsCollect, CallsDuringACollectionShareItsResult) {
  // Each run adds a line; the first waits until the test lets it go.
  const auto runs = dir_ / "runs";
  const auto go = dir_ / "go";
  const auto body = [&](const std::string& out) {
    return "echo run >> " + runs.string() + "; while [ ! -e " + go.string() + " ]; do sleep 0.05; done; echo \"" + out +
           "\"";
  };
  // The line count is taken after the wait, when the script prints its answer. A count of 1
  // therefore shows that the card query had not started yet and that the second call had run no
  // query of its own.
  fake_nvidia_smi(body("$(wc -l < " + runs.string() + "), 1024"), body("card, 1, 2, 3, 4, 5"));
  auto first = std::async(std::launch::async, [] { return collect_pc_stats(); });
  // The first collection must be under way before the second call is made, or either of them could
  // be the one that starts the queries.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(runs); }));
  auto second = std::async(std::launch::async, [] { return collect_pc_stats(); });
  // The script is let go only once the second call is waiting. Released sooner, the first
  // collection could finish before that call arrived, and it would then start its own.
  ASSERT_TRUE(test::wait_until([] { return pc_stats_waiting_for_tests() == 1; }));
  test::write_file(go, "");
  const auto a = first.get();
  const auto b = second.get();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["vram_used"], 1.0 / 1024);
  EXPECT_EQ(test::read_file(runs), "run\nrun\n");  // one memory query and one card query
}

TEST(PcStatsMachine, IsReadOnceAndMatchesWhatTheSystemSays) {
  const auto& first = machine_description();
  // The same address from both calls shows that the description is kept and not built again.
  EXPECT_EQ(&first, &machine_description());
  // A name the system doesn't give stays nullopt, so the test also holds on a machine without one.
  EXPECT_EQ(first.os, platform::os_pretty_name() ? clean_os_name(*platform::os_pretty_name()) : std::nullopt);
  EXPECT_EQ(first.cpu_name, platform::cpu_model_name() ? clean_cpu_name(*platform::cpu_model_name()) : std::nullopt);
}

}  // namespace
}  // namespace tovan
