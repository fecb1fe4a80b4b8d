// The SQLite functions opened on first use (functions.txt): a database written and read through
// each of them.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

namespace {

bool Loaded(const char* soname) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (lib) dlclose(lib);
  return lib != nullptr;
}

// Nothing maps the library before the first call of one of its functions, which maps it: seen
// in a process of its own, started anew (this one may have called them in an earlier test, or
// an earlier repeat of this one).
TEST(LazySqlite, TheFirstCallMapsTheLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (Loaded("libsqlite3.so.0")) std::_Exit(3);
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
          std::_Exit(4);
        std::_Exit(Loaded("libsqlite3.so.0") ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LazySqlite, WritesAndReadsThroughEveryFunction) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  EXPECT_TRUE(Loaded("libsqlite3.so.0"));
  ASSERT_EQ(sqlite3_busy_timeout(db, 100), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)", nullptr, nullptr, nullptr),
            SQLITE_OK);

  sqlite3_stmt* put = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &put, nullptr), SQLITE_OK);
  for (int i = 0; i < 3; ++i) {
    std::string key = "key-" + std::to_string(i);
    ASSERT_EQ(sqlite3_bind_text(put, 1, key.c_str(), -1, SQLITE_TRANSIENT), SQLITE_OK);
    ASSERT_EQ(sqlite3_bind_int64(put, 2, (sqlite3_int64{1} << 40) + i), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(put), SQLITE_DONE);
    ASSERT_EQ(sqlite3_reset(put), SQLITE_OK);
    ASSERT_EQ(sqlite3_clear_bindings(put), SQLITE_OK);
  }
  ASSERT_EQ(sqlite3_finalize(put), SQLITE_OK);

  sqlite3_stmt* get = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k DESC", -1, &get, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(get), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(get, 0)), "key-2");
  EXPECT_EQ(sqlite3_column_int64(get, 1), (sqlite3_int64{1} << 40) + 2);
  ASSERT_EQ(sqlite3_finalize(get), SQLITE_OK);

  // Errors come back as the library's own texts.
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES ('key-0', 0)", nullptr, nullptr, &err), SQLITE_CONSTRAINT);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "UNIQUE constraint failed: t.k");
  sqlite3_free(err);
  EXPECT_STREQ(sqlite3_errmsg(db), "UNIQUE constraint failed: t.k");
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace
