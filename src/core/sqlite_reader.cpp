#include "core/sqlite_reader.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "core/services.h"
#include "core/utf8.h"

namespace tovan {

std::optional<std::string> SqliteCell::as_text() const {
  if (kind == Kind::text || kind == Kind::blob) return text;
  return std::nullopt;
}

std::optional<int64_t> SqliteCell::as_integer() const {
  if (kind == Kind::integer) return integer;
  return std::nullopt;
}

namespace {

struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

std::string error_text(sqlite3* db, int rc) {
  if (db != nullptr) {
    const char* m = sqlite3_errmsg(db);
    if (m != nullptr && *m != '\0') return m;
  }
  return sqlite3_errstr(rc);
}

SqliteCell read_cell(sqlite3_stmt* s, int col) {
  SqliteCell c;
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      c.kind = SqliteCell::Kind::integer;
      c.integer = sqlite3_column_int64(s, col);
      break;
    case SQLITE_FLOAT:
      c.kind = SqliteCell::Kind::real;
      c.real = sqlite3_column_double(s, col);
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const bool blob = sqlite3_column_type(s, col) == SQLITE_BLOB;
      c.kind = blob ? SqliteCell::Kind::blob : SqliteCell::Kind::text;
      // Asking for the blob pointer never converts the stored encoding.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
      const int n = sqlite3_column_bytes(s, col);
      if (p != nullptr && n > 0) c.text = utf8_lossy(std::string_view(p, static_cast<size_t>(n)));
      break;
    }
    default:
      break;
  }
  return c;
}

// The header says WAL (file format bytes 18 and 19 are 2) and there is no
// "-wal" file beside it.
bool wal_database_without_wal(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char header[20] = {};
  if (!in.read(header, sizeof header)) return false;
  if (header[18] != 2 || header[19] != 2) return false;
  struct stat st {};
  return ::lstat((file.native() + "-wal").c_str(), &st) != 0 && errno == ENOENT;
}

// "file:" and the absolute path, every byte outside the unreserved set
// percent-encoded, opened immutable.
std::string immutable_uri(const std::filesystem::path& file) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(file, ec);
  if (ec) absolute = file;
  std::string uri = "file:";
  for (const unsigned char c : absolute.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) uri += static_cast<char>(c);
    else uri += fmt::format("%{:02X}", c);
  }
  return uri + "?immutable=1";
}

}  // namespace

std::expected<SqliteReader, std::string> SqliteReader::open(const std::filesystem::path& file) {
  // Opening a FIFO would block until a writer comes; a folder gives nothing.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string(sqlite3_errstr(SQLITE_CANTOPEN)));
  // A relative "file:..." name must never be taken for a URI with options.
  std::string name = file.string();
  if (!file.is_absolute()) name = "./" + name;
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  // A read-only open of a WAL database with no WAL file beside it would
  // create the -wal and -shm files in the other program's folder and leave
  // them there. No WAL file means no connection has it open, so its main
  // file holds everything and is read as it stands, creating nothing; a
  // program that opens it meanwhile writes into a new WAL file, not into the
  // main file, until a checkpoint.
  if (wal_database_without_wal(file)) {
    name = immutable_uri(file);
    flags |= SQLITE_OPEN_URI;
  }

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  SqliteReader reader(raw);
  if (rc != SQLITE_OK) return std::unexpected(error_text(raw, rc));
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, k_sqlite_length_limit);
  sqlite3_busy_timeout(raw, static_cast<int>(timing_ms("sqlite_busy_limit")));
  return reader;
}

SqliteReader::SqliteReader(SqliteReader&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

SqliteReader& SqliteReader::operator=(SqliteReader&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

SqliteReader::~SqliteReader() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

namespace {

// Prepares sql with params bound as ?1, ?2 ... and hands each step's
// statement to on_row, which returns false to stop.
std::expected<void, std::string> run_statement(sqlite3* db, std::string_view sql,
                                               std::initializer_list<SqliteParam> params,
                                               const std::function<bool(sqlite3_stmt*)>& on_row) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db, rc));
  if (!stmt) return std::unexpected(std::string("empty statement"));
  int index = 1;
  for (const auto& p : params) {
    if (const auto* text = std::get_if<std::string_view>(&p))
      rc = sqlite3_bind_text64(raw, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else
      rc = sqlite3_bind_int64(raw, index, std::get<int64_t>(p));
    if (rc != SQLITE_OK) return std::unexpected(error_text(db, rc));
    ++index;
  }
  for (;;) {
    rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(error_text(db, rc));
    if (!on_row(raw)) return {};
  }
}

}  // namespace

std::expected<void, std::string> SqliteReader::each_row(std::string_view sql,
                                                        std::initializer_list<SqliteParam> params,
                                                        const std::function<bool(const SqliteRow&)>& on_row) {
  SqliteRow row;
  return run_statement(db_, sql, params, [&](sqlite3_stmt* raw) {
    const int columns = sqlite3_column_count(raw);
    row.clear();
    row.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(read_cell(raw, c));
    return on_row(row);
  });
}

std::expected<void, std::string> SqliteReader::each_bytes_row(std::string_view sql,
                                                              std::initializer_list<SqliteParam> params,
                                                              const std::function<bool(SqliteBytesRow)>& on_row) {
  std::vector<std::optional<std::string_view>> row;
  return run_statement(db_, sql, params, [&](sqlite3_stmt* raw) {
    const int columns = sqlite3_column_count(raw);
    row.assign(static_cast<size_t>(columns), std::nullopt);
    for (int c = 0; c < columns; ++c) {
      const int type = sqlite3_column_type(raw, c);
      if (type != SQLITE_TEXT && type != SQLITE_BLOB) continue;
      // The blob pointer never converts the stored encoding.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(raw, c));
      const int n = sqlite3_column_bytes(raw, c);
      row[static_cast<size_t>(c)] = p != nullptr && n > 0 ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
    }
    return on_row(SqliteBytesRow(row));
  });
}

std::expected<std::vector<SqliteRow>, std::string> SqliteReader::rows(std::string_view sql,
                                                                      std::initializer_list<SqliteParam> params,
                                                                      size_t max_rows) {
  std::vector<SqliteRow> out;
  if (max_rows == 0) return out;
  auto r = each_row(sql, params, [&](const SqliteRow& row) {
    out.push_back(row);
    return out.size() < max_rows;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::optional<SqliteRow>, std::string> SqliteReader::first_row(std::string_view sql,
                                                                             std::initializer_list<SqliteParam> params) {
  std::optional<SqliteRow> out;
  auto r = each_row(sql, params, [&](const SqliteRow& row) {
    out = row;
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace tovan
