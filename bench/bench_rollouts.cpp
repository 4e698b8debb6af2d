// Reads a generated Codex rollout cold, then again after 1 MB was appended
// (only the new bytes should be read), beside jq selecting the same file's
// response items; prints MB/s, the bytes re-read and the peak memory.
// Rounds alternate between the reader and jq; medians are printed.
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bridges/codex/codex_history.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Not for secrets: only varies the generated text.
std::mt19937 rng(20251214);

std::string words(size_t bytes) {
  static const char* k_words[] = {"the", "build", "fails", "because", "parser", "reads", "a", "line", "and",
                                  "returns", "error", "when", "config", "value", "missing", "für", "naïve", "→"};
  std::string out;
  // The length is checked before each word goes in, so the result holds at least `bytes` bytes and
  // runs over by at most 7, the longest word plus its separator less one; 0 gives an empty string.
  // Sizes count UTF-8 bytes, so "für" adds four.
  while (out.size() < bytes) {
    out += k_words[rng() % std::size(k_words)];
    // About one separator in twelve is a newline. dump() escapes it later, so a record still takes
    // one line of the JSONL file.
    out += (rng() % 12 == 0) ? '\n' : ' ';
  }
  return out;
}

// The role also picks the part type: "user" gives input_text, anything else output_text.
json message(const std::string& role, const std::string& text) {
  return {{"type", "response_item"},
          {"payload",
           {{"type", "message"},
            {"role", role},
            {"content", json::array({{{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}}})}}}};
}

