// Cursor's chats read from a generated state.vscdb (300 chats, one of them
// 2,000 bubbles with tool results): list_cursor_chats and
// read_cursor_conversation beside the sqlite3 tool selecting the same values
// in one run. Rounds alternate between the reader and sqlite3; medians are
// printed with the machine's load.
//
// Then the answer wait's look at a long chat Cursor works on that hasn't
// changed since the last look (8,000 bubbles, about 14 MB of text):
// read_cursor_answers_since with every bubble seen, beside reading the whole
// chat again (what each look cost before), alternating; the target is 20 ms
// a look.
#include <sqlite3.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_targets.h"
#include "bridges/desktop/cursor_db.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The chats of a generated database; the first ("big") is the long one.
struct Shape {
  int chats = 300;
  int big_bubbles = 2'000;
  size_t text = 300;    // a bubble's text: text + (its number % spread) characters
  // Used as a divisor, so it must not be 0. Lengths run from text to text + spread - 1.
  size_t spread = 200;
  const char* status = "completed";  // the big chat's
};
// The answer wait's long chat: 8,000 bubbles of 1,650 to 1,749 characters,
// Cursor at work on it (a chat being generated is never kept read).
constexpr Shape k_long{.chats = 1, .big_bubbles = 8'000, .text = 1'650, .spread = 100, .status = "generating"};

// A failed statement ends the whole bench, so no figures are printed for a half-built database.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", error ? error : "sqlite error");
    std::exit(1);
  }
}

// Works for a statement whose ?1 is the key and ?2 the value. SQLite copies both strings, so
// callers may pass temporaries, and the reset makes the statement ready for the next row.
void put(sqlite3_stmt* st, const std::string& key, const std::string& value) {
  sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_reset(st);
}

