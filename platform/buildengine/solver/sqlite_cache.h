#pragma once
// The persistent cache: records in an SQLite database file, so that every process opening the
// same file (at once or later) shares them.

#include <memory>
#include <mutex>
#include <string>

#include "platform/buildengine/solver/cache.h"
#include "platform/errors/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::buildengine::solver {

class SQLiteCache final : public CacheStore {
 public:
  /// Opens (creating with mode 0600) the database at path.
  static errors::Result<std::unique_ptr<SQLiteCache>> Open(const std::string& path);
  ~SQLiteCache() override;

  /// A record that cannot be read is a miss; one that cannot be written is lost.
  std::optional<std::vector<std::string>> Lookup(const std::string& key) override;
  using CacheStore::Save;
  void Save(const std::string& key, std::vector<std::string> outputs, const std::string& vertex) override;
  std::vector<CacheRecord> Records() override;
  void Clear() override;
  void Remove(const std::string& key) override;

 private:
  explicit SQLiteCache(sqlite3* db);
  std::mutex mu_;
  sqlite3* db_;
  sqlite3_stmt* lookup_ = nullptr;  // prepared once: a look-up is on every cache hit
};

}  // namespace platform::buildengine::solver
