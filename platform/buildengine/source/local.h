#pragma once
// The local source: a directory the client offers under a name for one solve, filtered first by
// the client's view of it and then by the include and exclude patterns of the graph.

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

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

class LocalSource final : public Source {
 public:
  /// scratch_dir holds mount points of snapshots that are not plain directories.
  explicit LocalSource(std::string scratch_dir) : scratch_dir_(std::move(scratch_dir)) {}
  std::string Scheme() const override { return "local"; }
  errors::Result<std::string> Resolve(const definition::SourceOp& op, const session::Session& s) override;
  errors::Result<std::string> Load(const definition::SourceOp& op, const session::Session& s,
                                   snapshot::Snapshotter& snapshotter) override;

 private:
  /// The content digest of the regular file at path (lstat st): from the stamp cache while the
  /// file's stamp is unchanged, else read and remembered.
  errors::Result<std::string> FileDigest(const std::string& path, const struct stat& st);

  std::string scratch_dir_;
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<FileStamp, std::string>> digests_;  // by host path
};

}  // namespace platform::buildengine::source
