#pragma once
// Copies of file-system trees that keep everything a root file system needs: owners, modes,
// times, symbolic and hard links, device nodes, fifos and extended attributes (among them
// security.capability). File data is cloned (FICLONE) where the file system can share blocks.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::buildengine::fsutil {

struct CopyOptions {
  /// Owner and group given to every copied entry instead of the source's.
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  /// Permission bits given to every copied entry instead of the source's.
  std::optional<uint32_t> mode;
  /// Entries (by path relative to the copied source, never "") to leave out with their contents.
  std::function<bool(std::string_view rel)> exclude;
  /// Copies a regular file's data from in (the source src, whose lstat is st) to out; empty:
  /// CopyFileData.
  std::function<errors::Status(int in, int out, const std::string& src, const struct stat& st)> file_data;
};

/// Whether this process can make device nodes: as root outside a user namespace (inside one the
/// kernel refuses them, whatever the effective user). Where it cannot, copies and layers leave
/// device nodes out.
bool CanMakeDevices();

/// Copies entries; files that are hard links of each other stay linked across every copy made
/// by one Copier.
class Copier {
 public:
  explicit Copier(CopyOptions opts = {}) : opts_(std::move(opts)) {}
  /// Copies the entry src (a final symbolic link is copied as a link) to dst. A directory
  /// merges into a directory at dst; anything else at dst is replaced.
  errors::Status Copy(const std::string& src, const std::string& dst);

 private:
  errors::Status CopyAt(const std::string& src, const std::string& dst, const std::string& rel);
  errors::Status Meta(const std::string& src, const std::string& dst, const struct stat& st);

  CopyOptions opts_;
  std::map<std::pair<dev_t, ino_t>, std::string> links_;
};

/// Copier(opts).Copy(src, dst).
errors::Status CopyEntry(const std::string& src, const std::string& dst, const CopyOptions& opts = {});

/// Copies size bytes of file data from in to out (clone, else the data extents in-kernel or by
/// read/write); holes of in stay holes in out.
errors::Status CopyFileData(int in, int out, off_t size);

/// Removes path and everything below it, links never followed, at any depth; a missing path is
/// no error (fileio::RemoveAll).
errors::Status RemoveAll(const std::string& path);

}  // namespace platform::buildengine::fsutil
