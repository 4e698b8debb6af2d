/*
 * Keeps the rows of lists in one SQLite file and reads or rewrites them one list and folder at a
 * time. Both loaders go through read_cache_rows, while changes reach update_list_cache either
 * directly or through a queue that one background task drains. g_list_cache_mutex is held over a
 * whole read or write; the queue has its own mutex, so adding a change does not wait for the disk.
 * A file that cannot be read as the expected version is removed with its side files, and the next
 * write builds it again.
 */
#include "core/list_cache.h"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/runtime.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

// Raised whenever what a row holds changes meaning: an older cache is then
// started afresh instead of being read wrongly.
constexpr int k_cache_version = 1;

constexpr std::string_view k_cache_schema =
    "CREATE TABLE IF NOT EXISTS items("
    "list TEXT NOT NULL, folder TEXT NOT NULL, path TEXT NOT NULL,"
    "device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL, changed INTEGER NOT NULL,"
    "value TEXT, ord INTEGER NOT NULL,"
    "PRIMARY KEY(list, folder, path)) WITHOUT ROWID";

struct CacheDbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using CacheDb = std::unique_ptr<sqlite3, CacheDbCloser>;
struct CacheStatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using CacheStatement = std::unique_ptr<sqlite3_stmt, CacheStatementCloser>;

// One writer (and reader) of the file at a time within this process.
std::mutex g_list_cache_mutex;

// SQLite can hand back a connection even when opening fails, so raw gets its owner before rc is
// checked. NOMUTEX relies on the callers holding g_list_cache_mutex. Without create, a missing
// file is a failure rather than a new empty cache.
CacheDb open_cache_db(const fs::path& file, bool create) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  CacheDb db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_busy_timeout(raw, 2000);
  return db;
}

bool cache_exec(sqlite3* db, std::string_view sql) {
  return sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

CacheStatement cache_prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) return nullptr;
  return CacheStatement(raw);
}

// SQLite opens files lazily, so this is the first real read: a file that is not a database fails
// here. A new file answers 0.
std::optional<int> cache_user_version(sqlite3* db) {
  auto stmt = cache_prepare(db, "PRAGMA user_version");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int(stmt.get(), 0);
}

// The side files go too, since a journal left behind could be replayed into a new file of the same
// name.
void remove_cache(const fs::path& file) {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(file.string() + suffix, ignored);
}

// Opens the cache for writing, made afresh when missing, damaged or of another version.
CacheDb open_cache_for_writing(const fs::path& file) {
  // With a stored version of 2, the first turn closes the file; the second removes it, reads 0
  // from the new one, creates the table and marks it 1.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) remove_cache(file);
    CacheDb db = open_cache_db(file, true);
    if (!db) continue;
    const auto version = cache_user_version(db.get());
    if (!version) continue;
    // A crash may cost the last writes of this cache, never its consistency.
    if (!cache_exec(db.get(), "PRAGMA synchronous=NORMAL")) continue;
    if (*version == k_cache_version) return db;
    if (*version != 0) continue;
    // The version is set last: if the program ends between the two, the file still reads 0 and IF
    // NOT EXISTS lets a later open finish the job.
    if (cache_exec(db.get(), k_cache_schema) &&
        cache_exec(db.get(), "PRAGMA user_version=" + std::to_string(k_cache_version)))
      return db;
  }
  return nullptr;
}

