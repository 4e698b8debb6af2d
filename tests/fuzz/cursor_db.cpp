// Cursor's state database: each input becomes a new state.vscdb, one row per
// line (the first 500). The first line is the chat's composerData, the second its header in
// composerHeaders, every further line a bubble ("bubbleId:c1:b0", "b1", ...),
// stored as TEXT and BLOB in turn. The list, the chat and its state are read
// through the reader's own entry points.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "bridges/desktop/cursor_db.h"
#include "fuzz_target.h"
#include "support/sqlite_files.h"

namespace tovan::fuzz {

namespace {

namespace fs = std::filesystem;

struct Appdata {
  fs::path root = fs::temp_directory_path() / ("tovan-fuzz-cursor-" + std::to_string(::getpid()));
  fs::path file = root / "Cursor" / "User" / "globalStorage" / "state.vscdb";
  Appdata() {
    fs::create_directories(file.parent_path());
    ::setenv("APPDATA", root.c_str(), 1);
  }
  ~Appdata() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

constexpr size_t k_rows = 500;

void make_db(const fs::path& file, std::string_view input) {
  std::error_code ignored;
  for (const char* ending : {"", "-journal", "-wal", "-shm"}) fs::remove(file.string() + ending, ignored);
  test::SqliteWriter db(file);
  // One transaction, never synced: the file is the input, not something to keep.
  db.exec("PRAGMA synchronous=OFF");
  db.exec("BEGIN");
  db.exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  db.exec("CREATE TABLE composerHeaders (composerId TEXT PRIMARY KEY ON CONFLICT REPLACE, createdAt INTEGER, "
          "lastUpdatedAt INTEGER, isArchived INTEGER, isSubagent INTEGER, value TEXT)");
  size_t line = 0;
  size_t at = 0;
  // The chat reads a few bubbles only; thousands more rows cost the run time
  // and find nothing.
  while (at <= input.size() && line < k_rows) {
    size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string value(input.substr(at, end - at));
    if (line == 0) {
      db.exec_bound("INSERT INTO cursorDiskKV VALUES ('composerData:c1', ?1)", value);
    } else if (line == 1) {
      // The chat, an archived copy of it and a sub-agent's, all with this header.
      db.exec_bound("INSERT INTO composerHeaders VALUES ('c1', 1, 2, 0, 0, ?1)", value);
      db.exec_bound("INSERT INTO composerHeaders VALUES ('c0', 1, 1, 1, 0, ?1)", value);
      db.exec_bound("INSERT INTO composerHeaders VALUES ('c2', 1, NULL, 0, 1, ?1)", value);
    } else {
      const std::string key = "bubbleId:c1:b" + std::to_string(line - 2);
      if (line % 2)
        db.exec_values("INSERT INTO cursorDiskKV VALUES (?1, CAST(?2 AS BLOB))", {key, value});
      else
        db.exec_values("INSERT INTO cursorDiskKV VALUES (?1, ?2)", {key, value});
    }
    ++line;
    at = end + 1;
  }
  db.exec("COMMIT");
}

}  // namespace

void run_one(std::string_view input) {
  static const Appdata appdata;
  make_db(appdata.file, input);
  (void)cursor::list_cursor_chats();
  (void)cursor::cursor_composer_ids();
  (void)cursor::current_cursor_chat("c0");
  if (auto db = cursor::open_cursor_db()) {
    (void)cursor::cursor_chat_name(**db, "c1");
    (void)cursor::cursor_composer_state(**db, "c1");
  }
  const auto chat = cursor::read_cursor_conversation("c1");
  if (!chat) return;
  static const std::set<std::string> k_roles = {"user", "thinking", "step", "assistant"};
  for (const auto& message : chat->messages) FUZZ_CHECK(k_roles.contains(message.role));
}

}  // namespace tovan::fuzz