// One turn as Codex writes it: markers, context, the prompt, reasoning, a
// tool call with its output, token counts and the answer.
std::string turn(int64_t i) {
  std::string out;
  auto add = [&](json v) {
    // The stamp follows from the turn number: turn 3725 gives minute 62 % 60 = 2, second 5 and
    // millisecond 725, so 10:02:05.725. Records of one turn share it, and the minutes start over
    // after 3,600 turns.
    v["timestamp"] = fmt::format("2025-12-14T10:{:02}:{:02}.{:03}Z", i / 60 % 60, i % 60, i % 1000);
    out += v.dump() + "\n";
  };
  add({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}});
  add({{"type", "turn_context"}, {"payload", {{"model", "gpt-bench"}, {"cwd", "/home/dev/project"}}}});
  add(message("user", words(200 + rng() % 400)));
  add({{"type", "response_item"}, {"payload", {{"type", "reasoning"}, {"summary", json::array({{{"type", "summary_text"}, {"text", words(300)}}})}}}});
  // Dumped to a string first, because the record carries the arguments as JSON text inside a JSON
  // string; the outer dump escapes the quotes again.
  const std::string arguments = json{{"command", {"bash", "-lc", "make test"}}}.dump();
  add({{"type", "response_item"},
       {"payload", {{"type", "function_call"}, {"name", "shell"}, {"arguments", arguments}, {"call_id", fmt::format("call_{}", i)}}}});
  // The call_id repeats the one in the function_call above and so pairs the two. With 3,000 to
  // 8,999 bytes asked for, this output is the largest record of the turn.
  add({{"type", "response_item"},
       {"payload", {{"type", "function_call_output"}, {"call_id", fmt::format("call_{}", i)}, {"output", words(3000 + rng() % 6000)}}}});
  add({{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", {{"total_token_usage", {{"input_tokens", 1000 + i}}}}}}}});
  add(message("assistant", words(800 + rng() % 1200)));
  add({{"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}});
  return out;
}

// Writes whole turns until at least `bytes` are out and returns the real count, which can run over
// by part of a turn. `next` is the caller's counter, so a later append goes on with new call ids.
// The stream closes on return, so the data is in the file before anyone reads it.
uint64_t append_turns(const fs::path& path, uint64_t bytes, int64_t& next) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  uint64_t written = 0;
  while (written < bytes) {
    const auto t = turn(next++);
    out << t;
    written += t.size();
  }
  return written;
}

// Linux gives ru_maxrss in kilobytes. It is a high-water mark that never falls, so the figure
// after the warm read can't be below the one after the cold reads.
long peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Bytes this process has read through read calls so far.
uint64_t bytes_read_so_far() {
  // The file holds "name: value" pairs, and the colon stays on the key. rchar counts what read
  // calls returned, from the page cache as well as from disk. Without the file or the key the
  // result is 0.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load {} {} {}", a, b, c);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: of 1, 2, 3, 4 it returns 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const int rounds = 3;
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovan-bench-rollouts-{}", ::getpid());
  const fs::path sessions = dir / "sessions" / "2025" / "12" / "14";
  fs::create_directories(sessions);
  ::setenv("CODEX_HOME", dir.c_str(), 1);
  ::setenv("APPDATA", (dir / "appdata").c_str(), 1);
  fs::path path = sessions / "rollout-2025-12-14-bench0.jsonl";
  {
    // The temporary stream closes at the end of this statement, so session_meta is already the
    // first line when append_turns opens the file.
    std::ofstream(path, std::ios::binary) << json{{"type", "session_meta"}, {"payload", {{"id", "bench0"}, {"cwd", "/home/dev/project"}}}}.dump() << "\n";
  }
  int64_t next = 0;
  const uint64_t size = append_turns(path, total_mb * 1024 * 1024, next);
  const double mb = static_cast<double>(size) / (1024 * 1024);
  const bool have_jq = std::system("command -v jq >/dev/null 2>&1") == 0;

  std::vector<double> ours, theirs;
  size_t messages = 0;
  for (int r = 0; r < rounds; ++r) {
    // A new name is a new cache entry: every round reads cold.
    const std::string id = fmt::format("bench{}", r + 1);
    const fs::path renamed = sessions / fmt::format("rollout-2025-12-14-{}.jsonl", id);
    fs::rename(path, renamed);
    // The next round's rename, the jq command and the later append all use `path`, so it has to
    // follow the new name.
    path = renamed;
    auto t0 = std::chrono::steady_clock::now();
    auto history = tovan::codex::read_codex_history(id);
    ours.push_back(seconds_since(t0));
    if (!history) {
      fmt::print(stderr, "read failed: {}\n", history.error());
      return 1;
    }
    messages = (*history)["messages"].size();
    if (have_jq) {
      const std::string command = fmt::format("jq -c 'select(.type==\"response_item\")' '{}' >/dev/null", path.string());
      // The jq time includes starting the shell and jq itself.
      t0 = std::chrono::steady_clock::now();
      if (std::system(command.c_str()) != 0) fmt::print(stderr, "jq failed\n");
      theirs.push_back(seconds_since(t0));
    }
  }
  const long rss_cold = peak_rss_mb();
  // With three rounds this is bench3, the name the file has now and the one the last cold read
  // used, so the next read can build on that entry.
  const std::string last_id = fmt::format("bench{}", rounds);

  const uint64_t added = append_turns(path, 1024 * 1024, next);
  // Taken after the append and right before the read, so the difference covers the warm read plus
  // the small read of the counter file itself.
  const uint64_t before = bytes_read_so_far();
  auto t0 = std::chrono::steady_clock::now();
  auto warm = tovan::codex::read_codex_history(last_id);
  const double warm_s = seconds_since(t0);
  const uint64_t reread = bytes_read_so_far() - before;

  fmt::print("rollouts: cold read of {:.1f} MB: median {:.3f} s of {} rounds, {:.0f} MB/s, {} messages kept ({})\n", mb,
             median(ours), rounds, mb / median(ours), messages, load_average());
  if (have_jq)
    fmt::print("rollouts: jq -c 'select(.type==\"response_item\")' over the same file: median {:.3f} s, {:.0f} MB/s\n",
               median(theirs), mb / median(theirs));
  else
    fmt::print("rollouts: jq is not installed; no comparison\n");
  fmt::print("rollouts: after {} bytes appended: {:.4f} s, {} bytes read by this process ({})\n", added, warm_s, reread,
             warm ? "ok" : "failed");
  fmt::print("rollouts: peak memory {} MB (after the cold reads {} MB)\n", peak_rss_mb(), rss_cold);
  // The error_code form keeps a failed cleanup from throwing. Setting TOVAN_BENCH_KEEP to any
  // value, even an empty one, leaves the files in place.
  if (std::error_code ec; !std::getenv("TOVAN_BENCH_KEEP")) fs::remove_all(dir, ec);
  return warm ? 0 : 1;
}
