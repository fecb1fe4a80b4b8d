/*
 * Remembers the digest of a file together with the stamp it had when read: device, inode, size and
 * both times. Get returns a digest only while every part of the stamp still matches, and Put
 * writes a batch of entries in one transaction. Both work on one connection under a mutex, and
 * opening the store first drops rows that have grown too old.
 */
#include "platform/buildengine/source/digest_store.h"

#include "platform/buildengine/sqlite/db.h"

namespace platform::buildengine::source {

namespace {

// One integer per time, so that it fits a column: 2 s and 5 ns become 2000000005.
int64_t Nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

errors::Result<std::unique_ptr<SQLiteDigestStore>> SQLiteDigestStore::Open(const std::string& path) {
  auto db = sqlite::Open(path,
                         "CREATE TABLE IF NOT EXISTS file_digests (path TEXT PRIMARY KEY, dev INTEGER NOT NULL, "
                         "ino INTEGER NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL, "
                         "ctime INTEGER NOT NULL, digest TEXT NOT NULL, stored INTEGER NOT NULL);");
  if (!db) return errors::Fail(std::move(db.error()));
  std::unique_ptr<SQLiteDigestStore> store(new SQLiteDigestStore(*db));
  // Only Put sets stored, so a row that is merely read ages out too. With a limit of 720 hours, a
  // row written 721 hours ago goes. If the statement cannot be prepared, the store opens unpruned.
  sqlite::Stmt prune(*db, "DELETE FROM file_digests WHERE stored < ?");
  if (prune) {
    sqlite3_bind_int64(prune.s, 1, sqlite::ToNanos(std::chrono::system_clock::now() - kMaxAge));
    sqlite3_step(prune.s);
  }
  return store;
}

SQLiteDigestStore::~SQLiteDigestStore() {
  // Get may never have run; finalizing a null statement does nothing. It has to precede the close,
  // which fails while statements remain.
  sqlite3_finalize(get_);
  sqlite3_close(db_);
}

std::optional<std::string> SQLiteDigestStore::Get(const std::string& path, const FileStamp& stamp) {
  std::lock_guard lock(mu_);
  // Prepared on the first call. After a failure get_ is null again, so this call is a miss and the
  // next one tries anew.
  if (!get_ &&
      sqlite3_prepare_v2(db_, "SELECT dev, ino, size, mtime, ctime, digest FROM file_digests WHERE path = ?", -1,
                         &get_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(get_);
    get_ = nullptr;
    return std::nullopt;
  }
  // Readies the shared statement for the next call on every way out, while the lock is still held.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } st{get_};
  sqlite3_bind_text(st.s, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
  // Device and inode numbers are unsigned: they are stored with their bits as they are.
  if (static_cast<uint64_t>(sqlite3_column_int64(st.s, 0)) != static_cast<uint64_t>(stamp.dev) ||
      static_cast<uint64_t>(sqlite3_column_int64(st.s, 1)) != static_cast<uint64_t>(stamp.ino) ||
      sqlite3_column_int64(st.s, 2) != static_cast<int64_t>(stamp.size) ||
      sqlite3_column_int64(st.s, 3) != Nanos(stamp.mtime) || sqlite3_column_int64(st.s, 4) != Nanos(stamp.ctime))
    return std::nullopt;
  // An empty digest counts as a miss, so the caller never receives one as a valid answer.
  std::string digest = sqlite::Text(st.s, 5);
  if (digest.empty()) return std::nullopt;
  return digest;
}

void SQLiteDigestStore::Put(const std::vector<Entry>& entries) {
  std::lock_guard lock(mu_);
  // Takes the write lock at the start instead of at the first insert. If it cannot be had, the
  // batch is dropped, and later calls to Get simply miss.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return;
  bool ok = true;
  {
    sqlite::Stmt st(db_,
                    "INSERT OR REPLACE INTO file_digests (path, dev, ino, size, mtime, ctime, digest, stored) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    ok = static_cast<bool>(st);
    // One time for the whole batch, so its rows reach the age limit together.
    const int64_t now = sqlite::ToNanos(std::chrono::system_clock::now());
    for (const auto& e : entries) {
      if (!ok) break;
      sqlite3_bind_text(st.s, 1, e.path.data(), static_cast<int>(e.path.size()), SQLITE_TRANSIENT);
      // An unsigned value above the signed range is stored as a negative number: 2^64 - 1 becomes
      // -1, and the cast back in Get restores it.
      sqlite3_bind_int64(st.s, 2, static_cast<int64_t>(static_cast<uint64_t>(e.stamp.dev)));
      sqlite3_bind_int64(st.s, 3, static_cast<int64_t>(static_cast<uint64_t>(e.stamp.ino)));
      sqlite3_bind_int64(st.s, 4, static_cast<int64_t>(e.stamp.size));
      sqlite3_bind_int64(st.s, 5, Nanos(e.stamp.mtime));
      sqlite3_bind_int64(st.s, 6, Nanos(e.stamp.ctime));
      sqlite3_bind_text(st.s, 7, e.digest.data(), static_cast<int>(e.digest.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st.s, 8, now);
      ok = sqlite3_step(st.s) == SQLITE_DONE;
      // A statement must be reset before it can be bound again. Old bindings survive a reset, but
      // each round overwrites all eight.
      sqlite3_reset(st.s);
    }
  }
  sqlite3_exec(db_, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace platform::buildengine::source
