// A database file of the engine state as a damaged or hostile state folder may hold it: a FIFO or
// a link where the file should be is refused at once, never waited on, followed or written
// through.

#include "platform/buildengine/sqlite/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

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
  }).ok;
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

}  // namespace
}  // namespace platform::buildengine::sqlite
