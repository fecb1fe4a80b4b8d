#pragma once
// What the engine exported of each snapshot: the digest of every regular file a snapshot gave to
// an export, taken when the solve that made the snapshot exported it. A later export of the same
// snapshot (a cached result) compares the files against it, so that bytes changed in the engine's
// state since are not shipped.

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/buildengine/session/cancel.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::control {

/// A digest of the file's bytes that costs what the file holds, not its length: SHA-256 over
/// the length and every 4 KiB block that is not all zeros, with the block's index ("sparse-sha256:"
/// and 64 hexadecimal digits). Files with the same bytes have the same digest however their
/// zeros are stored (holes or written blocks). Stops with ErrCancelled once cancel fires.
errors::Result<std::string> FileDigest(const std::string& path, const session::CancelToken& cancel);

class ExportedFiles {
 public:
  /// Opens (creating) the table in the database at path.
  static errors::Result<std::unique_ptr<ExportedFiles>> Open(const std::string& path);
  ~ExportedFiles();

  /// The recorded digests of snapshot's files by path (none when the database cannot be read).
  std::map<std::string, std::string> Get(const std::string& snapshot);
  /// Records digests of snapshot's files by path; a path recorded before keeps its digest.
  errors::Status Put(const std::string& snapshot,
                     const std::map<std::string, std::string>& digests);
  /// Forgets what was recorded of the snapshots.
  void Remove(const std::vector<std::string>& snapshots);
  /// The snapshots something is recorded of.
  std::vector<std::string> Snapshots();
  void Clear();

 private:
  explicit ExportedFiles(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace platform::buildengine::control
