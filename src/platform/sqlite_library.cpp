// SQLite, loaded when the first database is opened (another program's, or
// the list index cache at the first list) rather than when the program
// starts: its relocations were the dynamic loader's work before the port is
// bound, for databases no start reads. The functions this program calls are
// defined here and forward to the library once it is loaded. A program that
// also links SQLite (the tests, some benchmarks) gets these same forwarders,
// which find the library already loaded, and its other functions straight
// from the library.
#include <sqlite3.h>

#include <cstdarg>

#include "platform/shared_library.h"

namespace tovan::platform {
namespace {

constexpr const char* k_sqlite_soname = "libsqlite3.so.0";

struct SqliteFunctions {
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_close_v2) close_v2;
  decltype(&sqlite3_errmsg) errmsg;
  decltype(&sqlite3_errstr) errstr;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_busy_timeout) busy_timeout;
  decltype(&sqlite3_limit) limit;
  decltype(&sqlite3_db_config) db_config;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_bind_int64) bind_int64;
  decltype(&sqlite3_bind_null) bind_null;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_bind_text64) bind_text64;
  decltype(&sqlite3_column_count) column_count;
  decltype(&sqlite3_column_type) column_type;
  decltype(&sqlite3_column_blob) column_blob;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_column_double) column_double;
  decltype(&sqlite3_column_int) column_int;
  decltype(&sqlite3_column_int64) column_int64;
};

// Every function, or none.
const SqliteFunctions* sqlite_functions() {
  static const SqliteFunctions* loaded = []() -> const SqliteFunctions* {
    static SqliteFunctions f{};
    SharedLibrary lib(k_sqlite_soname);
    lib.take(f.open_v2, "sqlite3_open_v2");
    lib.take(f.close_v2, "sqlite3_close_v2");
    lib.take(f.errmsg, "sqlite3_errmsg");
    lib.take(f.errstr, "sqlite3_errstr");
    lib.take(f.exec, "sqlite3_exec");
    lib.take(f.busy_timeout, "sqlite3_busy_timeout");
    lib.take(f.limit, "sqlite3_limit");
    lib.take(f.db_config, "sqlite3_db_config");
    lib.take(f.prepare_v2, "sqlite3_prepare_v2");
    lib.take(f.step, "sqlite3_step");
    lib.take(f.reset, "sqlite3_reset");
    lib.take(f.finalize, "sqlite3_finalize");
    lib.take(f.bind_int64, "sqlite3_bind_int64");
    lib.take(f.bind_null, "sqlite3_bind_null");
    lib.take(f.bind_text, "sqlite3_bind_text");
    lib.take(f.bind_text64, "sqlite3_bind_text64");
    lib.take(f.column_count, "sqlite3_column_count");
    lib.take(f.column_type, "sqlite3_column_type");
    lib.take(f.column_blob, "sqlite3_column_blob");
    lib.take(f.column_bytes, "sqlite3_column_bytes");
    lib.take(f.column_double, "sqlite3_column_double");
    lib.take(f.column_int, "sqlite3_column_int");
    lib.take(f.column_int64, "sqlite3_column_int64");
    return lib.done() ? &f : nullptr;
  }();
  return loaded;
}

// A connection or statement is only ever made by a loaded library, so the
// calls that take one find it loaded.
const SqliteFunctions& loaded_sqlite_functions() { return *sqlite_functions(); }

}  // namespace
}  // namespace tovan::platform

using tovan::platform::loaded_sqlite_functions;
using tovan::platform::sqlite_functions;

extern "C" {

// Without the library no database opens: the caller reports that it could not.
int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  const auto* f = sqlite_functions();
  if (f) return f->open_v2(filename, db, flags, vfs);
  if (db) *db = nullptr;
  return SQLITE_CANTOPEN;
}

int sqlite3_close_v2(sqlite3* db) { return db ? loaded_sqlite_functions().close_v2(db) : SQLITE_OK; }

