#pragma once
// The local source: a directory the client offers under a name for one solve, filtered first by
// the client's view of it and then by the include and exclude patterns of the graph.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/buildengine/source/source.h"

namespace platform::buildengine::source {

/// A file's identity and change stamps: while they stay, its content digest stays.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  static FileStamp Of(const struct stat& st);
  bool operator==(const FileStamp& o) const;
};

/// Content digests of files kept beyond one engine, by host path and stamp.
class DigestStore {
 public:
  struct Entry {
    std::string path;
    FileStamp stamp;
    std::string digest;
  };
  virtual ~DigestStore() = default;
  /// The digest kept for path, when it was kept with exactly this stamp.
  virtual std::optional<std::string> Get(const std::string& path, const FileStamp& stamp) = 0;
  /// Keeps the entries (replacing what was kept for their paths).
  virtual void Put(const std::vector<Entry>& entries) = 0;
};

class LocalSource final : public Source {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// scratch_dir holds mount points of snapshots that are not plain directories. Digests are
  /// kept in store (when given) for later engines; clock (the system's when empty) tells how
  /// old a file's stamp is.
  explicit LocalSource(std::string scratch_dir, DigestStore* store = nullptr, Clock clock = {})
      : scratch_dir_(std::move(scratch_dir)), store_(store), clock_(std::move(clock)) {}
  std::string Scheme() const override { return "local"; }
  errors::Result<std::string> Resolve(const definition::SourceOp& op, const session::Session& s) override;
  errors::Result<std::string> Load(const definition::SourceOp& op, const session::Session& s,
                                   snapshot::Snapshotter& snapshotter) override;

 private:
  /// The content digest of the regular file at path (lstat st): from the stamp cache (or the
  /// store) while the file's stamp is unchanged, else read and remembered; digests to keep in
  /// the store are added to fresh.
  errors::Result<std::string> FileDigest(const std::string& path, const struct stat& st,
                                         std::vector<DigestStore::Entry>& fresh);

  std::string scratch_dir_;
  DigestStore* store_;
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<FileStamp, std::string>> digests_;  // by host path
  /// What an entry was when its last key was computed: mode (with its kind), owner, group and,
  /// for a symbolic link, its target; by host path.
  struct KeyedEntry {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string target;
    bool operator==(const KeyedEntry&) const = default;
  };
  std::unordered_map<std::string, KeyedEntry> keyed_;
  /// A digest of the entries a selection had at its last key, by a digest of what it depends on
  /// besides them (a few bytes per selection, however large its directory).
  std::unordered_map<std::string, std::string> selections_;
};

}  // namespace platform::buildengine::source
