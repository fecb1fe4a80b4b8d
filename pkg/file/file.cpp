/*
 * Thin wrappers over system calls and the platform's file library that turn a failure into an
 * error naming the operation and the path. Each reads errno straight after the failing call,
 * before anything else can overwrite it.
 */
#include "pkg/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include "pkg/file/oserror.h"
#include "platform/fileio/walk.h"
#include "platform/gocompat/strconv.h"

namespace pkg::file {

namespace errors = platform::errors;

errors::Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means missing, which includes a dangling link since stat follows it; "f/x" below a
  // regular file gives ENOTDIR and is an error.
  if (errno == ENOENT) return false;
  return errors::Fail(errors::Errorf("error obtaining information for path {}: {}", platform::gocompat::QuoteIfUnprintable(path),
                                     NewPathError("stat", path, errno)));
}

errors::Result<std::string> GetByteValue(const std::string& path) {
  auto data = ReadFile(path);
  if (data) return data;
  const auto* e = errors::As<PathError>(data.error());
  // The failed operation picks the wording: a missing file fails at open, a directory only at
  // read.
  if (e && e->Op() == "open") return errors::Fail(errors::Errorf("error opening {}: {}", platform::gocompat::QuoteIfUnprintable(path), data.error()));
  return errors::Fail(errors::Errorf("error converting {} to bytevalue: {}", platform::gocompat::QuoteIfUnprintable(path), data.error()));
}

errors::Status Remove(const std::string& path) {
  if (unlink(path.c_str()) == 0) return {};
  // Kept because rmdir overwrites errno.
  int err = errno;
  if (rmdir(path.c_str()) == 0) return {};
  // A directory refuses the unlink, anything else the rmdir: report the telling one.
  if (errno != ENOTDIR) err = errno;
  return errors::Fail(NewPathError("remove", path, err));
}

errors::Status RemoveAll(const std::string& path) { return platform::fileio::RemoveAll(path); }

errors::Status Move(const std::string& source, const std::string& target) {
  // A rename copies nothing, so source and target must be on one file system.
  if (std::rename(source.c_str(), target.c_str()) != 0)
    return errors::Fail(errors::Errorf("error renaming directories: {}",
                                       NewLinkError("rename", source, target, errno)));
  return {};
}

}  // namespace pkg::file
