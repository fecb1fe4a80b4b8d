#include "platform/buildengine/control/contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/sqlite/db.h"
#include "platform/oci/digest.h"

namespace platform::buildengine::control {

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kChunk = uint64_t{1} << 20;  // a multiple of kBlock

void PutU64(oci::Digester& d, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  d.Update({b, sizeof b});
}

bool AllZero(const char* p, size_t n) {
  static const char zeros[kBlock] = {};
  return std::memcmp(p, zeros, n) == 0;
}

}  // namespace

errors::Result<std::string> FileDigest(const std::string& path,
                                       const session::CancelToken& cancel) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errors::Fail(fsutil::SysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return errors::Fail(fsutil::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::Errorf("{}: not a regular file", path));
  const auto size = static_cast<uint64_t>(st.st_size);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  oci::Digester d;
  d.Update("sparse-sha256-v1\n");
  PutU64(d, size);
  std::vector<char> buf(kChunk);
  uint64_t next = 0;  // the first byte (a block boundary) not hashed yet
  while (next < size) {
    if (cancel.Cancelled()) return errors::Fail(session::ErrCancelled());
    // Only the data ranges are read: a hole holds zero blocks, which the digest leaves out.
    off_t data = lseek(fd, static_cast<off_t>(next), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;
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
      if (n == 0) return errors::Fail(errors::Errorf("{}: shrank while it was read", path));
      for (uint64_t off = 0; off < static_cast<uint64_t>(n); off += kBlock) {
        const size_t len = std::min<uint64_t>(kBlock, static_cast<uint64_t>(n) - off);
        if (AllZero(buf.data() + off, len)) continue;
        PutU64(d, (at + off) / kBlock);
        d.Update({buf.data() + off, len});
      }
      at += static_cast<uint64_t>(n);
    }
    next = std::max(next, to);
  }
  return "sparse-" + d.Finish().String();
}

errors::Result<std::unique_ptr<ExportedFiles>> ExportedFiles::Open(const std::string& path) {
  auto db = sqlite::Open(
      path,
      "CREATE TABLE IF NOT EXISTS exported_files (snapshot TEXT NOT NULL, path TEXT NOT NULL, "
      "digest TEXT NOT NULL, PRIMARY KEY (snapshot, path));");
  if (!db) return errors::Fail(std::move(db.error()));
  return std::unique_ptr<ExportedFiles>(new ExportedFiles(*db));
}

ExportedFiles::~ExportedFiles() { sqlite3_close(db_); }

std::map<std::string, std::string> ExportedFiles::Get(const std::string& snapshot) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  sqlite::Stmt st(db_, "SELECT path, digest FROM exported_files WHERE snapshot = ?");
  if (!st) return out;
  sqlite3_bind_text(st.s, 1, snapshot.data(), static_cast<int>(snapshot.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(st.s) == SQLITE_ROW)
    out.emplace(sqlite::Text(st.s, 0), sqlite::Text(st.s, 1));
  return out;
}

errors::Status ExportedFiles::Put(const std::string& snapshot,
                                  const std::map<std::string, std::string>& digests) {
  std::lock_guard lock(mu_);
  auto fail = [&] {
    return errors::Fail(errors::Errorf("exported files: {}", sqlite3_errmsg(db_)));
  };
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  bool ok;
  {
    sqlite::Stmt st(
        db_, "INSERT OR IGNORE INTO exported_files (snapshot, path, digest) VALUES (?, ?, ?)");
    ok = static_cast<bool>(st);
    for (auto it = digests.begin(); ok && it != digests.end(); ++it) {
      sqlite3_bind_text(st.s, 1, snapshot.data(), static_cast<int>(snapshot.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(st.s, 2, it->first.data(), static_cast<int>(it->first.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(st.s, 3, it->second.data(), static_cast<int>(it->second.size()),
                        SQLITE_TRANSIENT);
      ok = sqlite3_step(st.s) == SQLITE_DONE;
      sqlite3_reset(st.s);
    }
  }
  if (!ok) {
    auto err = fail();
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  return {};
}

void ExportedFiles::Remove(const std::vector<std::string>& snapshots) {
  std::lock_guard lock(mu_);
  sqlite::Stmt st(db_, "DELETE FROM exported_files WHERE snapshot = ?");
  if (!st) return;
  for (const auto& s : snapshots) {
    sqlite3_bind_text(st.s, 1, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    sqlite3_step(st.s);
    sqlite3_reset(st.s);
  }
}

std::vector<std::string> ExportedFiles::Snapshots() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  sqlite::Stmt st(db_, "SELECT DISTINCT snapshot FROM exported_files");
  if (!st) return out;
  while (sqlite3_step(st.s) == SQLITE_ROW) out.push_back(sqlite::Text(st.s, 0));
  return out;
}

void ExportedFiles::Clear() {
  std::lock_guard lock(mu_);
  sqlite3_exec(db_, "DELETE FROM exported_files", nullptr, nullptr, nullptr);
}

}  // namespace platform::buildengine::control
