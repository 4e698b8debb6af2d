// Writes the stores of the window's chat list bench (bench/page_chat_list.mjs):
// `count` synced chats into the program's data folder and `count` Claude Code
// transcripts under a home, from the same generators as bench_chats and
// bench_transcripts. Prints the bytes written of each.
//   page_bench_data DATA_FOLDER HOME [COUNT]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench_data.h"
#include "chats/chat_sync.h"
#include "core/json_fields.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using namespace tovan;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: page_bench_data DATA_FOLDER HOME [COUNT]\n");
    return 2;
  }
  const fs::path data = argv[1];
  const fs::path home = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 10'000;
  // The chats' times run back from now, a minute apart, so the list has a
  // day's worth of recent chats as a user's would.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  auto chat_words = bench::chat_words();
  const fs::path chats = chats::synced_chats_dir(data / "settings.json");
  fs::create_directories(chats);
  uint64_t chat_bytes = 0;
  for (int i = 0; i < count; ++i) {
    const std::string id = fmt::format("chat-{:05}", i);
    const std::string text =
        compact_json(bench::synced_chat(chat_words, id, 20, i % 100 == 0, now - int64_t{i} * 60'000));
    chat_bytes += text.size();
    if (auto saved = platform::replace_file(chats / chats::synced_chat_file_name(id), text); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().text.c_str());
      return 1;
    }
  }

  auto code_words = bench::code_words();
  const fs::path projects = home / ".claude" / "projects";
  uint64_t transcript_bytes = 0;
  int64_t next = 0;
  for (int i = 0; i < count; ++i)
    transcript_bytes += static_cast<uint64_t>(
        bench::append_turns(code_words, bench::transcript_file(projects, i, 20), 12'000, next));

  fmt::print("synced chats {} ({:.0f} MB), transcripts {} ({:.0f} MB)\n", count,
             static_cast<double>(chat_bytes) / (1024 * 1024), count,
             static_cast<double>(transcript_bytes) / (1024 * 1024));
  return 0;
}
