#pragma once
// What the engine's SQLite databases share: opening a file with its schema, statements that
// finalize themselves, and times stored as nanoseconds since the epoch.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::buildengine::sqlite {

/// Matched by the error of Open when SQLite finds the file malformed: it says so (SQLITE_CORRUPT,
/// SQLITE_NOTADB) or the quick check of the open fails; or when a table the schema makes holds
/// other columns than the schema gives it (a table of another version, or one changed by hand),
/// whose rows cannot be read as the schema's. Other failures (permissions, a lock held too long,
/// a directory at the path) do not match it.
extern const errors::Error ErrMalformed;

/// Opens (creating with mode 0600) the database at path for use from several threads and
/// processes (write-ahead log, busy timeout), runs schema on it, then each of upgrades (statements
/// that bring a table of an earlier version to the schema's shape; one that fails is passed
/// over), and checks it quickly: every table of the schema must have the schema's columns (names,
/// types, constraints, defaults, in order). A link or anything but a regular file at path is
/// refused at once (fileio::OpenRegular's errors).
errors::Result<sqlite3*> Open(const std::string& path, const char* schema,
                              const std::vector<const char*>& upgrades = {});

/// Renames the database file at path, with its write-ahead log and shared-memory index, to a
/// new name beside it ("<path>.malformed-<UTC time>"); returns that name. The next Open of
/// path starts a new database. No connection may have the file open.
errors::Result<std::string> MoveAside(const std::string& path);

/// A prepared statement, finalized at the end of its scope; false when it could not be prepared.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return s != nullptr; }
};

/// The text of a column of the current row ("" for NULL).
std::string Text(sqlite3_stmt* s, int col);

int64_t ToNanos(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromNanos(int64_t n);

}  // namespace platform::buildengine::sqlite
