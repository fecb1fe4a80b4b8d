/*
 * Removes whatever entry is at the path before linking, because symlink() refuses a name that
 * already exists.
 */
#include "pkg/resolv/resolv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "platform/slog/logger.h"

namespace pkg::resolv {

namespace errors = platform::errors;
namespace slog = platform::slog;

namespace {

errors::Status Link() {
  // The target is stored as plain text and need not exist when the link is made.
  if (symlink(kStubResolvConf, kResolvConfPath) != 0)
    return errors::Fail(file::NewLinkError("symlink", kStubResolvConf, kResolvConfPath, errno));
  return {};
}

}  // namespace

errors::Status Symlink() {
  slog::Debug("Checking for existing /etc/resolv.conf");
  struct stat st;
  // lstat looks at the entry itself, so a dangling link counts as present and is removed; stat
  // would report ENOENT for it and the link would then fail with EEXIST.
  if (lstat(kResolvConfPath, &st) != 0) {
    if (errno != ENOENT)
      return errors::Fail(errors::Errorf("error checking symlink for /etc/resolv.conf: {}",
                                         file::NewPathError("lstat", kResolvConfPath, errno)));
    slog::Debug("Creating symlink for /etc/resolv.conf");
    return Link();
  }
  slog::Debug("Removing existing /etc/resolv.conf");
  if (auto s = file::Remove(kResolvConfPath); !s)
    return errors::Fail(errors::Errorf("error cleaning up /etc/resolv.conf: {}", s.error()));
  return Link();
}

}  // namespace pkg::resolv
