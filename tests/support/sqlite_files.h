#pragma once
// SQLite files for the readers' tests, written with SQLite itself.
#include <sqlite3.h>

#include <filesystem>
#include <string>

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
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A database made by running sql on a new file.
void make_sqlite(const std::filesystem::path& file, const std::string& sql, Journal journal = Journal::rollback);

}  // namespace tovan::test
