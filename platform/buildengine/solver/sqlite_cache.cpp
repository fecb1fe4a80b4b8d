/*
 * Keeps solver results in one SQLite table, one row per cache key, with the list of snapshot names
 * stored as JSON text. Save encodes that list, and Lookup and Records decode it through the same
 * helper, so a row that does not decode is a miss for one and skipped by the other. The calls that
 * use the database share one connection and hold one mutex while they do.
 */
#include "platform/buildengine/solver/sqlite_cache.h"

#include <nlohmann/json.hpp>

#include "platform/buildengine/sqlite/db.h"

namespace platform::buildengine::solver {

using sqlite::FromNanos;
using sqlite::Stmt;
using sqlite::Text;
using sqlite::ToNanos;

namespace {

// The parser is told not to throw, so malformed text yields a discarded value, which fails the
// array test like valid JSON of another kind. One element that is not a string rejects the whole
// list, since a partial list would pass for a complete result. "[]" decodes to an empty list, not
// to nullopt.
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
  // A database of an engine that kept no vertex gets the column (the upgrade fails once it is
  // there).
  auto db = sqlite::Open(
      path,
      "CREATE TABLE IF NOT EXISTS records (key TEXT PRIMARY KEY, snapshots TEXT NOT NULL, "
      "created INTEGER NOT NULL, vertex TEXT NOT NULL DEFAULT '');",
      {"ALTER TABLE records ADD COLUMN vertex TEXT NOT NULL DEFAULT ''"});
  if (!db) return errors::Fail(std::move(db.error()));
  // From here the new object owns the connection, and its destructor closes it.
  return std::unique_ptr<SQLiteCache>(new SQLiteCache(*db));
}

SQLiteCache::SQLiteCache(sqlite3* db) : db_(db) {
  // If preparing fails, SQLite leaves lookup_ null. It is not tried again, and each Lookup on this
  // object is then a miss.
  sqlite3_prepare_v2(db_, "SELECT snapshots FROM records WHERE key = ?", -1, &lookup_, nullptr);
}

SQLiteCache::~SQLiteCache() {
  // The statement goes first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(lookup_);
  sqlite3_close(db_);
}

std::optional<std::vector<std::string>> SQLiteCache::Lookup(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!lookup_) return std::nullopt;
  // Runs on each return below, after the result has been copied out of the row, because column
  // text is valid only until the reset. The reset also ends the read, so the shared statement can
  // be bound again. The lock was taken earlier and is therefore released later.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{lookup_};
  sqlite3_bind_text(lookup_, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(lookup_) != SQLITE_ROW) return std::nullopt;
  return DecodeOutputs(sqlite3_column_text(lookup_, 0));
}

void SQLiteCache::Save(const std::string& key, std::vector<std::string> outputs,
                       const std::string& vertex) {
  std::lock_guard lock(mu_);
  Stmt st(db_,
          "INSERT OR REPLACE INTO records (key, snapshots, created, vertex) VALUES (?, ?, ?, ?)");
  if (!st) return;
  // {"a", "b"} is stored as ["a","b"], the form DecodeOutputs expects.
  std::string snapshots = nlohmann::json(outputs).dump();
  sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 2, snapshots.data(), static_cast<int>(snapshots.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_int64(st.s, 3, ToNanos(std::chrono::system_clock::now()));
  sqlite3_bind_text(st.s, 4, vertex.data(), static_cast<int>(vertex.size()), SQLITE_TRANSIENT);
  sqlite3_step(st.s);
}

std::vector<CacheRecord> SQLiteCache::Records() {
  std::lock_guard lock(mu_);
  std::vector<CacheRecord> out;
  Stmt st(db_, "SELECT key, snapshots, created, vertex FROM records ORDER BY key");
  if (!st) return out;
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    auto outputs = DecodeOutputs(sqlite3_column_text(st.s, 1));
    if (!outputs) continue;
    out.push_back({Text(st.s, 0), std::move(*outputs), FromNanos(sqlite3_column_int64(st.s, 2)),
                   Text(st.s, 3)});
  }
  return out;
}

void SQLiteCache::Clear() {
  std::lock_guard lock(mu_);
  sqlite3_exec(db_, "DELETE FROM records", nullptr, nullptr, nullptr);
}

void SQLiteCache::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "DELETE FROM records WHERE key = ?");
  if (!st) return;
  sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_step(st.s);
}

}  // namespace platform::buildengine::solver