void cache_bind_text(sqlite3_stmt* s, int at, std::string_view text) {
  sqlite3_bind_text64(s, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

struct CacheWrite {
  fs::path file;
  std::string list;
  fs::path folder;
  ListCacheChange change;
};

struct CacheWriteQueue {
  std::mutex mutex;
  std::condition_variable idle;
  std::condition_variable hurry;  // wait_for_list_cache_writes: no more waiting
  std::deque<CacheWrite> jobs;
  bool running = false;
  bool hurried = false;
};

CacheWriteQueue& cache_write_queue() {
  static auto* queue = new CacheWriteQueue;  // jobs may still run while the program ends
  return *queue;
}

void drain_later() {
  auto& q = cache_write_queue();
  std::unique_lock lock(q.mutex);
  // Not beside the reply that asked for it: the writes (and the disk's
  // flushes) took the processor from the reply still being sent. Changes
  // that come meanwhile join the queue and go in the same turn.
  q.hurry.wait_for(lock, k_list_cache_write_delay, [&] { return q.hurried; });
  while (!q.jobs.empty()) {
    CacheWrite job = std::move(q.jobs.front());
    q.jobs.pop_front();
    // The lock is let go while the disk is written, so callers can go on queueing; the job was
    // moved out first.
    lock.unlock();
    update_list_cache(job.file, job.list, job.folder, job.change);
    lock.lock();
  }
  // Cleared under the same hold of the lock that found the queue empty, so a change queued
  // afterwards sees false and submits a new drain.
  q.running = false;
  q.hurried = false;
  q.idle.notify_all();
}

}  // namespace

CachedFileKey cached_file_key(const platform::FileStat& stat) {
  return {stat.device, stat.info.file_id, stat.info.size, stat.changed_ns};
}

namespace {

// Hands each row of one list of one folder to `take` (its path and what it
// holds). False when the cache is missing, of
// another version or damaged part way (then it is removed, and whatever was
// handed over must be thrown away: nothing of it is trusted).
template <typename Take>
bool read_cache_rows(const fs::path& cache_file, std::string_view list, const fs::path& folder, Take&& take) {
  // Held while take runs, so take must not call back into a function that reads or writes the
  // cache: the mutex is not recursive.
  std::lock_guard lock(g_list_cache_mutex);
  if (!platform::is_file(cache_file)) return false;
  CacheDb db = open_cache_db(cache_file, false);
  const auto version = db ? cache_user_version(db.get()) : std::nullopt;
  if (!version || *version != k_cache_version) {
    db.reset();
    remove_cache(cache_file);
    return false;
  }
  // Read through a mapping of the file rather than a read call per page: at
  // ten thousand rows the calls were most of the load. Only this process
  // writes the file, and not while it is read (the lock above).
  cache_exec(db.get(), "PRAGMA mmap_size=268435456");
  auto stmt = cache_prepare(db.get(),
                      "SELECT path, device, inode, size, changed, value, ord FROM items WHERE list=?1 AND folder=?2");
  if (!stmt) {
    db.reset();
    remove_cache(cache_file);
    return false;
  }
  cache_bind_text(stmt.get(), 1, list);
  cache_bind_text(stmt.get(), 2, folder.native());
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    // The view points into SQLite's current row and lasts only until the next step, so take must
    // copy the path to keep it.
    auto text = [&](int col) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt.get(), col));
      return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt.get(), col)));
    };
    auto number = [&](int col) { return sqlite3_column_int64(stmt.get(), col); };
    CachedListItem item;
    // SQLite integers are signed 64-bit: an inode of 2^64-1 is stored as -1, and the cast brings
    // it back.
    item.key = {static_cast<uint64_t>(number(1)), static_cast<uint64_t>(number(2)), static_cast<uint64_t>(number(3)),
                number(4)};
    // NULL stays none, which is distinct from an empty string.
    if (sqlite3_column_type(stmt.get(), 5) != SQLITE_NULL) item.value = std::string(text(5));
    item.order = number(6);
    take(text(0), std::move(item));
  }
  if (rc == SQLITE_DONE) return true;
  // The statement goes before the connection: sqlite3_close_v2 keeps a connection alive while a
  // statement on it is still open.
  stmt.reset();
  db.reset();
  remove_cache(cache_file);
  return false;
}

}  // namespace

std::unordered_map<std::string, CachedListItem> load_list_cache(const fs::path& cache_file, std::string_view list,
                                                                const fs::path& folder) {
  std::unordered_map<std::string, CachedListItem> out;
  const bool whole = read_cache_rows(cache_file, list, folder, [&](std::string_view path, CachedListItem&& item) {
    out.insert_or_assign(std::string(path), std::move(item));
  });
  if (!whole) out.clear();
  return out;
}

// "/d" becomes "/d/", while "/" and an empty path stay as they are.
std::string folder_prefix(const fs::path& folder) {
  std::string prefix = folder.native();
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  return prefix;
}

std::optional<std::vector<std::string>> read_folder_list_cache(
    const fs::path& cache_file, std::string_view list, const fs::path& folder,
    const std::function<void(std::string_view path, CachedListItem&& item)>& take) {
  std::vector<std::string> strays;
  const std::string prefix = folder_prefix(folder);
  const bool whole = read_cache_rows(cache_file, list, folder, [&](std::string_view path, CachedListItem&& item) {
    // For the folder "/d", "/d/a" gives the name "a" and is taken; "/d/x/a" holds a further slash
    // and "/e/a" lacks the prefix, so both are strays.
    const std::string_view name = path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view();
    if (name.empty() || name.find('/') != std::string_view::npos)
      strays.emplace_back(path);
    else
      take(path, std::move(item));
  });
  if (!whole) return std::nullopt;
  return strays;
}

