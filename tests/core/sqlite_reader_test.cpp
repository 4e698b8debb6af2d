/*
 * Checks a read-only SQLite reader against files made by a separate writer connection. Tests open
 * a file, run statements through rows, first_row or each_row, and look at the cells or at the
 * error text, since failures come back as values. They cover value kinds, bound parameters, size
 * limits, damaged files, locks, and WAL databases that another connection has open. Several also
 * check that the file and its folder are left as they were.
 */
#include "core/sqlite_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/sqlite_files.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::Journal;
using test::make_sqlite;
using test::SqliteWriter;
using test::TempDir;

// U+FFFD in UTF-8, which stands in for bytes that are not valid UTF-8.
const std::string k_replacement = "\xEF\xBF\xBD";

// Opens, reads and closes in one call. A failure is recorded but does not end the test, and the
// result is then an empty list.
std::vector<SqliteRow> all_rows(const fs::path& file, std::string_view sql) {
  auto db = SqliteReader::open(file);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error());
  if (!db) return {};
  auto rows = db->rows(sql);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error());
  return rows ? *rows : std::vector<SqliteRow>{};
}

TEST(SqliteReader, ReadsEveryKindOfValueAndDecodesTextAndBlobsLossily) {
  TempDir dir;
  const auto file = dir / "kinds.sqlite";
  {
    SqliteWriter w(file);
    w.exec("CREATE TABLE t(k INTEGER, v)");
    w.exec("INSERT INTO t VALUES (1, 'plain é'), (2, x'61FF62'), (3, 42), (4, 2.5), (5, NULL), (6, x'')");
    // Bound rather than written into the SQL so that the broken byte reaches the table as it is.
    // 0xC3 opens a two-byte character, but a space follows, so only that byte is replaced and the
    // space stays.
    w.exec_bound("INSERT INTO t VALUES (7, ?1)", std::string("bad \xC3 text"));
  }
  const auto rows = all_rows(file, "SELECT v FROM t ORDER BY k");
  ASSERT_EQ(rows.size(), 7u);
  struct Case {
    SqliteCell::Kind kind;
    std::optional<std::string> text;
    std::optional<int64_t> integer;
  };
  // A cell is not converted between kinds: 42 has no text, and 2.5 has neither text nor integer.
  // An empty blob still gives an empty text, unlike NULL, which gives none.
  const Case cases[] = {
      {SqliteCell::Kind::text, "plain é", {}},
      {SqliteCell::Kind::blob, "a" + k_replacement + "b", {}},
      {SqliteCell::Kind::integer, {}, 42},
      {SqliteCell::Kind::real, {}, {}},
      {SqliteCell::Kind::null, {}, {}},
      {SqliteCell::Kind::blob, "", {}},
      {SqliteCell::Kind::text, "bad " + k_replacement + " text", {}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(rows[i].size(), 1u);
    EXPECT_EQ(rows[i][0].kind, cases[i].kind);
    EXPECT_EQ(rows[i][0].as_text(), cases[i].text);
    EXPECT_EQ(rows[i][0].as_integer(), cases[i].integer);
  }
  EXPECT_DOUBLE_EQ(rows[3][0].real, 2.5);
}

TEST(SqliteReader, ParametersAreBoundNeverSpliced) {
  TempDir dir;
  const auto file = dir / "p.sqlite";
  {
    SqliteWriter w(file);
    w.exec("CREATE TABLE t(id TEXT, n INTEGER)");
    // The doubled quote is SQL's escape, so the third id is stored as x' OR 1=1 --.
    w.exec("INSERT INTO t VALUES ('a', 1), ('b', 2), ('x'' OR 1=1 --', 3)");
  }
  auto db = SqliteReader::open(file);
  ASSERT_TRUE(db.has_value());
  const auto by_id = [&](std::string_view id) {
    auto r = db->rows("SELECT n FROM t WHERE id = ?1 ORDER BY n", {id});
    EXPECT_TRUE(r.has_value());
    std::vector<int64_t> out;
    for (const auto& row : *r) out.push_back(*row[0].as_integer());
    return out;
  };
  EXPECT_EQ(by_id("b"), std::vector<int64_t>{2});
  // Pasted into the statement, this text would close the quote and make the condition true for all
  // three rows. Bound, it is just an id that no row has.
  EXPECT_EQ(by_id("' OR 1=1 --"), std::vector<int64_t>{});
  EXPECT_EQ(by_id("x' OR 1=1 --"), std::vector<int64_t>{3});
  // n > 1 leaves 2 and 3, and the second condition drops b, whose n is 2.
  auto two = db->rows("SELECT n FROM t WHERE n > ?1 AND id <> ?2", {int64_t{1}, std::string_view("b")});
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ((*two)[0][0].as_integer(), 3);

  auto first = db->first_row("SELECT id FROM t ORDER BY n DESC");
  // There are two layers: the outer one says whether the statement worked, the inner one whether
  // it found a row. No match is therefore a success without a row, as the next query shows.
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((**first)[0].as_text(), "x' OR 1=1 --");
  auto none = db->first_row("SELECT id FROM t WHERE n = ?1", {int64_t{9}});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The last argument caps the number of rows, here 2 of the 3.
  auto capped = db->rows("SELECT id FROM t", {}, 2);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->size(), 2u);
}

