// A database file of the engine state as a damaged or hostile state folder may hold it: a FIFO or
// a link where the file should be is refused at once, never waited on, followed or written
// through.

#include "platform/buildengine/sqlite/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/testing.h"

namespace platform::buildengine::sqlite {
namespace {

namespace fs = std::filesystem;

TEST(OpenDatabase, AFifoOrALinkAtThePathIsRefusedWithoutWaitingOrFollowing) {
  struct Case {
    std::string name;
    std::string want;  // the error after "open <path>: ", empty when the open succeeds
  } cases[] = {
      {"nothing there", ""},
      {"fifo", "not a regular file"},
      {"link to a file elsewhere", "is a symbolic link"},
      {"dangling link", "is a symbolic link"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::testing::TempDir dir("sqlite-open");
    const std::string path = dir.path() + "/cache.db", elsewhere = dir.path() + "/elsewhere";
    if (tc.name == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (tc.name == "link to a file elsewhere") {
      { std::ofstream(elsewhere) << "kept"; }
      fs::create_symlink(elsewhere, path);
    }
    if (tc.name == "dangling link") fs::create_symlink(elsewhere, path);
    // In a child with an alarm: a wait on the FIFO ends the child instead of the suite, and the
    // suite's own process never maps the library (another test checks that it is loaded late).
    const auto run = platform::testing::RunInChild([&] {
      ::alarm(20);
      auto db = Open(path, "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY);");
      if (tc.want.empty()) {
        if (!db) return false;
        sqlite3_close(*db);
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600;
      }
      return !db && db.error().Message() == "open " + path + ": " + tc.want;
    });
    EXPECT_TRUE(run.ok);
    if (tc.name == "dangling link") {
      EXPECT_FALSE(fs::exists(elsewhere)) << "a file was made through the link";
    }
    if (tc.name == "link to a file elsewhere") {
      std::ifstream in(elsewhere);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
    }
  }
}

}  // namespace
}  // namespace platform::buildengine::sqlite
