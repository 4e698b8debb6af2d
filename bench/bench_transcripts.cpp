// Reads a generated Claude Code transcript cold, then again after more lines
// were appended (only the new bytes should be read), and prints MB/s and the
// peak memory.
#include <sys/resource.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "histories/transcript_reader.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Not for secrets: only varies the generated text.
std::mt19937 rng(20240601);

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

std::string code(size_t bytes) {
  std::string out;
  int n = 0;
  while (out.size() < bytes) {
    ++n;
    out += fmt::format("{:>5}\tint value_{} = compute(input[{}], \"text\"); // {}\n", n, n, n * 3, words(20));
  }
  return out;
}

std::string stamp(int64_t i) { return fmt::format("2025-05-01T10:{:02}:{:02}.{:03}Z", i / 60 % 60, i % 60, i % 1000); }

// One turn: a prompt, Claude's thinking and text, a tool call and its result.
std::string turn(int64_t i) {
  const std::string cwd = "/home/dev/project";
  std::string out;
  auto add = [&](json v) {
    v["cwd"] = cwd;
    v["sessionId"] = "bench-session";
    v["timestamp"] = stamp(i);
    v["uuid"] = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
    out += v.dump() + "\n";
  };
  add({{"type", "user"}, {"message", {{"role", "user"}, {"content", words(200 + rng() % 400)}}}});
  const json usage = {{"input_tokens", 1200}, {"cache_read_input_tokens", 40000 + i}, {"output_tokens", 300}};
  add({{"type", "assistant"},
       {"message",
        {{"role", "assistant"},
         {"model", "claude-bench"},
         {"content", json::array({{{"type", "thinking"}, {"thinking", words(300)}},
                                  {{"type", "text"}, {"text", words(800 + rng() % 1200)}}})},
         {"usage", usage}}}});
  const std::string tool_id = fmt::format("toolu_{:06}", i);
  json call;
  switch (i % 3) {
    case 0:
      call = {{"type", "tool_use"}, {"id", tool_id}, {"name", "Read"}, {"input", {{"file_path", cwd + "/src/module.cpp"}}}};
      break;
    case 1:
      call = {{"type", "tool_use"}, {"id", tool_id}, {"name", "Bash"},
              {"input", {{"command", "cmake --build build && ctest"}, {"description", "Build and test"}}}};
      break;
    default:
      call = {{"type", "tool_use"}, {"id", tool_id}, {"name", "Edit"},
              {"input", {{"file_path", cwd + "/src/module.cpp"}, {"old_string", code(300)}, {"new_string", code(400)}}}};
  }
  add({{"type", "assistant"}, {"message", {{"role", "assistant"}, {"model", "claude-bench"}, {"content", json::array({call})}, {"usage", usage}}}});
  add({{"type", "user"},
       {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", tool_id}, {"content", code(3000 + rng() % 6000)}}})}}}});
  return out;
}

int64_t append_turns(const fs::path& path, uint64_t bytes, int64_t& next) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  uint64_t written = 0;
  while (written < bytes) {
    const auto t = turn(next++);
    out << t;
    written += t.size();
  }
  return static_cast<int64_t>(written);
}

long peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovan-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path path = dir / "transcript.jsonl";
  int64_t next = 0;
  const auto size = append_turns(path, total_mb * 1024 * 1024, next);
  const long rss_before = peak_rss_mb();

  auto t0 = std::chrono::steady_clock::now();
  auto cold = tovan::histories::read_transcript(path);
  const double cold_s = seconds_since(t0);
  if (!cold) {
    fmt::print(stderr, "read failed: {}\n", cold.error());
    return 1;
  }
  const long rss_cold = peak_rss_mb();

  const auto added = append_turns(path, 1024 * 1024, next);
  t0 = std::chrono::steady_clock::now();
  auto warm = tovan::histories::read_transcript(path);
  const double warm_s = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  auto again = tovan::histories::read_transcript(path);
  const double unchanged_s = seconds_since(t0);

  const double mb = static_cast<double>(size) / (1024 * 1024);
  const double added_mb = static_cast<double>(added) / (1024 * 1024);
  fmt::print("transcripts: cold read of {:.1f} MB: {:.3f} s, {:.0f} MB/s, {} entries\n", mb, cold_s, mb / cold_s,
             cold->size());
  fmt::print("transcripts: warm read after {:.2f} MB appended: {:.3f} s ({:.1f}% of the cold time, {} entries)\n",
             added_mb, warm_s, 100.0 * warm_s / cold_s, warm ? warm->size() : 0);
  fmt::print("transcripts: read with nothing new: {:.3f} s (the cached entries are shared, not copied)\n", unchanged_s);
  fmt::print("transcripts: peak memory {} MB (before reading {} MB, after the cold read {} MB)\n", peak_rss_mb(),
             rss_before, rss_cold);
  if (!std::getenv("TOVAN_BENCH_KEEP")) fs::remove_all(dir);
  return again ? 0 : 1;
}