TEST(SqliteReader, NeverWritesCreatesOrRunsExtensions) {
  TempDir dir;
  const auto file = dir / "ro.sqlite";
  make_sqlite(file, "CREATE TABLE t(v); INSERT INTO t VALUES (1)");
  const auto before = fs::file_size(file);
  auto db = SqliteReader::open(file);
  ASSERT_TRUE(db.has_value());
  for (const char* sql : {"INSERT INTO t VALUES (2)", "CREATE TABLE u(v)", "PRAGMA user_version = 7",
                          "SELECT load_extension('/nonexistent/lib')"}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(db->rows(sql).has_value());
  }
  // With trusted_schema off, SQLite keeps views and triggers stored in the file from calling
  // functions that aren't marked harmless. This matters because the file may come from another
  // program.
  auto trusted = db->first_row("PRAGMA trusted_schema");
  ASSERT_TRUE(trusted.has_value() && trusted->has_value());
  EXPECT_EQ((**trusted)[0].as_integer(), 0);
  EXPECT_EQ(all_rows(file, "SELECT count(*) FROM t")[0][0].as_integer(), 1);
  EXPECT_EQ(fs::file_size(file), before);

  // Missing files are not created; folders and FIFOs are refused at once.
  const auto missing = dir / "missing.sqlite";
  EXPECT_FALSE(SqliteReader::open(missing).has_value());
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(SqliteReader::open(dir.path()).has_value());
  const auto fifo = dir / "fifo.sqlite";
  // A plain open of a FIFO for reading waits for a writer, so a reader that didn't check the file
  // type first would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(SqliteReader::open(fifo).has_value());
  // A relative name that looks like a URI is still a plain file name.
  EXPECT_FALSE(SqliteReader::open("file:ro.sqlite?mode=rwc").has_value());
  // Read as a URI, mode=rwc would let SQLite create a database in the working folder, so the open
  // has to fail without leaving a file.
  EXPECT_FALSE(fs::exists("file:ro.sqlite?mode=rwc"));
}

TEST(SqliteReader, LargeValuesAreReadUpToTheCeilingAndFailTheStatementBeyondIt) {
  TempDir dir;
  const auto file = dir / "big.sqlite";
  // 40 MiB, which is below k_sqlite_length_limit and so must come back whole.
  const std::string title(40u << 20, 't');
  {
    SqliteWriter w(file);
    w.exec("CREATE TABLE t(v)");
    w.exec_bound("INSERT INTO t VALUES (?1)", title);
  }
  const auto rows = all_rows(file, "SELECT v FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].text.size(), title.size());

  auto db = SqliteReader::open(file);
  ASSERT_TRUE(db.has_value());
  // One byte over the limit fails this statement, although the database itself opened without
  // trouble.
  auto over = db->rows("SELECT zeroblob(" + std::to_string(k_sqlite_length_limit + 1) + ")");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "string or blob too big");
}

TEST(SqliteReader, DamagedFilesGiveAnErrorNotACrash) {
  TempDir dir;
  const auto good = dir / "good.sqlite";
  {
    SqliteWriter w(good);
    // Small pages spread the 200 rows of 500 bytes over roughly a hundred pages or more, so
    // cutting the file in half must lose some of them.
    w.exec("PRAGMA page_size = 1024; CREATE TABLE t(v); BEGIN");
    for (int i = 0; i < 200; ++i) w.exec("INSERT INTO t VALUES (randomblob(500))");
    w.exec("COMMIT");
  }
  const auto size = fs::file_size(good);

  const auto noise = dir / "noise.sqlite";
  {
    std::ofstream out(noise, std::ios::binary);
    for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 7919) & 0xFF));
  }
  const auto truncated = dir / "truncated.sqlite";
  fs::copy_file(good, truncated);
  fs::resize_file(truncated, size / 2);
  const auto empty = dir / "empty.sqlite";
  test::write_file(empty, "");
  const auto scrambled = dir / "scrambled.sqlite";
  fs::copy_file(good, scrambled);
  {
    std::fstream io(scrambled, std::ios::in | std::ios::out | std::ios::binary);
    // With 1024-byte pages, offset 2048 is the start of the third page, and 4096 bytes overwrite
    // four pages. The header on the first page stays intact.
    io.seekp(2048);
    for (int i = 0; i < 4096; ++i) io.put(static_cast<char>(0xA5));
  }

  for (const auto& file : {noise, truncated, empty, scrambled}) {
    SCOPED_TRACE(file.filename().string());
    auto db = SqliteReader::open(file);
    // Refusing the file when it is opened is a valid answer too.
    if (!db) continue;
    size_t seen = 0;
    auto r = db->each_row("SELECT length(v) FROM t", {}, [&](const SqliteRow&) { return ++seen, true; });
    // Either SQLite notices, or it hands over fewer rows than were written.
    if (r.has_value()) EXPECT_LT(seen, 200u);
    else EXPECT_FALSE(r.error().empty());
  }
  // SQLite reads the header only when a statement needs it, so noise opens and the first query
  // reports the error.
  auto noisy = SqliteReader::open(noise);
  ASSERT_TRUE(noisy.has_value());
  auto r = noisy->rows("SELECT v FROM t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "file is not a database");
}

