#include "platform/buildengine/solver/sqlite_cache.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace platform::buildengine::solver {

namespace {

struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  explicit operator bool() const { return s != nullptr; }
};

int64_t ToNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromNanos(int64_t n) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(n)));
}

std::optional<std::vector<std::string>> DecodeOutputs(const unsigned char* text) {
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(reinterpret_cast<const char*>(text), nullptr, false);
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

errors::Result<std::unique_ptr<SQLiteCache>> SQLiteCache::Open(const std::string& path) {
  // Create the file with its mode before the library does with the default one.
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
      "CREATE TABLE IF NOT EXISTS records (key TEXT PRIMARY KEY, snapshots TEXT NOT NULL, created INTEGER NOT NULL);";
  char* err = nullptr;
  if (sqlite3_exec(db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    sqlite3_close(db);
    return errors::Fail(errors::Errorf("open {}: {}", path, msg));
  }
  return std::unique_ptr<SQLiteCache>(new SQLiteCache(db));
}

SQLiteCache::~SQLiteCache() { sqlite3_close(db_); }

std::optional<std::vector<std::string>> SQLiteCache::Lookup(const std::string& key) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT snapshots FROM records WHERE key = ?");
  if (!st) return std::nullopt;
  sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
  return DecodeOutputs(sqlite3_column_text(st.s, 0));
}

void SQLiteCache::Save(const std::string& key, std::vector<std::string> outputs) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "INSERT OR REPLACE INTO records (key, snapshots, created) VALUES (?, ?, ?)");
  if (!st) return;
  std::string snapshots = nlohmann::json(outputs).dump();
  sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 2, snapshots.data(), static_cast<int>(snapshots.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st.s, 3, ToNanos(std::chrono::system_clock::now()));
  sqlite3_step(st.s);
}

std::vector<CacheRecord> SQLiteCache::Records() {
  std::lock_guard lock(mu_);
  std::vector<CacheRecord> out;
  Stmt st(db_, "SELECT key, snapshots, created FROM records ORDER BY key");
  if (!st) return out;
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    auto outputs = DecodeOutputs(sqlite3_column_text(st.s, 1));
    if (!outputs) continue;
    out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)), std::move(*outputs),
                   FromNanos(sqlite3_column_int64(st.s, 2))});
  }
  return out;
}

void SQLiteCache::Clear() {
  std::lock_guard lock(mu_);
  sqlite3_exec(db_, "DELETE FROM records", nullptr, nullptr, nullptr);
}

}  // namespace platform::buildengine::solver