const char* sqlite3_errmsg(sqlite3* db) {
  const auto* f = sqlite_functions();
  return f ? f->errmsg(db) : "out of memory";
}

// Asked with no connection too (a file that is not there): SQLite's own words
// for the codes a failed open gives when the library is missing.
const char* sqlite3_errstr(int rc) {
  const auto* f = sqlite_functions();
  return f ? f->errstr(rc) : "unable to open database file";
}

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg,
                 char** errmsg) {
  return loaded_sqlite_functions().exec(db, sql, callback, arg, errmsg);
}

int sqlite3_busy_timeout(sqlite3* db, int ms) { return loaded_sqlite_functions().busy_timeout(db, ms); }

int sqlite3_limit(sqlite3* db, int id, int value) { return loaded_sqlite_functions().limit(db, id, value); }

// The options take their arguments in one of three forms; all but two take an
// int and a place for the setting's new value.
int sqlite3_db_config(sqlite3* db, int op, ...) {
  const auto& f = loaded_sqlite_functions();
  va_list ap;
  va_start(ap, op);
  int rc = SQLITE_MISUSE;
  if (op == SQLITE_DBCONFIG_MAINDBNAME) {
    const char* name = va_arg(ap, const char*);
    rc = f.db_config(db, op, name);
  } else if (op == SQLITE_DBCONFIG_LOOKASIDE) {
    void* buffer = va_arg(ap, void*);
    const int size = va_arg(ap, int);
    const int count = va_arg(ap, int);
    rc = f.db_config(db, op, buffer, size, count);
  } else {
    const int value = va_arg(ap, int);
    int* now = va_arg(ap, int*);
    rc = f.db_config(db, op, value, now);
  }
  va_end(ap);
  return rc;
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** statement, const char** tail) {
  return loaded_sqlite_functions().prepare_v2(db, sql, bytes, statement, tail);
}

int sqlite3_step(sqlite3_stmt* s) { return loaded_sqlite_functions().step(s); }

int sqlite3_reset(sqlite3_stmt* s) { return s ? loaded_sqlite_functions().reset(s) : SQLITE_OK; }

int sqlite3_finalize(sqlite3_stmt* s) { return s ? loaded_sqlite_functions().finalize(s) : SQLITE_OK; }

int sqlite3_bind_int64(sqlite3_stmt* s, int at, sqlite3_int64 value) {
  return loaded_sqlite_functions().bind_int64(s, at, value);
}

int sqlite3_bind_null(sqlite3_stmt* s, int at) { return loaded_sqlite_functions().bind_null(s, at); }

int sqlite3_bind_text(sqlite3_stmt* s, int at, const char* text, int bytes, void (*free_text)(void*)) {
  return loaded_sqlite_functions().bind_text(s, at, text, bytes, free_text);
}

int sqlite3_bind_text64(sqlite3_stmt* s, int at, const char* text, sqlite3_uint64 bytes, void (*free_text)(void*),
                        unsigned char encoding) {
  return loaded_sqlite_functions().bind_text64(s, at, text, bytes, free_text, encoding);
}

int sqlite3_column_count(sqlite3_stmt* s) { return loaded_sqlite_functions().column_count(s); }

int sqlite3_column_type(sqlite3_stmt* s, int col) { return loaded_sqlite_functions().column_type(s, col); }

const void* sqlite3_column_blob(sqlite3_stmt* s, int col) { return loaded_sqlite_functions().column_blob(s, col); }

int sqlite3_column_bytes(sqlite3_stmt* s, int col) { return loaded_sqlite_functions().column_bytes(s, col); }

double sqlite3_column_double(sqlite3_stmt* s, int col) { return loaded_sqlite_functions().column_double(s, col); }

int sqlite3_column_int(sqlite3_stmt* s, int col) { return loaded_sqlite_functions().column_int(s, col); }

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* s, int col) {
  return loaded_sqlite_functions().column_int64(s, col);
}

}  // extern "C"