TEST(SqliteReader, ALockHeldPastTheBusyLimitIsAnErrorAndAWalWriterDoesNotBlock) {
  // A short busy limit keeps the locked case from holding up the test.
  test::ScopedTimings timings{{"sqlite_busy_limit", 150}};
  TempDir dir;
  for (const Journal journal : {Journal::rollback, Journal::wal}) {
    const bool wal = journal == Journal::wal;
    SCOPED_TRACE(wal ? "wal" : "rollback");
    const auto file = dir / (wal ? "wal.sqlite" : "rollback.sqlite");
    SqliteWriter writer(file, journal);
    writer.exec("CREATE TABLE t(v); INSERT INTO t VALUES (1)");
    // In rollback mode an exclusive transaction shuts readers out. In WAL mode they go on seeing
    // the last commit, hence a count of 1 while the second row is pending.
    writer.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (2)");
    auto db = SqliteReader::open(file);
    ASSERT_TRUE(db.has_value()) << db.error();
    auto during = db->rows("SELECT count(*) FROM t");
    if (wal) {
      ASSERT_TRUE(during.has_value()) << during.error();
      EXPECT_EQ((*during)[0][0].as_integer(), 1);
    } else {
      ASSERT_FALSE(during.has_value());
      EXPECT_EQ(during.error(), "database is locked");
    }
    writer.exec("COMMIT");
    // The same reader connection must recover after the lock error and must not stay on its
    // earlier snapshot.
    auto after = db->rows("SELECT count(*) FROM t");
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ((*after)[0][0].as_integer(), 2);
  }
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory iterator promises no order, so the names are sorted to make two listings
  // comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Reading another program's database leaves its folder as it was: a WAL
// database whose program is closed (no -wal file) gets no -wal or -shm files,
// and one still open is read with its own.
TEST(SqliteReader, AReadCreatesNothingBesideTheDatabase) {
  TempDir dir;
  const auto file = dir / "state.vscdb";
  {
    SqliteWriter writer(file, Journal::wal);
    writer.exec("CREATE TABLE t(v); INSERT INTO t VALUES (1), (2)");
  }
  const auto closed = listing(dir.path());
  ASSERT_EQ(closed, std::vector<std::string>{"state.vscdb"});
  EXPECT_EQ(all_rows(file, "SELECT count(*) FROM t")[0][0].as_integer(), 2);
  EXPECT_EQ(listing(dir.path()), closed);

  // This writer stays open, so its -wal file exists. The count of 3 shows that the reader takes
  // the newest row into account without adding files of its own.
  SqliteWriter writer(file, Journal::wal);
  writer.exec("INSERT INTO t VALUES (3)");
  const auto open = listing(dir.path());
  EXPECT_EQ(all_rows(file, "SELECT count(*) FROM t")[0][0].as_integer(), 3);
  EXPECT_EQ(listing(dir.path()), open);
}

TEST(SqliteReader, AWalDatabaseIsReadWhileAnotherConnectionKeepsWriting) {
  TempDir dir;
  const auto file = dir / "busy.sqlite";
  SqliteWriter writer(file, Journal::wal);
  writer.exec("CREATE TABLE t(v)");
  std::atomic<bool> stop{false};
  std::thread writes([&] {
    // The cap bounds the size of the file should the reading rounds take long.
    for (int i = 0; !stop && i < 5000; ++i) writer.exec("INSERT INTO t VALUES (randomblob(200))");
  });
  int64_t last = 0;
  for (int round = 0; round < 50; ++round) {
    auto db = SqliteReader::open(file);
    ASSERT_TRUE(db.has_value()) << db.error();
    auto n = db->first_row("SELECT count(*) FROM t");
    ASSERT_TRUE(n.has_value()) << n.error();
    const int64_t now = *(**n)[0].as_integer();
    // Rows are only added, so a count lower than the one before would mean that a later read saw
    // an older state.
    EXPECT_GE(now, last);
    last = now;
  }
  // Set before the join, which would otherwise wait for all 5000 inserts.
  stop = true;
  writes.join();
}

}  // namespace
}  // namespace tovan
