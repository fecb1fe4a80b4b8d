#pragma once
// A depth-first walk of a directory tree through directory descriptors that keeps only a few of
// them open, however deep the tree: a directory closed on the way down is opened again through
// its child's ".." on the way up and must still be the directory that was left. Paths are never
// resolved below the root, so neither the open-file limit nor the path length bounds the depth.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::fileio {

class TreeWalk {
 public:
  /// What the walk does after an entry was entered.
  enum class Step { kNext, kDescend, kStop };

  /// Entry hook: called with the open directory and an entry's name (never "." or "..").
  /// kDescend opens the entry as a directory (without following a link) and walks it; one
  /// something is mounted at fails the walk (EBUSY) instead.
  using Enter = std::function<errors::Result<Step>(const TreeWalk& walk, int dir_fd, const std::string& name)>;
  /// Leave hook: called with the open parent once every entry of the directory `name` was
  /// walked (also for a directory the walk had to close on the way down).
  using Leave = std::function<errors::Status(const TreeWalk& walk, int dir_fd, const std::string& name)>;

  /// Walks the directory root (a link there is not followed). rereads: how many more times a
  /// directory is read once all its entries were walked, as long as it still shows entries
  /// (for a walk that removes them while others may add). Returns whether an Enter hook
  /// stopped the walk.
  static errors::Result<bool> Run(const std::string& root, const Enter& enter, const Leave& leave = {},
                                            int rereads = 0);

  /// The path of the named entry of the directory being walked (root-relative names joined to
  /// the root as given).
  std::string PathOf(const std::string& name) const;

  /// At most this many directory descriptors are open at once (one more while reading one).
  static constexpr std::size_t kMaxOpen = 16;

 private:
  struct Level {
    std::string name;  // in the parent; the root's path for the first level
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
    std::vector<std::string> entries;
    std::size_t next = 0;
    int reads = 0;
  };

  TreeWalk() = default;
  ~TreeWalk();
  errors::Status Push(std::string name, int fd);
  errors::Result<int> Reopen(std::size_t level);
  errors::Status ReadEntries(Level& level);
  errors::Error Failure(const char* op, std::size_t level, int err) const;
  std::string PathTo(std::size_t level) const;

  std::vector<Level> levels_;
  std::size_t open_from_ = 0;  // levels below this index have their descriptor closed
};

/// Removes path and everything below it, as Go's os.RemoveAll: a link (at path too) is removed,
/// never followed; a missing path or an empty one is no error; entries that appear meanwhile are
/// taken too, a few times over. Any depth goes (see TreeWalk); the walk never goes through a
/// directory something is mounted at. A path whose last element is "." or "..", the root, and
/// a path holding a NUL byte are refused ("RemoveAll <path>: invalid argument") before anything
/// goes. Fails with the PathError of the failing call ("unlinkat <path>: <cause>", "open <path>:
/// <cause>").
errors::Status RemoveAll(const std::string& path);

/// Empties the folder dir: removes each entry below it as RemoveAll does (links removed, never
/// followed); the folder stays. dir itself must be a folder: a link there is refused ("open
/// <dir>: is a symbolic link", ErrSymlink), so is anything else ("open <dir>: not a
/// directory") and a missing one ("open <dir>: no such file or directory"), before anything goes.
errors::Status RemoveContents(const std::string& dir);

/// Puts the folder staged at target in one step once everything in it lasts: every file and
/// folder below staged is flushed to disk (links are not followed), then staged is renamed to
/// target, whose parent is flushed next (its failure leaves the folder in place all the same).
/// target must be absent or an empty folder, which the rename replaces; anything else at target
/// stays as it is and the call fails with the rename's LinkError ("rename <staged> <target>:
/// directory not empty", "file exists", "not a directory"), so a folder another run has filled
/// meanwhile is never replaced.
errors::Status PublishFolder(const std::string& staged, const std::string& target);

}  // namespace platform::fileio
