#pragma once
// Content digests of local files kept in the engine's database, so that a new engine does not
// read again what an earlier one read and that has not changed since.

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/buildengine/source/local.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::source {

class SQLiteDigestStore final : public DigestStore {
 public:
  /// Entries not written again for this long are dropped when a store is opened.
  static constexpr std::chrono::hours kMaxAge{24 * 30};

  /// Opens (creating) the table in the database at path.
  static errors::Result<std::unique_ptr<SQLiteDigestStore>> Open(const std::string& path);
  ~SQLiteDigestStore() override;

  std::optional<std::string> Get(const std::string& path, const FileStamp& stamp) override;
  /// Writes every entry in one transaction; a failure keeps none (they are read again later).
  void Put(const std::vector<Entry>& entries) override;

 private:
  explicit SQLiteDigestStore(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;
  sqlite3_stmt* get_ = nullptr;  ///< Get's query, prepared once (it runs for every file read)
};

}  // namespace platform::buildengine::source
