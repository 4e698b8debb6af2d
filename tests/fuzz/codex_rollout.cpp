// Codex rollouts: the input is one rollout file, read through the history
// reader cold, and again after it was written in two parts (the reader then
// parses only the lines appended since its last read): both reads agree. The
// CLI list reads the same file's first lines.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bridges/codex/codex_cli_chats.h"
#include "bridges/codex/codex_history.h"
#include "fuzz_target.h"

namespace tovan::fuzz {

namespace {

namespace fs = std::filesystem;

constexpr const char* k_session = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

struct Home {
  fs::path root = fs::temp_directory_path() / ("tovan-fuzz-codex-" + std::to_string(::getpid()));
  fs::path rollout;
  Home() {
    const fs::path day = root / "sessions" / "2026" / "01" / "02";
    fs::create_directories(day);
    rollout = day / (std::string("rollout-2026-01-02T03-04-05-") + k_session + ".jsonl");
    ::setenv("CODEX_HOME", root.c_str(), 1);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

void write(const fs::path& path, std::string_view bytes, std::ios::openmode mode) {
  std::ofstream out(path, std::ios::binary | mode);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The history as text, or the error's text: what the phone would be sent.
std::string history_text() {
  const auto history = codex::read_codex_history(k_session);
  if (!history) return "error: " + history.error();
  return history->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void run_one(std::string_view input) {
  static const Home home;
  write(home.rollout, input, std::ios::trunc);
#ifdef TOVAN_TEST_HOOKS
  codex::reset_rollout_cache_for_tests();
#endif
  const std::string whole = history_text();
  (void)codex::list_codex_cli_chats();

#ifdef TOVAN_TEST_HOOKS
  // Cut after a whole line in the middle: the second read parses only the rest.
  const size_t newline = input.find('\n', input.size() / 2);
  if (newline == std::string_view::npos || newline + 1 >= input.size()) return;
  write(home.rollout, input.substr(0, newline + 1), std::ios::trunc);
  codex::reset_rollout_cache_for_tests();
  (void)history_text();
  write(home.rollout, input.substr(newline + 1), std::ios::app);
  const std::string pieces = history_text();
  if (whole != pieces) {
    std::fprintf(stderr, "cold:  %s\nparts: %s\n", whole.substr(0, 2000).c_str(), pieces.substr(0, 2000).c_str());
  }
  FUZZ_CHECK(whole == pieces);
#endif
}

}  // namespace tovan::fuzz
