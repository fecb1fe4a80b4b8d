#pragma once
// What the engine made of each snapshot: what every entry of a snapshot's own folder was (a
// regular file's digest, a link's target, a directory, ..., each with its mode, owner and
// extended attributes), taken when the step that made the snapshot ended, or when an image layer
// was unpacked into it. A later use of the same snapshot (a cached result exported or given to a
// step) compares the snapshot against it, so that bytes, modes, owners or attributes changed,
// files removed or files added in the engine's state since are not shipped. The record's mark,
// kept beside its entries, counts and digests them: entries removed or added without it, or the
// mark without them, leave no complete record, and a snapshot without one is not trusted.

#include <sqlite3.h>
#include <sys/stat.h>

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

/// Whether a record is a regular file's (a FileDigest).
bool IsFileDigest(const std::string& record);

/// The record of an entry that is not a regular file, with st its lstat: "directory", "symbolic
/// link to " and its target, "character device MAJOR:MINOR" (an overlay's whiteout is 0:0),
/// "block device MAJOR:MINOR", "fifo" or "socket".
errors::Result<std::string> EntryRecord(const std::string& path, const struct stat& st);

/// What else of an entry leaves the engine with it, with st its lstat: "mode NNNN owner UID:GID",
/// then, where it has extended attributes, " xattrs " and a digest of their names and values.
errors::Result<std::string> EntryAttributes(const std::string& path, const struct stat& st);

/// An entry's whole record: what it is (a FileDigest or an EntryRecord) and its EntryAttributes.
std::string WithAttributes(const std::string& record, const std::string& attributes);

/// Whether record is a regular file's whole record with attributes, whatever its bytes.
bool IsFileWith(const std::string& record, const std::string& attributes);

/// What was recorded of a snapshot.
struct SnapshotRecord {
  enum class State {
    /// Nothing: the snapshot is not known as one this engine made (an older engine's, or its
    /// record was removed), and its files are not to be trusted.
    kNone,
    /// Every entry of the snapshot's own folder, in entries.
    kWhole,
    /// Entries that are not those the mark kept with them counts and digests (some removed,
    /// added or changed since, or a mark without its entries).
    kIncomplete,
  };
  State state = State::kNone;
  /// Each entry's record by path relative to the snapshot's folder.
  std::map<std::string, std::string> entries;
};

class ExportedFiles {
 public:
  /// Opens (creating) the tables in the database at path; tables of another shape fail with
  /// sqlite::ErrMalformed.
  static errors::Result<std::unique_ptr<ExportedFiles>> Open(const std::string& path);
  ~ExportedFiles();

  /// What was recorded of snapshot; an error when the database cannot be read.
  errors::Result<SnapshotRecord> Get(const std::string& snapshot);
  /// Records the entries of snapshot by path as all of its entries, with the mark that counts
  /// and digests them, at once, in place of whatever was recorded of it.
  errors::Status PutWhole(const std::string& snapshot,
                          const std::map<std::string, std::string>& entries);
  /// Forgets what was recorded of the snapshots.
  void Remove(const std::vector<std::string>& snapshots);
  /// The snapshots something is recorded of.
  std::vector<std::string> Snapshots();
  /// Forgets every record; the tables are made anew.
  void Clear();

 private:
  explicit ExportedFiles(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace platform::buildengine::control
