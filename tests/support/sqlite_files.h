#pragma once
// SQLite files for the readers' tests, written with SQLite itself.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovan::test {

enum class Journal { rollback, wal };

// A writable connection to a test's database; throws on any failure.
class SqliteWriter {
 public:
  explicit SqliteWriter(const std::filesystem::path& file, Journal journal = Journal::rollback);
  ~SqliteWriter();
  SqliteWriter(const SqliteWriter&) = delete;
  SqliteWriter& operator=(const SqliteWriter&) = delete;

  void exec(const std::string& sql);
  // Runs sql with ?1 bound to the bytes of text, stored as TEXT even when
  // they are not UTF-8.
  void exec_bound(const std::string& sql, const std::string& text);
  // Runs sql with ?1, ?2 ... bound to the values (monostate is NULL).
  using Value = std::variant<std::monostate, int64_t, std::string>;
  void exec_values(const std::string& sql, const std::vector<Value>& values);
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Codex's state database (threads, projects, project_roots) with its rows.
struct StateThread {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::optional<std::string> rollout_path;
  std::optional<int64_t> recency_at_ms;
  std::optional<int64_t> updated_at_ms;
  std::optional<int64_t> updated_at;  // seconds
  int64_t pinned = 0;
  std::optional<std::string> cwd;
  int64_t archived = 0;
  std::optional<std::string> source = std::string("vscode");
};
class CodexStateDb {
 public:
  explicit CodexStateDb(const std::filesystem::path& file, Journal journal = Journal::rollback);
  void thread(const StateThread& t);
  void project(const std::string& id, const std::string& name);
  void root(const std::string& path, const std::string& project_id);
  SqliteWriter& writer() { return writer_; }

 private:
  SqliteWriter writer_;
};

// A database made by running sql on a new file.
void make_sqlite(const std::filesystem::path& file, const std::string& sql, Journal journal = Journal::rollback);

}  // namespace tovan::test
