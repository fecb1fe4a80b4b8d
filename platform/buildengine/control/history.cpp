#include "platform/buildengine/control/history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::buildengine::control {

namespace {

int64_t ToNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromNanos(int64_t n) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(n)));
}

std::string Text(sqlite3_stmt* s, int col) {
  const auto* t = sqlite3_column_text(s, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

}  // namespace

errors::Result<std::unique_ptr<History>> History::Open(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail(errors::Errorf("open {}: {}", path, strerror(errno)));
  close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return errors::Fail(errors::Errorf("open {}: {}", path, msg));
  }
  sqlite3_busy_timeout(db, 30000);
  const char* schema =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS solves (id INTEGER PRIMARY KEY AUTOINCREMENT, definition TEXT NOT NULL, "
      "started INTEGER NOT NULL, completed INTEGER NOT NULL, result TEXT NOT NULL, error TEXT NOT NULL);";
  char* err = nullptr;
  if (sqlite3_exec(db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    sqlite3_close(db);
    return errors::Fail(errors::Errorf("open {}: {}", path, msg));
  }
  return std::unique_ptr<History>(new History(db));
}

History::~History() { sqlite3_close(db_); }

errors::Status History::Add(const HistoryRecord& r) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO solves (definition, started, completed, result, error) VALUES (?, ?, ?, ?, ?)",
                         -1, &s, nullptr) != SQLITE_OK)
    return errors::Fail(errors::Errorf("history: {}", sqlite3_errmsg(db_)));
  sqlite3_bind_text(s, 1, r.definition.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, ToNanos(r.started));
  sqlite3_bind_int64(s, 3, ToNanos(r.completed));
  sqlite3_bind_text(s, 4, r.result.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 5, r.error.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return errors::Fail(errors::Errorf("history: {}", sqlite3_errmsg(db_)));
  return {};
}

errors::Result<std::vector<HistoryRecord>> History::Records() {
  std::lock_guard lock(mu_);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT id, definition, started, completed, result, error FROM solves ORDER BY id", -1,
                         &s, nullptr) != SQLITE_OK)
    return errors::Fail(errors::Errorf("history: {}", sqlite3_errmsg(db_)));
  std::vector<HistoryRecord> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW)
    out.push_back({sqlite3_column_int64(s, 0), Text(s, 1), FromNanos(sqlite3_column_int64(s, 2)),
                   FromNanos(sqlite3_column_int64(s, 3)), Text(s, 4), Text(s, 5)});
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return errors::Fail(errors::Errorf("history: {}", sqlite3_errmsg(db_)));
  return out;
}

}  // namespace platform::buildengine::control