void update_list_cache(const fs::path& cache_file, std::string_view list, const fs::path& folder,
                       const ListCacheChange& change) {
  if (change.empty()) return;
  std::lock_guard lock(g_list_cache_mutex);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second turn starts from an empty file, so only this change's rows are in it afterwards;
    // those of other lists are gone until they are written again.
    if (attempt > 0) remove_cache(cache_file);
    if (!platform::is_dir(cache_file.parent_path())) return;
    CacheDb db = open_cache_for_writing(cache_file);
    if (!db) continue;
    // Takes the write lock at once, so a conflict with another connection shows before any row is
    // touched.
    if (!cache_exec(db.get(), "BEGIN IMMEDIATE")) continue;
    bool ok = true;
    // In the same transaction as the inserts, so a crash between the two leaves the older rows in
    // place.
    if (change.whole) {
      auto clear = cache_prepare(db.get(), "DELETE FROM items WHERE list=?1 AND folder=?2");
      ok = clear != nullptr;
      if (ok) {
        cache_bind_text(clear.get(), 1, list);
        cache_bind_text(clear.get(), 2, folder.native());
        ok = sqlite3_step(clear.get()) == SQLITE_DONE;
      }
    }
    auto put = cache_prepare(db.get(),
                       "INSERT OR REPLACE INTO items(list, folder, path, device, inode, size, changed, value, ord) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    auto drop = cache_prepare(db.get(), "DELETE FROM items WHERE list=?1 AND folder=?2 AND path=?3");
    ok = ok && put && drop;
    for (size_t i = 0; ok && i < change.changed.size(); ++i) {
      const auto& [path, item] = change.changed[i];
      // A stepped statement must be reset before it is bound again. A reset keeps the old
      // bindings, so a missing value has to be bound as NULL explicitly.
      sqlite3_reset(put.get());
      cache_bind_text(put.get(), 1, list);
      cache_bind_text(put.get(), 2, folder.native());
      cache_bind_text(put.get(), 3, path);
      sqlite3_bind_int64(put.get(), 4, static_cast<int64_t>(item.key.device));
      sqlite3_bind_int64(put.get(), 5, static_cast<int64_t>(item.key.inode));
      sqlite3_bind_int64(put.get(), 6, static_cast<int64_t>(item.key.size));
      sqlite3_bind_int64(put.get(), 7, item.key.changed_ns);
      if (item.value)
        cache_bind_text(put.get(), 8, *item.value);
      else
        sqlite3_bind_null(put.get(), 8);
      sqlite3_bind_int64(put.get(), 9, item.order);
      ok = sqlite3_step(put.get()) == SQLITE_DONE;
    }
    // Runs after the inserts, so a path in both changed and gone ends up deleted.
    for (size_t i = 0; ok && i < change.gone.size(); ++i) {
      sqlite3_reset(drop.get());
      cache_bind_text(drop.get(), 1, list);
      cache_bind_text(drop.get(), 2, folder.native());
      cache_bind_text(drop.get(), 3, change.gone[i]);
      ok = sqlite3_step(drop.get()) == SQLITE_DONE;
    }
    put.reset();
    drop.reset();
    if (ok && cache_exec(db.get(), "COMMIT")) return;
    cache_exec(db.get(), "ROLLBACK");
  }
  file_log("warn", "The list index cache could not be written; lists read the files instead.");
}

void update_list_cache_later(fs::path cache_file, std::string list, fs::path folder, ListCacheChange change) {
  if (change.empty()) return;
  auto& q = cache_write_queue();
  {
    std::lock_guard lock(q.mutex);
    q.jobs.push_back({std::move(cache_file), std::move(list), std::move(folder), std::move(change)});
    // One drain serves them all: of three changes queued within the delay, the first sets running
    // and submits it, the other two only join the queue.
    if (q.running) return;
    q.running = true;
  }
  submit_blocking(drain_later);
}

void wait_for_list_cache_writes() {
  auto& q = cache_write_queue();
  std::unique_lock lock(q.mutex);
  if (!q.running) return;
  // Stays set until the drain ends, so a drain that has not reached its wait yet skips it. The
  // wait below needs the pool to still run that task.
  q.hurried = true;
  q.hurry.notify_all();
  q.idle.wait(lock, [&] { return !q.running; });
}

}  // namespace tovan
