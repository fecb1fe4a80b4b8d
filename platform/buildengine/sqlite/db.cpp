#include "platform/buildengine/sqlite/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/fileio/fileio.h"
#include "platform/gocompat/strconv.h"

namespace platform::buildengine::sqlite {

const errors::Error ErrMalformed = errors::New("database disk image is malformed");

namespace {

bool Malformed(int rc) {
  rc &= 0xff;  // the primary code of an extended one
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

errors::Error OpenError(const std::string& path, const std::string& msg, int rc) {
  std::string text = fmt::format("open {}: {}", platform::gocompat::QuoteIfUnprintable(path), msg);
  if (Malformed(rc)) return errors::WrapWith(std::move(text), {ErrMalformed});
  return errors::New(std::move(text));
}

/// The first problem "PRAGMA quick_check" finds, or "" when there is none. The check reads every
/// page, which the schema statements alone do not: a file cut short passes them.
std::string QuickCheck(sqlite3* db, int& rc) {
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return sqlite3_errmsg(db);
  }
  std::string problem;
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    if (std::string result = Text(st, 0); result != "ok") {
      rc = SQLITE_CORRUPT;
      problem = "quick check: " + result;
    }
  } else if (rc != SQLITE_DONE) {
    problem = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  return problem;
}

/// The columns of table in db, one text: each column's name, declared type, constraints and
/// default, in order ("" when it has none).
std::string Columns(sqlite3* db, const std::string& table) {
  std::string out;
  Stmt st(db,
          "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid");
  if (!st) return out;
  sqlite3_bind_text(st.s, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    if (!out.empty()) out += ", ";
    out += Text(st.s, 0);
    if (std::string type = Text(st.s, 1); !type.empty()) out += " " + type;
    if (sqlite3_column_int64(st.s, 2) != 0) out += " NOT NULL";
    if (std::string d = Text(st.s, 3); !d.empty()) out += " DEFAULT " + d;
    if (auto pk = sqlite3_column_int64(st.s, 4); pk != 0) out += fmt::format(" PRIMARY KEY {}", pk);
  }
  return out;
}

/// The first table of schema whose columns in db are not the schema's, said as such, or "" when
/// every one has them. The schema's own shape is read from a database made of it in memory.
std::string ShapeProblem(sqlite3* db, const char* schema, int& rc) {
  sqlite3* want = nullptr;
  rc = sqlite3_open_v2(":memory:", &want, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close(db); }
  } closer{want};
  if (rc != SQLITE_OK) return want ? sqlite3_errmsg(want) : "out of memory";
  if (rc = sqlite3_exec(want, schema, nullptr, nullptr, nullptr); rc != SQLITE_OK)
    return sqlite3_errmsg(want);
  Stmt tables(want,
              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
              "ESCAPE '\\' ORDER BY name");
  if (!tables) {
    rc = SQLITE_ERROR;
    return sqlite3_errmsg(want);
  }
  while (sqlite3_step(tables.s) == SQLITE_ROW) {
    const std::string name = Text(tables.s, 0);
    const std::string got = Columns(db, name), wanted = Columns(want, name);
    if (got != wanted) {
      rc = SQLITE_CORRUPT;
      return fmt::format("table {} has the columns ({}) instead of ({})", name, got, wanted);
    }
  }
  rc = SQLITE_OK;
  return "";
}

}  // namespace

errors::Result<sqlite3*> Open(const std::string& path, const char* schema,
                              const std::vector<const char*>& upgrades) {
  // Create the file with its mode before the library does with the default one; a link or a
  // special file planted there is refused, never written through nor waited on.
  auto fd = fileio::OpenRegular(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return errors::Fail(fd.error());
  close(*fd);
  sqlite3* db = nullptr;
  if (int rc = sqlite3_open_v2(path.c_str(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                               nullptr);
      rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return errors::Fail(OpenError(path, msg, rc));
  }
  sqlite3_busy_timeout(db, 30000);
  std::string sql = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") + schema;
  char* err = nullptr;
  if (int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err); rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    sqlite3_close(db);
    return errors::Fail(OpenError(path, msg, rc));
  }
  for (const char* upgrade : upgrades) sqlite3_exec(db, upgrade, nullptr, nullptr, nullptr);
  int rc = SQLITE_OK;
  std::string problem = QuickCheck(db, rc);
  if (problem.empty()) problem = ShapeProblem(db, schema, rc);
  if (!problem.empty()) {
    sqlite3_close(db);
    return errors::Fail(OpenError(path, problem, rc));
  }
  return db;
}

errors::Result<std::string> MoveAside(const std::string& path) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = path + ".malformed-" + stamp;
  struct stat st;
  for (int n = 2; lstat(aside.c_str(), &st) == 0; ++n)
    aside = fmt::format("{}.malformed-{}-{}", platform::gocompat::QuoteIfUnprintable(path), stamp, n);
  // The log first: a database without its log is only older, one with another's log is damaged.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string from = path + suffix, to = aside + suffix;
    if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
      return errors::Fail(errors::Errorf("move {} aside: {}", from, strerror(errno)));
  }
  if (rename(path.c_str(), aside.c_str()) != 0)
    return errors::Fail(errors::Errorf("move {} aside: {}", platform::gocompat::QuoteIfUnprintable(path), strerror(errno)));
  return aside;
}

std::string Text(sqlite3_stmt* s, int col) {
  const auto* t = sqlite3_column_text(s, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

int64_t ToNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromNanos(int64_t n) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(n)));
}

}  // namespace platform::buildengine::sqlite
