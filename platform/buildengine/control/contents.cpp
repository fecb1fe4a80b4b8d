/*
 * Describes file system entries as text records and keeps those records per snapshot in an SQLite
 * database. A record joins what the entry is (a content digest, a link target, a device number)
 * with its mode, owner and extended attributes. A snapshot's records are written in one
 * transaction together with a mark holding their count and digest; reading recomputes both and
 * compares them, which tells a whole record from one altered piecemeal. A mutex serialises the
 * methods that use the one database connection. The digest formats and the table layout are
 * persistent: changing either makes stored records stop matching.
 */
#include "platform/buildengine/control/contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/fsutil/xattr.h"
#include "platform/buildengine/sqlite/db.h"
#include "platform/oci/digest.h"

namespace platform::buildengine::control {

namespace {

// Part of the digest's format: it sets which zero runs are left out and how blocks are numbered,
// so another value gives other digests for the same files.
constexpr uint64_t kBlock = 4096;
constexpr uint64_t kChunk = uint64_t{1} << 20;  // a multiple of kBlock

// Writes eight bytes, lowest first, whatever the host's byte order: 4096 (0x1000) becomes 00 10 00
// 00 00 00 00 00.
void PutU64(oci::Digester& d, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  d.Update({b, sizeof b});
}

// n must not exceed kBlock, the length of the zero array it is compared with.
bool AllZero(const char* p, size_t n) {
  static const char zeros[kBlock] = {};
  return std::memcmp(p, zeros, n) == 0;
}

}  // namespace

// Walks the file from one data range to the next and hashes the blocks that hold something. For a
// file of 10000 bytes where only byte 5000 is not zero, it hashes the length 10000, the index 1
// and the 4096 bytes of that block; blocks 0 and 2 are left out.
errors::Result<std::string> FileDigest(const std::string& path,
                                       const session::CancelToken& cancel) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
  // of a fifo from waiting for a writer, so that the type check below is reached.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errors::Fail(fsutil::SysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return errors::Fail(fsutil::SysError("stat", path, errno));
  // The type is taken from the open descriptor, so it is that of the very file read below, even if
  // the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::Errorf("{}: not a regular file", path));
  const auto size = static_cast<uint64_t>(st.st_size);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  oci::Digester d;
  d.Update("sparse-sha256-v1\n");
  // Without the length, files of 4096 and of 8192 zero bytes would have the same digest, as
  // neither has a block to hash.
  PutU64(d, size);
  std::vector<char> buf(kChunk);
  uint64_t next = 0;  // the first byte (a block boundary) not hashed yet
  while (next < size) {
    if (cancel.Cancelled()) return errors::Fail(session::ErrCancelled());
    // Only the data ranges are read: a hole holds zero blocks, which the digest leaves out.
    off_t data = lseek(fd, static_cast<off_t>(next), SEEK_DATA);
    // ENXIO means there is no data from next to the end: the rest is one hole.
    if (data < 0 && errno == ENXIO) break;
    // Where the file system cannot report data ranges, everything from next to the end is read,
    // and AllZero alone leaves blocks out. Otherwise the range is widened to whole blocks, so that
    // the digest does not depend on where holes begin: data at 5000 starts at 4096, and a hole at
    // 9000 ends the range at 12288, or at the file's size if that is less.
    uint64_t from = data < 0 ? next : static_cast<uint64_t>(data) / kBlock * kBlock;
    off_t hole = data < 0 ? -1 : lseek(fd, data, SEEK_HOLE);
    uint64_t to =
        hole < 0 ? size
                 : std::min(size, (static_cast<uint64_t>(hole) + kBlock - 1) / kBlock * kBlock);
    from = std::max(from, next);
    for (uint64_t at = from; at < to;) {
      if (cancel.Cancelled()) return errors::Fail(session::ErrCancelled());
      ssize_t n = pread(fd, buf.data(), std::min(kChunk, to - at), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Fail(fsutil::SysError("read", path, errno));
      // An end of file before the expected length would otherwise repeat this loop forever without
      // progress.
      if (n == 0) return errors::Fail(errors::Errorf("{}: shrank while it was read", path));
      for (uint64_t off = 0; off < static_cast<uint64_t>(n); off += kBlock) {
        // The file's last block may be shorter than kBlock; it is hashed at its real length.
        const size_t len = std::min<uint64_t>(kBlock, static_cast<uint64_t>(n) - off);
        if (AllZero(buf.data() + off, len)) continue;
        // The index ties the bytes to their place, so the same block moved elsewhere in the file
        // changes the digest.
        PutU64(d, (at + off) / kBlock);
        d.Update({buf.data() + off, len});
      }
      at += static_cast<uint64_t>(n);
    }
    next = std::max(next, to);
  }
  return "sparse-" + d.Finish().String();
}

// A prefix test, so it holds for a bare digest and also for a whole record with attributes
// appended.
bool IsFileDigest(const std::string& record) { return record.starts_with("sparse-sha256:"); }

errors::Result<std::string> EntryRecord(const std::string& path, const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      return std::string("directory");
    case S_IFLNK: {
      auto target = fsutil::ReadLink(path);
      if (!target) return errors::Fail(target.error());
      return "symbolic link to " + *target;
    }
    case S_IFCHR:
      return fmt::format("character device {}:{}", major(st.st_rdev), minor(st.st_rdev));
    case S_IFBLK:
      return fmt::format("block device {}:{}", major(st.st_rdev), minor(st.st_rdev));
    case S_IFIFO:
      return std::string("fifo");
    case S_IFSOCK:
      return std::string("socket");
    // A regular file ends here too: its record has to come from FileDigest.
    default:
      return errors::Fail(
          errors::Errorf("{}: an entry of unknown type {:o}", path, st.st_mode & S_IFMT));
  }
}

