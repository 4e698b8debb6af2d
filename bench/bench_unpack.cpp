// The unpacker of downloaded voices beside `tar -xjf` on the speech engine's
// archive as a user downloads it: a 200 MB .tar.bz2 of its bin and lib
// folders (large libraries that hardly compress, a few small files). Rounds
// alternate between the two; medians and peak memory are printed.
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_targets.h"
#include "platform/process.h"
#include "platform/unpack.h"

namespace fs = std::filesystem;
using namespace tovan;

namespace {

// Joins the first three fields of /proc/loadavg; if the file can't be read the strings stay empty
// and the result is just two spaces, so a round is still printed.
std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Fills the buffer eight bytes at a time, so a tail shorter than eight would stay zero; the sizes
// used here all divide by eight. The whole file is built in memory first, which is why the 120 MiB
// library counts towards this process's peak printed at the end.
void write_noise(const fs::path& path, size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);  // reproducible filler, not a secret
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Works on its own copy, so the caller's order is kept. Needs at least one value; five rounds give
// v[2], and an even count would give the upper of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("tovan-bench-unpack-{}", ::getpid());
  const std::string base = "sherpa-onnx-v1.13.8-linux-x64-shared";
  fs::create_directories(root / "src" / base / "bin");
  fs::create_directories(root / "src" / base / "lib");
  write_noise(root / "src" / base / "lib" / "libonnxruntime.so.1.17.1", 120u << 20, 1);
  write_noise(root / "src" / base / "lib" / "libsherpa-onnx-c-api.so", 60u << 20, 2);
  write_noise(root / "src" / base / "bin" / "sherpa-onnx-offline-tts", 20u << 20, 3);
  for (int i = 0; i < 40; ++i)
    std::ofstream(root / "src" / base / "bin" / fmt::format("tool-{}", i)) << std::string(4096, 'a' + i % 26);
  const auto archive = root / "engine.tar.bz2";
  fmt::print("making {} …\n", archive.string());
  std::fflush(stdout);
  // With -C the names in the archive start at the base folder and not at the temporary path.
  auto made = platform::run_process({"tar", "-cjf", archive.string(), "-C", (root / "src").string(), base}, "");
  if (!made || made->exit_code != 0) {
    fmt::print("tar couldn't make the archive\n");
    return 1;
  }
  fs::remove_all(root / "src");
  fmt::print("archive: {:.0f} MB\n", static_cast<double>(fs::file_size(archive)) / 1e6);

  std::vector<double> ours, theirs;
  platform::UnpackOptions options;
  options.max_bytes = platform::k_unpack_max_bytes;
  options.max_entries = platform::k_unpack_max_entries;
  for (int round = 0; round < 5; ++round) {
    for (int side = 0; side < 2; ++side) {
      // Both sides unpack into the same folder, emptied before the clock starts so that deleting
      // the last round's files isn't timed.
      const auto dest = root / "out";
      fs::remove_all(dest);
      fs::create_directories(dest);
      const auto start = std::chrono::steady_clock::now();
      bool ok = false;
      // Even sums are the unpacker's turn: round 0 runs it first, round 1 runs tar first, so
      // neither side always follows the other. Each still gets five timings.
      if ((side + round) % 2 == 0) {
        ok = platform::unpack_archive(archive, dest, options).has_value();
      } else {
        auto r = platform::run_process({"tar", "-xjf", archive.string(), "-C", dest.string()}, "");
        ok = r && r->exit_code == 0;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!ok) {
        fmt::print("round {} failed\n", round);
        return 1;
      }
      ((side + round) % 2 == 0 ? ours : theirs).push_back(seconds);
      fmt::print("round {} {:>9}: {:.2f} s (load {})\n", round, (side + round) % 2 == 0 ? "unpacker" : "tar -xjf",
                 seconds, load());
    }
  }
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  // For children, ru_maxrss is the largest single process waited for, not a sum, and it also
  // covers the tar that made the archive. Linux gives it in kB.
  getrusage(RUSAGE_CHILDREN, &children);
  const double a = median(ours), b = median(theirs);
  fmt::print("median: unpacker {:.2f} s, tar -xjf {:.2f} s ({:.2f}×)\n", a, b, a / b);
  fmt::print("peak memory: this process {:.1f} MB (the archive making included), tar {:.1f} MB\n",
             static_cast<double>(self.ru_maxrss) / 1024, static_cast<double>(children.ru_maxrss) / 1024);
  // With tar at 10 s, the unpacker meets the target up to 11 s; a miss is printed but doesn't
  // change the exit code.
  bench::print_target("voice archive unpack ≤ 1.1× tar -xjf", fmt::format("{:.2f} s", a), fmt::format("{:.2f} s", b),
                      a <= 1.1 * b);
  fs::remove_all(root);
  return 0;
}
