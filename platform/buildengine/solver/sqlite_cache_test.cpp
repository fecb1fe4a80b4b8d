/*
 * Checks against a real database file that records survive closing and reopening, that a second
 * process can read and add to them, and that clearing empties the table. It also covers the file's
 * permissions and an open that has to fail.
 */
#include "platform/buildengine/solver/sqlite_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace platform::buildengine::solver {
namespace {

TEST(SQLiteCacheTest, RecordsOutliveTheProcessAndAreSharedWithAnother) {
  char tmpl[] = "/tmp/sqlite-cache-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/cache.db";
  {
    auto c = SQLiteCache::Open(path);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_FALSE((*c)->Lookup("k1"));
    (*c)->Save("k1", {"snap-a"});
    (*c)->Save("k2", {"snap-b", "snap-c"});
    (*c)->Save("k1", {"snap-d"});  // a later result replaces an earlier one
  }
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process reads the records and adds one while this one holds the file open.
  auto c = SQLiteCache::Open(path);
  ASSERT_TRUE(c);
  // The child opens a connection of its own, since an SQLite connection must not be used across a
  // fork. It reports through its exit code: 1 when the open fails, 2 when k2 reads wrongly.
  pid_t pid = fork();
  if (pid == 0) {
    auto other = SQLiteCache::Open(path);
    if (!other) _exit(1);
    auto k2 = (*other)->Lookup("k2");
    if (!k2 || *k2 != std::vector<std::string>{"snap-b", "snap-c"}) _exit(2);
    (*other)->Save("k3", {"snap-e"});
    // Leaves without running the destructors and test teardown inherited from the parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ((*c)->Lookup("k1"), (std::vector<std::string>{"snap-d"}));
  EXPECT_EQ((*c)->Lookup("k3"), (std::vector<std::string>{"snap-e"}));
  auto records = (*c)->Records();
  ASSERT_EQ(records.size(), 3u);
  // Records come sorted by key, so k2 stands between k1 and k3.
  EXPECT_EQ(records[1].key, "k2");
  EXPECT_EQ(records[1].outputs, (std::vector<std::string>{"snap-b", "snap-c"}));
  EXPECT_LE(records[1].created, std::chrono::system_clock::now());
  (*c)->Clear();
  EXPECT_TRUE((*c)->Records().empty());
  EXPECT_FALSE((*c)->Lookup("k1"));

  // The directory is missing, and opening does not create it.
  EXPECT_FALSE(SQLiteCache::Open(dir + "/missing/cache.db"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::buildengine::solver
