#pragma once
// Snapshots: the file-system trees that build steps start from and leave behind. A step prepares
// an active snapshot from a parent, changes it through its mounts and commits it under a name;
// committed snapshots are immutable and are read through views.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::buildengine::snapshot {

/// One mount(2) call: a "bind" mount of source, or a file system of type with its options.
/// Whether k can name a snapshot: one non-empty path element other than "." and "..".
bool ValidKey(const std::string& k);

/// A committed snapshot and the directory of the files it holds of its own.
struct Layer {
  std::string name;
  std::string dir;
  bool operator==(const Layer&) const = default;
};

struct Mount {
  std::string type;
  std::string source;
  std::vector<std::string> options;
  bool operator==(const Mount&) const = default;
};

class Snapshotter {
 public:
  virtual ~Snapshotter() = default;

  /// "native", "overlayfs" or "fuse-overlayfs".
  virtual std::string Name() const = 0;
  /// A new writable snapshot key holding the tree of the committed snapshot parent ("" for an
  /// empty tree); returns its mounts.
  virtual errors::Result<std::vector<Mount>> Prepare(const std::string& key, const std::string& parent) = 0;
  /// Makes the active snapshot key the committed snapshot name; key no longer exists afterwards.
  virtual errors::Status Commit(const std::string& name, const std::string& key) = 0;
  /// Read-only mounts of the committed snapshot name.
  virtual errors::Result<std::vector<Mount>> View(const std::string& name) = 0;
  /// Removes an active or committed snapshot.
  virtual errors::Status Remove(const std::string& key) = 0;
  /// The names of the committed snapshots.
  virtual errors::Result<std::vector<std::string>> List() = 0;
  /// Whether the committed snapshot name exists and can be viewed: it and every snapshot it is
  /// laid over are in place, with the records that tie them together.
  virtual bool Exists(const std::string& name) = 0;
  /// The snapshots whose own files make up the tree of name, name first and then what it is laid
  /// over: a path of the tree comes from the first of them that holds it.
  virtual errors::Result<std::vector<Layer>> Layers(const std::string& name) = 0;
  /// The committed snapshot that name is laid over ("" when it stands alone): it must stay while
  /// name does.
  virtual errors::Result<std::string> Parent(const std::string& name) = 0;
  /// The bytes the committed snapshot name keeps on disk of its own (its parent's not counted).
  virtual errors::Result<uint64_t> Usage(const std::string& name) = 0;
};

/// The bytes of the files below dir, each inode counted once.
errors::Result<uint64_t> DiskUsage(const std::string& dir);

/// A fresh random key for a snapshot (32 hexadecimal digits).
std::string NewKey();

}  // namespace platform::buildengine::snapshot