// Writes one header row per chat, one row per bubble and one composerData row that lists the
// bubbles in order. The file should not exist yet, because the tables are created unconditionally.
void build(const fs::path& file, const Shape& shape = {}) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  exec(db, "PRAGMA journal_mode=WAL");
  // The unique index is what makes looking up a single key quick, for the reader and the sqlite3
  // tool alike. Writing a key twice keeps the later value.
  exec(db, "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  exec(db, "CREATE TABLE composerHeaders (composerId TEXT PRIMARY KEY, createdAt INTEGER, lastUpdatedAt INTEGER, "
           "isArchived INTEGER, isSubagent INTEGER, value TEXT)");
  // One transaction holds all the rows; without it each insert would be a commit of its own, which
  // is far slower over thousands of bubbles.
  exec(db, "BEGIN");
  sqlite3_stmt* kv = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO cursorDiskKV VALUES (?1, ?2)", -1, &kv, nullptr);
  sqlite3_stmt* header = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO composerHeaders VALUES (?1, ?2, ?3, 0, 0, ?4)", -1, &header, nullptr);
  for (int i = 0; i < shape.chats; ++i) {
    std::string id = i == 0 ? "big" : fmt::format("chat-{:04}", i);
    std::string value = json{{"name", fmt::format("Chat number {}", i)}}.dump();
    sqlite3_bind_text(header, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(header, 2, 1'000 + i);
    // Later chats get older update times, so the big chat is the newest and comes first when
    // sorted by last update.
    sqlite3_bind_int64(header, 3, 2'000'000 - i);
    sqlite3_bind_text(header, 4, value.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(header);
    sqlite3_reset(header);
    int bubbles = i == 0 ? shape.big_bubbles : 10;
    json headers = json::array();
    for (int b = 0; b < bubbles; ++b) {
      std::string bubble_id = fmt::format("b{}", b);
      headers.push_back({{"bubbleId", bubble_id}, {"type", b % 2 ? 2 : 1}});
      // With the default shape, bubble 450 gets 300 + 450 % 200 = 350 characters.
      const size_t length = shape.text + static_cast<size_t>(b) % shape.spread;
      json bubble = {{"type", b % 2 ? 2 : 1}, {"text", std::string(length, 'w')}, {"createdAt", "2026-01-01"}};
      // Holds for bubbles 3, 9, 15 and so on, every sixth one: 333 of the 2,000 in the default big
      // chat, and 2 in a chat of 10.
      if (b % 2 && b % 3 == 0)
        bubble["toolFormerData"] = {{"name", "read_file"},
                                    {"rawArgs", json{{"target_file", fmt::format("src/file{}.cpp", b)}}.dump()},
                                    {"result", std::string(2'000, 'r')}};
      put(kv, fmt::format("bubbleId:{}:{}", id, bubble_id), bubble.dump());
    }
    // Comes after the bubble loop because it stores the finished list of headers. The ids in that
    // list must match the last part of the bubble keys.
    put(kv, "composerData:" + id,
        json{{"status", i == 0 ? shape.status : "completed"},
             {"modelConfig", {{"modelName", "gpt-5"}}},
             {"fullConversationHeadersOnly", headers}}
            .dump());
  }
  // Both statements have to be finalized before the close, since sqlite3_close refuses a
  // connection that still has open ones.
  sqlite3_finalize(kv);
  sqlite3_finalize(header);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// Returns milliseconds for a whole run of the tool, from before the fork until it has exited, so
// process start and opening the database are included.
double run_sqlite3(const fs::path& file, const std::string& sql) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("sqlite3", "sqlite3", "-readonly", file.c_str(), sql.c_str(), static_cast<char*>(nullptr));
    // Reached only if the tool couldn't be started. _exit leaves without flushing the output
    // buffers copied from the parent, which could otherwise print its text twice.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sqlite3 failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class F>
double timed(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Needs at least one value. The callers pass 5 or 15, so the result is a true middle element.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The bubbles' text in a generated database, in bytes.
double text_bytes(const fs::path& appdata) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((appdata / "Cursor" / "User" / "globalStorage" / "state.vscdb").c_str(), &db, SQLITE_OPEN_READONLY,
                  nullptr);
  sqlite3_stmt* st = nullptr;
  // LENGTH counts characters, which equals bytes here because the generated text is all ASCII.
  // Tool results are left out. For the long chat the sum is 8,000 × 1,699.5, or 13.6 MB.
  sqlite3_prepare_v2(db, "SELECT SUM(LENGTH(json_extract(value, '$.text'))) FROM cursorDiskKV WHERE key LIKE 'bubbleId:%'",
                     -1, &st, nullptr);
  double bytes = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_double(st, 0) : 0;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return bytes;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load {} {} {}", a, b, c);
}

}  // namespace

int main() {
  auto dir = fs::temp_directory_path() / fmt::format("bench-cursor-{}", getpid());
  auto folder = dir / "Cursor" / "User" / "globalStorage";
  fs::create_directories(folder);
  auto file = folder / "state.vscdb";
  build(file);
  setenv("APPDATA", dir.c_str(), 1);

  // The limit equals the default number of chats, so the tool returns all of them. The left join
  // keeps a chat even if it had no composerData row.
  const std::string list_sql =
      "SELECT h.composerId, h.createdAt, h.lastUpdatedAt, h.value, k.value FROM composerHeaders h LEFT JOIN "
      "cursorDiskKV k ON k.key = 'composerData:' || h.composerId WHERE IFNULL(h.isArchived, 0) = 0 AND "
      "IFNULL(h.isSubagent, 0) = 0 ORDER BY IFNULL(h.lastUpdatedAt, h.createdAt) DESC LIMIT 300";
  std::string read_sql = "SELECT value FROM cursorDiskKV WHERE key = 'composerData:big';";
  // The count must match the default big_bubbles. The whole text goes to the tool as one argument
  // of about 127,000 bytes, just under the 131,072 Linux allows for a single argument with 4 KB
  // pages; 2,100 bubbles would no longer fit.
  for (int b = 0; b < 2'000; ++b) read_sql += fmt::format("SELECT value FROM cursorDiskKV WHERE key = 'bubbleId:big:b{}';", b);

  std::vector<double> list_ours, list_tool, read_ours, read_tool;
  size_t listed = 0, messages = 0;
  // There is no warm-up, so the first round counts like the others and the median keeps one slow
  // round from deciding the figure.
  for (int round = 0; round < 5; ++round) {
    list_ours.push_back(timed([&] { listed = tovan::cursor::list_cursor_chats().size(); }));
    list_tool.push_back(run_sqlite3(file, list_sql));
    read_ours.push_back(timed([&] { messages = tovan::cursor::read_cursor_conversation("big")->messages.size(); }));
    read_tool.push_back(run_sqlite3(file, read_sql));
  }
  std::printf("list_cursor_chats: %zu chats, median %.1f ms; sqlite3 tool %.1f ms (%s)\n", listed, median(list_ours),
              median(list_tool), load().c_str());
  std::printf("read_cursor_conversation: 2000 bubbles -> %zu messages, median %.1f ms; sqlite3 tool %.1f ms (%s)\n",
              messages, median(read_ours), median(read_tool), load().c_str());

  // The answer wait's look at an unchanged long chat, beside a whole re-read,
  // in a database of its own.
  auto long_dir = dir / "long";
  fs::create_directories(long_dir / "Cursor" / "User" / "globalStorage");
  // APPDATA is pointed at this database only after it is complete, and the calls below depend on
  // that switch. The folder lies inside dir, so the clean-up at the end removes both databases.
  build(long_dir / "Cursor" / "User" / "globalStorage" / "state.vscdb", k_long);
  setenv("APPDATA", long_dir.c_str(), 1);
  const std::string long_chat = "big";
  auto seen = tovan::cursor::cursor_bubble_ids(long_chat);
  // All 8,000 ids must be there. A missing one would be a bubble not yet seen, and the looks below
  // would no longer measure an unchanged chat.
  if (!seen || seen->size() != static_cast<size_t>(k_long.big_bubbles)) {
    std::fprintf(stderr, "the long chat's bubbles weren't read\n");
    return 1;
  }
  std::vector<double> look, reread;
  size_t fresh = 0, whole = 0;
  for (int round = 0; round < 15; ++round) {
    // The set of seen ids is taken once and nothing writes to the database afterwards, so each
    // round repeats the same look. fresh and whole keep the last round's counts for the report.
    look.push_back(timed([&] { fresh = tovan::cursor::read_cursor_answers_since(long_chat, *seen)->answers.size(); }));
    reread.push_back(timed([&] { whole = tovan::cursor::read_cursor_conversation(long_chat)->messages.size(); }));
  }
  std::printf("answer wait, one look at an unchanged chat of %d bubbles (%.1f MB of text) -> %zu new answers: "
              "median %.1f ms (target 20 ms); reading the whole chat again (%zu messages) %.1f ms (%s)\n",
              k_long.big_bubbles, text_bytes(long_dir) / 1e6, fresh, median(look), whole, median(reread),
              load().c_str());
  // The limit stands both in the label and in the comparison, so change them together. A median of
  // exactly 20 ms misses the target, and a miss doesn't change the exit code.
  tovan::bench::print_target("cursor answer wait: one look at an unchanged 8,000-bubble chat < 20 ms",
                             fmt::format("{:.1f} ms", median(look)), fmt::format("{:.1f} ms (whole re-read)", median(reread)),
                             median(look) < 20);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
