#include "support/sqlite_files.h"

#include <stdexcept>

namespace tovan::test {

SqliteWriter::SqliteWriter(const std::filesystem::path& file, Journal journal) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open test database " + file.string());
  if (journal == Journal::wal) exec("PRAGMA journal_mode=WAL");
}

SqliteWriter::~SqliteWriter() { sqlite3_close_v2(db_); }

void SqliteWriter::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err != nullptr ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("test database: " + text);
  }
}

void SqliteWriter::exec_bound(const std::string& sql, const std::string& text) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("test database: ") + sqlite3_errmsg(db_));
  sqlite3_bind_text64(s, 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  const int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(std::string("test database: ") + sqlite3_errmsg(db_));
}

void make_sqlite(const std::filesystem::path& file, const std::string& sql, Journal journal) {
  SqliteWriter w(file, journal);
  w.exec(sql);
}

}  // namespace tovan::test
