#pragma once
// The build history: one row per solve in an SQLite database file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

struct sqlite3;

namespace platform::buildengine::control {

struct HistoryRecord {
  int64_t id = 0;
  /// The digest of the solved definition's dump.
  std::string definition;
  std::chrono::system_clock::time_point started, completed;
  /// The snapshot of the result ("" for an empty tree or a failure).
  std::string result;
  /// Empty for a solve that succeeded.
  std::string error;
};

class History {
 public:
  /// Opens (creating with mode 0600) the database at path.
  static errors::Result<std::unique_ptr<History>> Open(const std::string& path);
  ~History();

  errors::Status Add(const HistoryRecord& r);
  /// Every row, oldest first.
  errors::Result<std::vector<HistoryRecord>> Records();

 private:
  explicit History(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace platform::buildengine::control
