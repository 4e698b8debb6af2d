#pragma once
// Read-only access to other programs' SQLite databases (Codex's state, Cursor's
// state.vscdb). Those programs write the files while we read them, so the
// file is opened with normal locking, and a lock held by the writer is waited
// for at most the "sqlite_busy_limit" timing. Nothing is ever created beside
// the file: a WAL database with no WAL file (no connection has it open) is
// read as it stands.
//
// Each handle is opened anew for a call and used by one thread. Statements are
// constants; values come in only as bound parameters.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace tovan {

// The memory ceiling: a statement touching a value over this fails whole
// ("string or blob too big"), which callers treat as an unreadable database.
inline constexpr int k_sqlite_length_limit = 256 * 1024 * 1024;

struct SqliteCell {
  enum class Kind { null, integer, real, text, blob };
  Kind kind = Kind::null;
  int64_t integer = 0;
  double real = 0;
  // TEXT and BLOB values, decoded as UTF-8 with U+FFFD for invalid bytes.
  std::string text;

  bool is_null() const { return kind == Kind::null; }
  // The text of a TEXT or BLOB value; nothing for NULL and numbers.
  std::optional<std::string> as_text() const;
  // An INTEGER value; nothing for any other kind.
  std::optional<int64_t> as_integer() const;
};
using SqliteRow = std::vector<SqliteCell>;
using SqliteParam = std::variant<std::string_view, int64_t>;
// A row's TEXT and BLOB cells as their stored bytes, not decoded and valid
// only while the row is handed over; any other cell is nothing.
using SqliteBytesRow = std::span<const std::optional<std::string_view>>;

class SqliteReader {
 public:
  // Opens an existing regular file read-only. The error is SQLite's own text
  // ("unable to open database file", "file is not a database" comes with the
  // first statement).
  static std::expected<SqliteReader, std::string> open(const std::filesystem::path& file);

  SqliteReader(SqliteReader&& other) noexcept;
  SqliteReader& operator=(SqliteReader&& other) noexcept;
  SqliteReader(const SqliteReader&) = delete;
  SqliteReader& operator=(const SqliteReader&) = delete;
  ~SqliteReader();

  // Runs sql with params bound as ?1, ?2 ... and hands each row to on_row,
  // which returns false to stop. The error is SQLite's text; rows already
  // handed over stay handed over.
  std::expected<void, std::string> each_row(std::string_view sql,
                                            std::initializer_list<SqliteParam> params,
                                            const std::function<bool(const SqliteRow&)>& on_row);
  // The same without a copy of each value: large values are read in place.
  std::expected<void, std::string> each_bytes_row(std::string_view sql, std::initializer_list<SqliteParam> params,
                                                  const std::function<bool(SqliteBytesRow)>& on_row);
  // All rows, at most max_rows of them.
  std::expected<std::vector<SqliteRow>, std::string> rows(std::string_view sql,
                                                          std::initializer_list<SqliteParam> params = {},
                                                          size_t max_rows = SIZE_MAX);
  // The first row, nothing when there is none.
  std::expected<std::optional<SqliteRow>, std::string> first_row(std::string_view sql,
                                                                 std::initializer_list<SqliteParam> params = {});

 private:
  explicit SqliteReader(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace tovan
