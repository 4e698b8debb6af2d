// The driver shared by every fuzz target:
//   target [--limit SECONDS] FILE_OR_FOLDER...
//                                 runs each file once (the ctest replay; AFL++ with @@)
//   target [--limit SECONDS] --mutate SECONDS FOLDER [CRASH_FOLDER]
//                                 mutates the folder's files in process for that long;
//                                 the input that crashes is written to CRASH_FOLDER
// An input that runs longer than the limit (default 20 s) is a finding too: it
// is named (replay) or saved as "hang-<pid>" (mutation) and the driver ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_target.h"

namespace fs = std::filesystem;

extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<fs::path> inputs_of(const fs::path& path) {
  std::vector<fs::path> out;
  if (fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path))
      if (entry.is_regular_file()) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
  } else {
    out.push_back(path);
  }
  return out;
}

// ---- the time limit per input ------------------------------------------------

// Milliseconds since the driver started when the current input began; 0
// between inputs.
std::atomic<int64_t> g_input_started{0};
int64_t g_limit_ms = 20'000;
// What the watchdog names when an input runs too long (set before it starts).
std::string g_current_name;
void save_current(const std::string& path);
std::string g_hang_path;

int64_t elapsed_ms() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() + 1;
}

// Runs one input with the watchdog armed.
void run_timed(std::string_view input) {
  g_input_started.store(elapsed_ms(), std::memory_order_release);
  tovan::fuzz::run_one(input);
  g_input_started.store(0, std::memory_order_release);
}

// A hung input never returns: the watchdog reports it and ends the process,
// so a long run shows the hang as a finding instead of stalling silently.
void start_watchdog() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int64_t started = g_input_started.load(std::memory_order_acquire);
      if (started == 0 || elapsed_ms() - started <= g_limit_ms) continue;
      std::string note = "input ran longer than " + std::to_string(g_limit_ms / 1000) + " s (a hang): " +
                         g_current_name;
      if (!g_hang_path.empty()) {
        save_current(g_hang_path);
        note += ", saved to " + g_hang_path;
      }
      note += "\n";
      [[maybe_unused]] auto ignored = ::write(2, note.data(), note.size());
      ::_exit(3);
    }
  }).detach();
}

int replay(const std::vector<std::string>& paths) {
  size_t count = 0;
  start_watchdog();
  for (const auto& path : paths) {
    for (const auto& file : inputs_of(path)) {
      g_current_name = file.string();
      run_timed(read_whole(file));
      ++count;
    }
  }
  std::cout << "ran " << count << " inputs\n";
  return count ? 0 : 1;
}

// ---- in-process mutation ----------------------------------------------------

// The input being run, kept where a death callback or signal handler can write it.
std::string g_current;
std::string g_crash_path;

void save_current(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < g_current.size()) {
    const ssize_t n = ::write(fd, g_current.data() + done, g_current.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void save_crash() {
  if (g_crash_path.empty()) return;
  save_current(g_crash_path);
  const char note[] = "crashing input saved\n";
  [[maybe_unused]] auto ignored = ::write(2, note, sizeof note - 1);
}

void on_signal(int signal) {
  save_crash();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Pieces that matter to JSON, HTML, HTTP and our texts; inserted whole.
const std::string_view k_tokens[] = {
    "[",      "]",     "{",    "}",       "\"",      ":",        ",",       "\\u00e9", "\\ud800", "&amp;", "&lt;",
    "<b>",    "</a>",  "\r\n", "\n",      "data: ",  "null",     "true",    "-0",      "1e999",   "\xc3",   "\xff",
    "\xef\xbb\xbf", "18446744073709551616", "\"type\":", "\"content\":", "\"t\":\"req\"", "Content-Length: ",
};

std::string mutate(std::string input, const std::vector<std::string>& pool, std::mt19937_64& random) {
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(random() % n) : 0; };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int s = 0; s < steps; ++s) {
    switch (pick(8)) {
      case 0:  // flip a bit
        if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // set a byte
        if (!input.empty()) input[pick(input.size())] = static_cast<char>(pick(256));
        break;
      case 2:  // cut a span
        if (!input.empty()) {
          const size_t at = pick(input.size());
          input.erase(at, 1 + pick(std::min<size_t>(16, input.size() - at)));
        }
        break;
      case 3:  // insert a token
        input.insert(pick(input.size() + 1), k_tokens[pick(std::size(k_tokens))]);
        break;
      case 4: {  // repeat a span, sometimes many times: deep nesting, long texts
        if (input.empty()) break;
        const size_t at = pick(input.size());
        const size_t length = 1 + pick(std::min<size_t>(8, input.size() - at));
        const std::string span = input.substr(at, length);
        const size_t times = pick(4) == 0 ? 1 + pick(20'000) : 1 + pick(8);
        std::string repeated;
        for (size_t i = 0; i < times && repeated.size() < (1u << 20); ++i) repeated += span;
        input.insert(at, repeated);
        break;
      }
      case 5: {  // splice with another input
        const std::string& other = pool[pick(pool.size())];
        if (other.empty()) break;
        const size_t from = pick(other.size());
        input.insert(pick(input.size() + 1), other.substr(from, 1 + pick(other.size() - from)));
        break;
      }
      case 6:  // cut the end off
        if (!input.empty()) input.resize(pick(input.size()));
        break;
      default: {  // duplicate a line
        const size_t at = input.find('\n', pick(input.size() + 1));
        if (at != std::string::npos) input.insert(at + 1, input.substr(0, at + 1));
        break;
      }
    }
  }
  if (input.size() > (4u << 20)) input.resize(4u << 20);
  return input;
}

int mutate_for(double seconds, const fs::path& corpus, const fs::path& crashes) {
  std::vector<std::string> pool;
  for (const auto& file : inputs_of(corpus)) pool.push_back(read_whole(file));
  if (pool.empty()) pool.emplace_back();
  fs::create_directories(crashes);
  g_crash_path = (crashes / ("crash-" + std::to_string(::getpid()))).string();
  g_hang_path = (crashes / ("hang-" + std::to_string(::getpid()))).string();
  g_current_name = "a mutated input of " + corpus.string();
  start_watchdog();
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_crash);
  for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(signal, on_signal);

  std::mt19937_64 random(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++runs) {
      g_current = mutate(pool[random() % pool.size()], pool, random);
      run_timed(g_current);
      // Keep a few new inputs around so mutations build on one another.
      if (random() % 512 == 0 && g_current.size() < 65536) {
        if (pool.size() < 4096) pool.push_back(g_current);
        else pool[random() % pool.size()] = g_current;
      }
    }
  }
  std::cout << "ran " << runs << " mutated inputs in " << seconds << " s, no crash\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--limit") {
    g_limit_ms = static_cast<int64_t>(std::stod(args[1]) * 1000);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() >= 3 && args[0] == "--mutate")
    return mutate_for(std::stod(args[1]), args[2], args.size() >= 4 ? fs::path(args[3]) : fs::path("fuzz-crashes"));
  if (args.empty()) {
    std::cerr << "usage: " << argv[0] << " [--limit SECONDS] FILE_OR_FOLDER... | [--limit SECONDS] --mutate SECONDS "
                 "CORPUS [CRASHES]\n";
    return 2;
  }
  return replay(args);
}
