// Sending a large file to a linked PC on the local network, beside curl. The
// Release program runs twice, in two network namespaces joined by a veth pair
// (made here, removed at the end): A holds B as a linked machine. Each round
// sends a 1 GB file with A's send_files command (through A's window bridge)
// and, from A's namespace, posts the same file with curl straight to B's
// inbox route with B's access code; rounds interleave, medians are printed
// with the machine's load. Then both programs' peak memory (VmHWM) beside
// their resident memory when idle. Needs root (namespaces) and curl.
// TOVAN_BENCH_SEND_ROUNDS sets the rounds (default 3, at least 3).
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/loopback_http.h"
#include "support/netns.h"
#include "support/ports.h"
#include "support/program.h"
#include "support/wait.h"
#include "support/window_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace tovan::test;

namespace {

constexpr const char* k_code_a = "tovan-bnch-send-aaaa";
constexpr const char* k_code_b = "tovan-bnch-send-bbbb";
// Decimal gigabyte, so dividing by 1e6 gives 1,000 MB and the rates below come out in MB/s, not
// MiB/s.
constexpr uint64_t k_size = 1'000'000'000;

// The key carries its colon ("VmRSS:"), and atol skips the blanks after it and stops at the unit,
// so a line "VmRSS:   5120 kB" gives 5120. The result is -1 when the process is gone or has no
// such line.
long status_kib(pid_t pid, std::string_view key) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  return -1;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load average {} {} {}", a, b, c);
}

// Takes a copy, so the caller's figures stay in round order. The list must not be empty. With an
// even count it returns the upper of the two middle values: index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Has to run before the program starts, and before anything else is written to the data folder,
// because it creates that folder.
void write_settings(ProgramSandbox& box, int port, const char* pc, const char* code) {
  fs::create_directories(box.data_dir());
  std::ofstream(box.data_dir() / "settings.json")
      << Json{{"port", port}, {"pc_id", pc}, {"access_code", code}, {"use_bridge", false},
              {"ollama_url", "http://127.0.0.1:1"}, {"use_claude_desktop", false}}
             .dump();
}

// A missing inbox gives an empty loop through the error code. It runs after each transfer, outside
// the timed part, so the 1 GB copies don't pile up on the disk.
void clear_inbox(ProgramSandbox& box) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box.root() / "home" / "Documents" / "Tovan" / "Inbox", ec))
    fs::remove(e.path(), ec);
}

}  // namespace