errors::Result<std::string> EntryAttributes(const std::string& path, const struct stat& st) {
  // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits along with the permissions
  // and drops the file type: st_mode 0100644 gives "mode 0644".
  std::string out =
      fmt::format("mode {:04o} owner {}:{}", st.st_mode & 07777, st.st_uid, st.st_gid);
  auto attrs = fsutil::GetXattrs(path);
  if (!attrs) return errors::Fail(attrs.error());
  if (!attrs->empty()) {
    oci::Digester d;
    for (const auto& [name, value] : *attrs) {
      // Each length precedes its text so that boundaries count: name "ab" with value "c" hashes
      // differently from name "a" with value "bc".
      PutU64(d, name.size());
      d.Update(name);
      PutU64(d, value.size());
      d.Update(value);
    }
    out += " xattrs " + d.Finish().String();
  }
  return out;
}

std::string WithAttributes(const std::string& record, const std::string& attributes) {
  return record + "; " + attributes;
}

bool IsFileWith(const std::string& record, const std::string& attributes) {
  // The separator is part of the match, so attributes that merely end like the recorded ones do
  // not pass.
  return IsFileDigest(record) && record.ends_with("; " + attributes);
}

// exported_files holds the entries' records; exported_snapshots one mark per snapshot recorded
// whole: the number of its entries and the digest of them all. Engines before the mark's count
// and digest kept the marks alone, and recorded the files their exports showed: their tables
// are of another shape.
namespace {

// Run both when the database is opened and when it is cleared. IF NOT EXISTS leaves present tables
// and their rows as they are.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS exported_files (snapshot TEXT NOT NULL, path TEXT NOT NULL, "
    "digest TEXT NOT NULL, PRIMARY KEY (snapshot, path));"
    "CREATE TABLE IF NOT EXISTS exported_snapshots (snapshot TEXT PRIMARY KEY, entries INTEGER "
    "NOT NULL, digest TEXT NOT NULL);";

}  // namespace

errors::Result<std::unique_ptr<ExportedFiles>> ExportedFiles::Open(const std::string& path) {
  auto db = sqlite::Open(path, kSchema);
  if (!db) return errors::Fail(std::move(db.error()));
  return std::unique_ptr<ExportedFiles>(new ExportedFiles(*db));
}

// The object owns the connection that Open gave it.
ExportedFiles::~ExportedFiles() { sqlite3_close(db_); }

