// SQLite, loaded when the build engine first opens a database.
//
// Linked in, SQLite's function and name tables are relocated at every start of the executable,
// though only a bake ever opens a database. The functions the engine calls are defined here
// instead: the first call opens "libsqlite3.so.0" and every call goes to the library's own
// function.

#include <sqlite3.h>

#include "lazy_library.h"

namespace {

void* Sqlite() {
  static void* handle = lazylib::Open("libsqlite3.so.0", "SQLite");
  return handle;
}

}  // namespace

#define OZV_SQLITE_FORWARD(name, ret, params, args)                          \
  ret name params {                                                          \
    static auto* fn = lazylib::Bind<decltype(::name)>(Sqlite(), "SQLite", #name); \
    return fn args;                                                          \
  }

extern "C" {

OZV_SQLITE_FORWARD(sqlite3_open_v2, int, (const char* file, sqlite3** db, int flags, const char* vfs),
                   (file, db, flags, vfs))
OZV_SQLITE_FORWARD(sqlite3_close, int, (sqlite3 * db), (db))
OZV_SQLITE_FORWARD(sqlite3_busy_timeout, int, (sqlite3 * db, int ms), (db, ms))
OZV_SQLITE_FORWARD(sqlite3_exec, int,
                   (sqlite3 * db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg,
                    char** err),
                   (db, sql, callback, arg, err))
OZV_SQLITE_FORWARD(sqlite3_errmsg, const char*, (sqlite3 * db), (db))
OZV_SQLITE_FORWARD(sqlite3_free, void, (void* p), (p))
OZV_SQLITE_FORWARD(sqlite3_prepare_v2, int,
                   (sqlite3 * db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail),
                   (db, sql, bytes, stmt, tail))
OZV_SQLITE_FORWARD(sqlite3_bind_text, int,
                   (sqlite3_stmt * stmt, int i, const char* text, int bytes, void (*destructor)(void*)),
                   (stmt, i, text, bytes, destructor))
OZV_SQLITE_FORWARD(sqlite3_bind_int64, int, (sqlite3_stmt * stmt, int i, sqlite3_int64 v), (stmt, i, v))
OZV_SQLITE_FORWARD(sqlite3_clear_bindings, int, (sqlite3_stmt * stmt), (stmt))
OZV_SQLITE_FORWARD(sqlite3_step, int, (sqlite3_stmt * stmt), (stmt))
OZV_SQLITE_FORWARD(sqlite3_reset, int, (sqlite3_stmt * stmt), (stmt))
OZV_SQLITE_FORWARD(sqlite3_finalize, int, (sqlite3_stmt * stmt), (stmt))
OZV_SQLITE_FORWARD(sqlite3_column_int64, sqlite3_int64, (sqlite3_stmt * stmt, int column), (stmt, column))
OZV_SQLITE_FORWARD(sqlite3_column_text, const unsigned char*, (sqlite3_stmt * stmt, int column),
                   (stmt, column))

}  // extern "C"
