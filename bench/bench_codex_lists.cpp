// Lists 5,000 generated Codex CLI rollouts (a 10 KB session line, context
// blocks, a user message; 200 KB each) beside `head -q -n 80` over the same
// files, both with a warm page cache; then reads a 100 MB desktop-chat
// rollout cold and again after 1 MB was appended (only the new bytes should
// be read). Rounds alternate between the two sides; medians are printed.
// Arguments: rollouts, KB per rollout, MB of the thread's rollout.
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

#include "bridges/codex/codex_cli_chats.h"
#include "bridges/codex/codex_thread.h"
#include "support/sqlite_files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Not for secrets: only varies the generated text.
std::mt19937 rng(20261214);

// Stops at the first word that reaches the asked size, so the text runs over by at most 7 bytes
// and words(0) is empty. Sizes count UTF-8 bytes, not characters. Each call advances the shared
// rng, so adding or reordering calls changes all text generated afterwards.
std::string words(size_t bytes) {
  static const char* k_words[] = {"the", "build", "fails", "because", "parser", "reads", "a", "line", "and",
                                  "returns", "error", "when", "config", "value", "missing", "für", "naïve", "→"};
  std::string out;
  while (out.size() < bytes) {
    out += k_words[rng() % std::size(k_words)];
    out += (rng() % 12 == 0) ? '\n' : ' ';
  }
  return out;
}

json message(const std::string& role, const std::string& text) {
  return {{"type", "response_item"},
          {"payload",
           {{"type", "message"},
            {"role", role},
            {"content", json::array({{{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}}})}}}};
}