namespace {

// SQLITE_TRANSIENT has SQLite copy the text, so a temporary such as MarkDigest's result may be
// bound.
void Bind(sqlite3_stmt* st, int col, const std::string& text) {
  sqlite3_bind_text(st, col, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

/// The digest the mark of a whole record keeps of its entries.
std::string MarkDigest(const std::map<std::string, std::string>& entries) {
  // The map iterates in path order, so the digest does not depend on the order entries were added
  // or read from the table. Lengths keep path and record apart.
  oci::Digester d;
  d.Update("snapshot-record-v2\n");
  for (const auto& [path, record] : entries) {
    PutU64(d, path.size());
    d.Update(path);
    PutU64(d, record.size());
    d.Update(record);
  }
  return d.Finish().String();
}

}  // namespace

errors::Result<SnapshotRecord> ExportedFiles::Get(const std::string& snapshot) {
  std::lock_guard lock(mu_);
  auto fail = [&] {
    return errors::Fail(errors::Errorf("exported files: {}", sqlite3_errmsg(db_)));
  };
  // One read transaction: the mark and the entries as one writer left them.
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  // Declared before the statements, so it ends the transaction after they are destroyed, on every
  // return path.
  struct End {
    sqlite3* db;
    ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } end{db_};
  bool marked = false;
  int64_t count = 0;
  std::string digest;
  {
    sqlite::Stmt st(db_, "SELECT entries, digest FROM exported_snapshots WHERE snapshot = ?");
    if (!st) return fail();
    Bind(st.s, 1, snapshot);
    int rc = sqlite3_step(st.s);
    // No row is a valid answer, meaning there is no mark; anything else but a row is a failed
    // read.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
    marked = rc == SQLITE_ROW;
    if (marked) {
      count = sqlite3_column_int64(st.s, 0);
      digest = sqlite::Text(st.s, 1);
    }
  }
  SnapshotRecord out;
  sqlite::Stmt st(db_, "SELECT path, digest FROM exported_files WHERE snapshot = ?");
  if (!st) return fail();
  Bind(st.s, 1, snapshot);
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW)
    out.entries.emplace(sqlite::Text(st.s, 0), sqlite::Text(st.s, 1));
  // A read that broke off must not pass for a shorter list of entries.
  if (rc != SQLITE_DONE) return fail();
  using State = SnapshotRecord::State;
  // Without a mark the state is kNone even if entries were found, and they are still returned.
  // With one, both tests must hold: a mark counting 3 entries beside 2 rows gives kIncomplete, and
  // so do 3 rows of which one was changed, through the digest.
  if (!marked)
    out.state = State::kNone;
  else
    out.state =
        count == static_cast<int64_t>(out.entries.size()) && MarkDigest(out.entries) == digest
            ? State::kWhole
            : State::kIncomplete;
  return out;
}

errors::Status ExportedFiles::PutWhole(const std::string& snapshot,
                                       const std::map<std::string, std::string>& entries) {
  std::lock_guard lock(mu_);
  auto fail = [&] {
    return errors::Fail(errors::Errorf("exported files: {}", sqlite3_errmsg(db_)));
  };
  // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not
  // halfway through the changes.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  bool ok;
  {
    // Old rows go first: a path absent from the new entries would otherwise stay and spoil the
    // count. From here on, ok carries the first failure past the remaining steps to the rollback.
    sqlite::Stmt st(db_, "DELETE FROM exported_files WHERE snapshot = ?");
    ok = static_cast<bool>(st);
    if (ok) {
      Bind(st.s, 1, snapshot);
      ok = sqlite3_step(st.s) == SQLITE_DONE;
    }
  }
  if (ok) {
    sqlite::Stmt st(db_, "INSERT INTO exported_files (snapshot, path, digest) VALUES (?, ?, ?)");
    ok = static_cast<bool>(st);
    for (auto it = entries.begin(); ok && it != entries.end(); ++it) {
      Bind(st.s, 1, snapshot);
      Bind(st.s, 2, it->first);
      Bind(st.s, 3, it->second);
      ok = sqlite3_step(st.s) == SQLITE_DONE;
      // The statement must be reset before it can be bound and run for the next entry.
      sqlite3_reset(st.s);
    }
  }
  if (ok) {
    sqlite::Stmt st(db_,
                    "INSERT OR REPLACE INTO exported_snapshots (snapshot, entries, digest) VALUES "
                    "(?, ?, ?)");
    ok = static_cast<bool>(st);
    if (ok) {
      Bind(st.s, 1, snapshot);
      // The mark is written for an empty map too, with a count of 0, so an empty snapshot reads
      // back as kWhole and not as kNone.
      sqlite3_bind_int64(st.s, 2, static_cast<int64_t>(entries.size()));
      Bind(st.s, 3, MarkDigest(entries));
      ok = sqlite3_step(st.s) == SQLITE_DONE;
    }
  }
  if (!ok) {
    // The message is fetched before the rollback, which would replace it on the connection.
    auto err = fail();
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  // A failed commit can leave the transaction open, and the next BEGIN on this connection would
  // then fail; hence the rollback.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    auto err = fail();
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  return {};
}

void ExportedFiles::Remove(const std::vector<std::string>& snapshots) {
  std::lock_guard lock(mu_);
  // The mark goes first: entries left without it (should the deletes not run in one
  // transaction) are never taken for a whole record.
  const bool tx = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (const char* sql : {"DELETE FROM exported_snapshots WHERE snapshot = ?",
                          "DELETE FROM exported_files WHERE snapshot = ?"}) {
    sqlite::Stmt st(db_, sql);
    // Removal is best effort: a statement that cannot be prepared is passed over, and no failure
    // is reported to the caller.
    if (!st) continue;
    for (const auto& s : snapshots) {
      Bind(st.s, 1, s);
      sqlite3_step(st.s);
      sqlite3_reset(st.s);
    }
  }
  if (tx) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

std::vector<std::string> ExportedFiles::Snapshots() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The union names each snapshot once and includes those with only a mark or only entries, so
  // leftovers can be found and removed as well.
  sqlite::Stmt st(
      db_, "SELECT snapshot FROM exported_snapshots UNION SELECT snapshot FROM exported_files");
  // A failed query also gives an empty list, which the caller cannot tell from an empty database.
  if (!st) return out;
  while (sqlite3_step(st.s) == SQLITE_ROW) out.push_back(sqlite::Text(st.s, 0));
  return out;
}

void ExportedFiles::Clear() {
  std::lock_guard lock(mu_);
  // Made anew, so that tables changed under a running engine are of its shape again.
  const std::string sql = std::string(
                              "BEGIN IMMEDIATE; DROP TABLE IF EXISTS exported_snapshots; DROP "
                              "TABLE IF EXISTS exported_files;") +
                          kSchema + "COMMIT;";
  // sqlite3_exec stops at the first statement that fails, which can leave the transaction open;
  // rolling back keeps the old tables and their rows.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace platform::buildengine::control
