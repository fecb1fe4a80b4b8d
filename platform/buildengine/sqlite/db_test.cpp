// A database file of the engine state as a damaged or hostile state folder may hold it: a FIFO or
// a link where the file should be is refused at once, never waited on, followed or written
// through.

#include "platform/buildengine/sqlite/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/testing/planted.h"
#include "platform/testing/testing.h"

namespace platform::buildengine::sqlite {
namespace {

// In a child with an alarm: a wait on a FIFO ends the child instead of the suite, and the suite's
// own process never maps the library (another test checks that it is loaded late).
bool InChild(const std::function<bool()>& fn) {
  return platform::testing::RunInChild([&] {
           ::alarm(20);
           return fn();
         })
      .ok;
}

TEST(OpenDatabase, AFifoOrALinkAtThePathIsRefusedWithoutWaitingOrFollowing) {
  {
    SCOPED_TRACE("nothing there");
    platform::testing::TempDir dir("sqlite-open");
    const std::string path = dir.path() + "/cache.db";
    EXPECT_TRUE(InChild([&] {
      auto db = Open(path, "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY);");
      if (!db) return false;
      sqlite3_close(*db);
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600;
    }));
  }
  for (const auto& tc : platform::testing::kPlantedNodes) {
    SCOPED_TRACE(tc.name);
    platform::testing::TempDir dir("sqlite-open");
    const std::string path = dir.path() + "/cache.db", elsewhere = dir.path() + "/elsewhere";
    ASSERT_TRUE(platform::testing::Plant(tc.kind, path, elsewhere));
    EXPECT_TRUE(InChild([&] {
      auto db = Open(path, "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY);");
      return !db && db.error().Message() == "open " + path + ": " + tc.cause;
    }));
    EXPECT_EQ(platform::testing::Disturbed(tc.kind, elsewhere), "");
  }
}

// A table the schema makes whose columns are not the schema's (another version's, or one changed
// by hand) cannot be read as the schema's: the open fails as for a malformed file, naming the
// table and both shapes. An upgrade brings an earlier shape to the schema's; tables the schema
// does not make are not looked at.
TEST(OpenDatabase, ATableOfAnotherShapeIsMalformed) {
  const char* schema =
      "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, n INTEGER NOT NULL, v TEXT NOT NULL "
      "DEFAULT '');";
  const std::string want = "k TEXT PRIMARY KEY 1, n INTEGER NOT NULL, v TEXT NOT NULL DEFAULT ''";
  struct Case {
    std::string name, before;
    std::vector<const char*> upgrades;
    std::string got;  // "" when the open succeeds
  };
  const Case cases[] = {
      {"a column renamed",
       "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER NOT NULL, w TEXT NOT NULL DEFAULT '')",
       {},
       "k TEXT PRIMARY KEY 1, n INTEGER NOT NULL, w TEXT NOT NULL DEFAULT ''"},
      {"a column missing",
       "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER NOT NULL)",
       {},
       "k TEXT PRIMARY KEY 1, n INTEGER NOT NULL"},
      {"a column more",
       "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER NOT NULL, v TEXT NOT NULL DEFAULT '', x "
       "BLOB)",
       {},
       want + ", x BLOB"},
      {"a constraint gone",
       "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, v TEXT NOT NULL DEFAULT '')",
       {},
       "k TEXT PRIMARY KEY 1, n INTEGER, v TEXT NOT NULL DEFAULT ''"},
      {"another type",
       "CREATE TABLE t (k TEXT PRIMARY KEY, n TEXT NOT NULL, v TEXT NOT NULL DEFAULT '')",
       {},
       "k TEXT PRIMARY KEY 1, n TEXT NOT NULL, v TEXT NOT NULL DEFAULT ''"},
      {"an earlier shape upgraded",
       "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER NOT NULL)",
       {"ALTER TABLE t ADD COLUMN v TEXT NOT NULL DEFAULT ''"},
       ""},
      {"another table of any shape beside it",
       "CREATE TABLE other (a); CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER NOT NULL, v TEXT NOT "
       "NULL DEFAULT '')",
       {},
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    platform::testing::TempDir dir("sqlite-shape");
    const std::string path = dir.path() + "/cache.db";
    EXPECT_TRUE(InChild([&] {
      auto made = Open(path, "");
      if (!made) return false;
      const bool ok = sqlite3_exec(*made, k.before.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_close(*made);
      if (!ok) return false;
      auto db = Open(path, schema, k.upgrades);
      if (k.got.empty()) {
        if (!db) return false;
        sqlite3_close(*db);
        return true;
      }
      return !db && errors::Is(db.error(), ErrMalformed) &&
             db.error().Message() == "open " + path + ": table t has the columns (" + k.got +
                                         ") instead of (" + want + ")";
    }));
  }
}

}  // namespace
}  // namespace platform::buildengine::sqlite