std::string turn(int64_t i) {
  std::string out;
  // Takes the record by value so it can add the timestamp. dump() escapes the line breaks that
  // words() puts in, which keeps each record on one line of the JSONL file.
  auto add = [&](json v) {
    // Turn 3661 gives 10:01:01.661. The minutes wrap after 3,600 turns, so the times in a large
    // rollout start over and don't order its turns.
    v["timestamp"] = fmt::format("2026-12-14T10:{:02}:{:02}.{:03}Z", i / 60 % 60, i % 60, i % 1000);
    out += v.dump() + "\n";
  };
  add({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}});
  add(message("user", words(200 + rng() % 400)));
  add({{"type", "response_item"},
       {"payload", {{"type", "function_call_output"}, {"call_id", fmt::format("call_{}", i)}, {"output", words(3000 + rng() % 6000)}}}});
  add(message("assistant", words(800 + rng() % 1200)));
  add({{"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}});
  return out;
}

// Writes whole turns only, so the result can exceed the request by part of a turn. The caller's
// counter moves on with each turn, which lets a second call continue the numbering and keep the
// call ids distinct. The stream closes on return, so a reader opened afterwards sees all the
// bytes.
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

// One CLI rollout: its head as Codex writes it, then turns up to the size.
void write_cli_rollout(const fs::path& path, const std::string& id, size_t bytes, const std::string& filler) {
  std::ofstream out(path, std::ios::binary);
  const json meta{{"type", "session_meta"},
                  {"payload",
                   {{"id", id},
                    {"timestamp", fmt::format("2026-12-{:02}T10:00:00Z", 1 + rng() % 28)},
                    {"cwd", "/home/dev/project"},
                    {"originator", "codex_cli_rs"},
                    {"instructions", words(10'000)}}}};
  std::string text = meta.dump() + "\n";
  text += message("user", "<user_instructions>" + words(2000) + "</user_instructions>").dump() + "\n";
  text += message("user", "<environment_context>" + words(300) + "</environment_context>").dump() + "\n";
  text += message("user", "Why does the " + words(120)).dump() + "\n";
  out << text;
  // Adds whole filler blocks, so the file ends at or above the asked size: at 200 KB, a head of
  // about 13 KB is followed by three blocks of just over 64 KB. The filler must not be empty, or
  // the loop would never end.
  for (size_t written = text.size(); written < bytes; written += filler.size()) out << filler;
}

// Linux reports ru_maxrss in KB. It is a high-water mark that never falls, and RUSAGE_SELF leaves
// out child processes such as head.
long peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// rchar counts the bytes returned by read calls, including those served from the page cache, so it
// shows how much was asked for and not disk traffic. Only the difference between two calls is
// useful.
uint64_t bytes_read_so_far() {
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

// Sorts its own copy, so the caller's rounds keep their order. An even count gives the upper of
// the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  const size_t kb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  const uint64_t thread_mb = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
  const int rounds = 3;
  // The process id keeps two runs at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovan-bench-codex-lists-{}", ::getpid());
  const fs::path sessions = dir / "sessions" / "2026" / "12";
  fs::create_directories(sessions);
  ::setenv("CODEX_HOME", dir.c_str(), 1);
  ::setenv("APPDATA", (dir / "appdata").c_str(), 1);

  std::string filler;
  // This one block is repeated in each rollout, so the rollouts differ only in their heads.
  for (int64_t i = 0; filler.size() < 64 * 1024; ++i) filler += turn(i);
  for (int d = 0; d < 28; ++d) fs::create_directories(sessions / fmt::format("{:02}", d));
  for (size_t i = 0; i < count; ++i) {
    const std::string id = fmt::format("019b0000-0000-7000-8000-{:012}", i);
    // The remainder spreads the files over folders 00 to 27, about 179 each for 5,000. The id in
    // the file name is the one in the session line.
    write_cli_rollout(sessions / fmt::format("{:02}", i % 28) / fmt::format("rollout-2026-12-14T10-00-00-{}.jsonl", id),
                      id, kb * 1024, filler);
  }
  const std::string head_command =
      fmt::format("find '{}' -name '*.jsonl' -print0 | xargs -0 head -q -n 80 > /dev/null", (dir / "sessions").string());
  // Both sides start from a warm page cache.
  (void)std::system(head_command.c_str());
  (void)tovan::codex::list_codex_cli_chats();

  std::vector<double> ours, theirs;
  size_t listed = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    listed = tovan::codex::list_codex_cli_chats()["chats"].size();
    ours.push_back(seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    // The time includes starting the shell, find, xargs and head. A failed run is reported but
    // still counted.
    if (std::system(head_command.c_str()) != 0) fmt::print(stderr, "head failed\n");
    theirs.push_back(seconds_since(t0));
  }
  fmt::print("codex lists: {} rollouts of {} KB listed ({} chats): median {:.3f} s of {} rounds; head -q -n 80: {:.3f} s; "
             "ratio {:.2f} ({})\n",
             count, kb, listed, median(ours), rounds, median(theirs), median(ours) / median(theirs), load_average());
  // Must be taken before the large rollout is read, because the peak can't be lowered again
  // afterwards.
  const long rss_list = peak_rss_mb();

  // The desktop chat's rollout and its thread rows, one per round so each read is cold.
  const fs::path rollout = dir / "desktop-thread.jsonl";
  int64_t next = 0;
  const uint64_t size = append_turns(rollout, thread_mb * 1024 * 1024, next);
  const double mb = static_cast<double>(size) / (1024 * 1024);
  {
    tovan::test::CodexStateDb db(dir / "state_5.sqlite");
    for (int r = 0; r < rounds; ++r)
      db.thread({.id = fmt::format("thread{}", r), .title = "bench", .rollout_path = rollout.string(), .updated_at = r});
  }
  // Cold refers to the reader's own state for a thread id. Nothing here drops the system's page
  // cache, and the file has just been written.
  std::vector<double> cold;
  size_t messages = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    messages = tovan::codex::read_codex_thread(fmt::format("thread{}", r), "")["messages"].size();
    cold.push_back(seconds_since(t0));
  }
  const uint64_t added = append_turns(rollout, 1024 * 1024, next);
  const uint64_t before = bytes_read_so_far();
  const auto t0 = std::chrono::steady_clock::now();
  // Asks for the id the last round read, thread2 for three rounds; another id would measure one
  // more cold read.
  const auto warm = tovan::codex::read_codex_thread(fmt::format("thread{}", rounds - 1), "");
  const double warm_s = seconds_since(t0);
  // Taken before the report, since load_average() reads a file too and would add to the count.
  const uint64_t reread = bytes_read_so_far() - before;
  fmt::print("codex thread: cold read of {:.1f} MB: median {:.3f} s, {:.0f} MB/s, {} messages kept ({})\n", mb, median(cold),
             mb / median(cold), messages, load_average());
  fmt::print("codex thread: after {} bytes appended: {:.4f} s, {} bytes read by this process (the state database included)\n",
             added, warm_s, reread);
  fmt::print("codex lists: peak memory {} MB (after the list {} MB)\n", peak_rss_mb(), rss_list);
  if (std::error_code ec; !std::getenv("TOVAN_BENCH_KEEP")) fs::remove_all(dir, ec);
  return warm["messages"].empty() ? 1 : 0;
}
