/*
 * Builds test databases through a real SQLite connection, turning SQLite's error codes into
 * exceptions. CodexStateDb owns a SqliteWriter, creates its tables first and then adds rows
 * through bound values, while make_sqlite opens a writer only long enough to run one script.
 * Statements run outside a transaction unless the SQL given to exec opens one, so each is
 * committed as it finishes.
 */
#include "support/sqlite_files.h"

#include <stdexcept>

namespace tovan::test {

SqliteWriter::SqliteWriter(const std::filesystem::path& file, Journal journal) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open test database " + file.string());
  // WAL mode is kept in the database file itself, so connections that open it later use it too.
  if (journal == Journal::wal) exec("PRAGMA journal_mode=WAL");
}

SqliteWriter::~SqliteWriter() { sqlite3_close_v2(db_); }

void SqliteWriter::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is SQLite's own allocation, so it is copied before being freed and the copy goes
    // into the exception.
    std::string text = err != nullptr ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("test database: " + text);
  }
}

void SqliteWriter::exec_bound(const std::string& sql, const std::string& text) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("test database: ") + sqlite3_errmsg(db_));
  // The explicit length keeps embedded null bytes, and SQLITE_TRANSIENT makes SQLite take its own
  // copy.
  sqlite3_bind_text64(s, 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  const int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  // One step is enough for a statement that writes; SQLITE_ROW also passes, so a statement that
  // returns rows is accepted, though its rows are dropped.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(std::string("test database: ") + sqlite3_errmsg(db_));
}

void SqliteWriter::exec_values(const std::string& sql, const std::vector<Value>& values) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("test database: ") + sqlite3_errmsg(db_));
  // SQLite numbers parameters from 1, so values[0] goes to ?1.
  int i = 1;
  for (const auto& v : values) {
    if (const auto* n = std::get_if<int64_t>(&v)) sqlite3_bind_int64(s, i, *n);
    else if (const auto* t = std::get_if<std::string>(&v)) sqlite3_bind_text64(s, i, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else sqlite3_bind_null(s, i);
    ++i;
  }
  const int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(std::string("test database: ") + sqlite3_errmsg(db_));
}

namespace {
// An absent value becomes the variant's first alternative, monostate, which exec_values binds as
// NULL.
SqliteWriter::Value opt(const std::optional<std::string>& v) { return v ? SqliteWriter::Value(*v) : SqliteWriter::Value(); }
SqliteWriter::Value opt(const std::optional<int64_t>& v) { return v ? SqliteWriter::Value(*v) : SqliteWriter::Value(); }
}  // namespace

CodexStateDb::CodexStateDb(const std::filesystem::path& file, Journal journal) : writer_(file, journal) {
  writer_.exec(
      "CREATE TABLE IF NOT EXISTS threads(id TEXT PRIMARY KEY, name TEXT, title TEXT, rollout_path TEXT,"
      " recency_at_ms INTEGER, updated_at_ms INTEGER, updated_at INTEGER, is_pinned INTEGER, cwd TEXT,"
      " archived INTEGER NOT NULL DEFAULT 0, source TEXT);"
      "CREATE TABLE IF NOT EXISTS projects(id TEXT PRIMARY KEY, name TEXT);"
      "CREATE TABLE IF NOT EXISTS project_roots(path TEXT, project_id TEXT);");
}

void CodexStateDb::thread(const StateThread& t) {
  // The INSERT names no columns, so the values must keep the order of the CREATE TABLE above: ?8
  // is is_pinned and ?10 is archived.
  writer_.exec_values("INSERT INTO threads VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                      {t.id, opt(t.name), opt(t.title), opt(t.rollout_path), opt(t.recency_at_ms), opt(t.updated_at_ms),
                       opt(t.updated_at), t.pinned, opt(t.cwd), t.archived, opt(t.source)});
}

void CodexStateDb::project(const std::string& id, const std::string& name) {
  writer_.exec_values("INSERT INTO projects VALUES (?1, ?2)", {id, name});
}

void CodexStateDb::root(const std::string& path, const std::string& project_id) {
  writer_.exec_values("INSERT INTO project_roots VALUES (?1, ?2)", {path, project_id});
}

void make_sqlite(const std::filesystem::path& file, const std::string& sql, Journal journal) {
  SqliteWriter w(file, journal);
  w.exec(sql);
}

}  // namespace tovan::test