int main() {
  // Declared first, so it is destroyed last, after the window and both sandboxes that use its
  // namespaces.
  NetnsPair net;
  if (!net.ok()) {
    std::printf("send: no network namespaces here (%s); nothing measured\n", net.error().c_str());
    // Success on purpose: a machine without namespaces has nothing to measure, which is not a
    // failed bench.
    return 0;
  }
  int rounds = 3;
  // Text that isn't a number reads as 0 and is raised to 3, so the median has three rounds or
  // more; "5" gives 5.
  if (const char* r = std::getenv("TOVAN_BENCH_SEND_ROUNDS")) rounds = std::max(3, std::atoi(r));
  // One number serves both programs, since each namespace has its own set of ports.
  const int port = free_tcp_port();
  ProgramSandbox a, b;
  write_settings(a, port, "benchpca1", k_code_a);
  write_settings(b, port, "benchpcb2", k_code_b);
  a.set_env("COMPUTERNAME", "Alpha");
  b.set_env("COMPUTERNAME", "Bravo");
  a.set_netns(net.name_a());
  b.set_netns(net.name_b());
  const std::string b_reach = fmt::format("{}:{}", net.address_b(), port);
  // Must be on disk before A starts below. The code here has to equal the access code in B's
  // settings, and the reach has to name B's port.
  std::ofstream(a.data_dir() / "machines.json")
      << Json::array({{{"name", "Bravo"}, {"reach", b_reach}, {"code", k_code_b}}}).dump(2);

  std::unique_ptr<WindowClient> window;
  // The pointer lives outside the lambda because the window is used in every round, while its
  // construction has to happen inside A's namespace.
  net.run_in_a([&] { window = std::make_unique<WindowClient>(a); });
  const pid_t b_pid = b.start({"--minimized"}, "bravo");
  if (!window || !window->ready()) {
    std::fprintf(stderr, "send: program A's window did not open: %s\n", window ? window->failure().c_str() : "");
    return 1;
  }
  // Without this wait the first round would time B's start-up as well, or fail.
  bool b_up = false;
  net.run_in_a([&] {
    b_up = wait_until([&] { return send_http_to(net.address_b(), port,
                                                "GET /v1/tovan/peer/hello HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
                                       .status == 200; },
                      std::chrono::seconds(30));
  });
  if (!b_up) {
    std::fprintf(stderr, "send: program B's API did not answer\n");
    return 1;
  }

  const fs::path file = a.root() / "big.bin";
  {
    // The inner scope closes the stream, so the last buffered bytes are in the file before it is
    // sent.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xff);
    // 1,000,000,000 bytes are 953 whole blocks of 1,048,576 and a last piece of 707,072, which the
    // min cuts to size.
    for (uint64_t written = 0; written < k_size; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), k_size - written)));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Read before the first transfer, as the base that the growth figures subtract from the peaks.
  const long a_idle = status_kib(window->pid(), "VmRSS:"), b_idle = status_kib(b_pid, "VmRSS:");

  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    CommandReply reply;
    const auto start = Clock::now();
    net.run_in_a([&] {
      reply = window->invoke("send_files", {{"name", "Bravo"}, {"paths", Json::array({file.string()})}},
                             std::chrono::minutes(10));
    });
    const double s_ours = std::chrono::duration<double>(Clock::now() - start).count();
    // On success the reply is a list of lines and the first one tells how the file fared. Any
    // other reply is dumped as JSON so the error message can show it.
    const std::string line = reply.ok && reply.value.is_array() && !reply.value.empty() ? reply.value[0].get<std::string>() : reply.value.dump();
    if (!line.starts_with("Sent ")) {
      std::fprintf(stderr, "send: send_files failed: %s\n", line.c_str());
      return 1;
    }
    clear_inbox(b);

    const auto curl_start = Clock::now();
    // The empty "Expect:" header keeps curl from pausing for a 100 Continue before the body. With
    // the body sent to /dev/null, the output is the status code alone, which the check below
    // compares with "200".
    auto curl = tovan::platform::run_process(
        NetnsPair::inside_program(net.name_a(),
                                  {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-T", file.string(),
                                   "-H", "Expect:", "-H", fmt::format("Authorization: Bearer {}", k_code_b),
                                   fmt::format("http://{}/v1/tovan/inbox/stream?name=curl.bin", b_reach)}),
        "");
    const double s_curl = std::chrono::duration<double>(Clock::now() - curl_start).count();
    if (!curl || curl->out != "200") {
      std::fprintf(stderr, "send: curl failed: %s\n", curl ? curl->out.c_str() : curl.error().c_str());
      return 1;
    }
    clear_inbox(b);
    // 1,000 MB over the seconds taken: 8 s gives 125 MB/s.
    ours.push_back(static_cast<double>(k_size) / 1e6 / s_ours);
    theirs.push_back(static_cast<double>(k_size) / 1e6 / s_curl);
    std::printf("  round %d: send_files %.1f MB/s, curl %.1f MB/s\n", round + 1, ours.back(), theirs.back());
  }
  // Both programs must still be running here, as their /proc entries go with them. VmHWM is the
  // highest since each process began, so a peak during start-up counts too.
  const long a_peak = status_kib(window->pid(), "VmHWM:"), b_peak = status_kib(b_pid, "VmHWM:");
  const double o = median(ours), c = median(theirs);
  std::printf("send: 1 GB file from A to B over a veth pair, median of %d interleaved rounds, %s\n", rounds,
              load_average().c_str());
  std::printf("  send_files  %8.1f MB/s\n", o);
  std::printf("  curl        %8.1f MB/s\n", c);
  // A ratio of the two medians, not a median of the rounds' ratios: 400 against 500 MB/s prints
  // 0.80.
  std::printf("  ratio       %8.2f (send_files / curl; target >= 0.80)\n", o / c);
  std::printf("  A: idle %.1f MiB, peak (VmHWM) %.1f MiB, growth %.1f MiB (target <= 32)\n", a_idle / 1024.0,
              a_peak / 1024.0, (a_peak - a_idle) / 1024.0);
  std::printf("  B: idle %.1f MiB, peak (VmHWM) %.1f MiB, growth %.1f MiB (target <= 32)\n", b_idle / 1024.0,
              b_peak / 1024.0, (b_peak - b_idle) / 1024.0);
  std::error_code ec;
  fs::remove(file, ec);
  return 0;
}
