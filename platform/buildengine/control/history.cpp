/*
 * Keeps a log of solves in an SQLite table over one connection, which the object owns from Open
 * until its destructor closes it. Add and Records share that connection under one mutex and
 * prepare their statement anew on each call.
 */
#include "platform/buildengine/control/history.h"

#include "platform/buildengine/sqlite/db.h"

namespace platform::buildengine::control {

using sqlite::FromNanos;
using sqlite::Stmt;
using sqlite::Text;
using sqlite::ToNanos;

errors::Result<std::unique_ptr<History>> History::Open(const std::string& path) {
  // An existing table keeps its rows. AUTOINCREMENT does not reuse ids, even of deleted rows, so
  // id order is insertion order.
  auto db = sqlite::Open(path,
                         "CREATE TABLE IF NOT EXISTS solves (id INTEGER PRIMARY KEY AUTOINCREMENT, definition TEXT "
                         "NOT NULL, started INTEGER NOT NULL, completed INTEGER NOT NULL, result TEXT NOT NULL, "
                         "error TEXT NOT NULL);");
  if (!db) return errors::Fail(std::move(db.error()));
  return std::unique_ptr<History>(new History(*db));
}

History::~History() { sqlite3_close(db_); }

errors::Status History::Add(const HistoryRecord& r) {
  // Held through sqlite3_errmsg too, whose text belongs to the connection's latest call.
  std::lock_guard lock(mu_);
  // SQLite assigns the id; r.id is ignored.
  Stmt st(db_, "INSERT INTO solves (definition, started, completed, result, error) VALUES (?, ?, ?, ?, ?)");
  if (!st) return errors::Fail(errors::Errorf("history: {}", sqlite3_errmsg(db_)));
  // Parameters count from 1, the columns in Records from 0. Length -1 stops at the first NUL.
  sqlite3_bind_text(st.s, 1, r.definition.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st.s, 2, ToNanos(r.started));
  sqlite3_bind_int64(st.s, 3, ToNanos(r.completed));
  sqlite3_bind_text(st.s, 4, r.result.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 5, r.error.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) return errors::Fail(errors::Errorf("history: {}", sqlite3_errmsg(db_)));
  return {};
}

errors::Result<std::vector<HistoryRecord>> History::Records() {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT id, definition, started, completed, result, error FROM solves ORDER BY id");
  if (!st) return errors::Fail(errors::Errorf("history: {}", sqlite3_errmsg(db_)));
  std::vector<HistoryRecord> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW)
    out.push_back({sqlite3_column_int64(st.s, 0), Text(st.s, 1), FromNanos(sqlite3_column_int64(st.s, 2)),
                   FromNanos(sqlite3_column_int64(st.s, 3)), Text(st.s, 4), Text(st.s, 5)});
  // An error midway also ends the loop; the rows read so far are then dropped.
  if (rc != SQLITE_DONE) return errors::Fail(errors::Errorf("history: {}", sqlite3_errmsg(db_)));
  return out;
}

}  // namespace platform::buildengine::control
