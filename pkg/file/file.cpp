#include "pkg/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include "pkg/file/oserror.h"
#include "platform/fileio/walk.h"

namespace pkg::file {

namespace errors = platform::errors;

errors::Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return errors::Fail(errors::Errorf("error obtaining information for path {}: {}", path,
                                     NewPathError("stat", path, errno)));
}

errors::Status WriteRegularFile(const std::string& path, const std::string& text, uint32_t mode) {
  // A link planted at path (in a shared output folder, say) is not written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, mode);
  if (fd < 0) return errors::Fail(NewPathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return errors::Fail(NewPathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Fail(errors::Errorf("open {}: not a regular file", path));
  }
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return errors::Fail(NewPathError("chmod", path, err));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return errors::Fail(NewPathError("write", path, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return errors::Fail(NewPathError("close", path, errno));
  return {};
}

errors::Result<std::string> GetByteValue(const std::string& path) {
  auto data = ReadFile(path);
  if (data) return data;
  const auto* e = errors::As<PathError>(data.error());
  if (e && e->Op() == "open") return errors::Fail(errors::Errorf("error opening {}: {}", path, data.error()));
  return errors::Fail(errors::Errorf("error converting {} to bytevalue: {}", path, data.error()));
}

errors::Status MkdirAll(const std::string& path, uint32_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(NewPathError("mkdir", path, ENOTDIR));
  }
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.find_last_of('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (auto st2 = MkdirAll(std::string(p.substr(0, slash)), mode); !st2) return st2;
  }
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Fail(NewPathError("mkdir", path, err));
  }
  return {};
}

errors::Status Remove(const std::string& path) {
  if (unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (rmdir(path.c_str()) == 0) return {};
  // A directory refuses the unlink, anything else the rmdir: report the telling one.
  if (errno != ENOTDIR) err = errno;
  return errors::Fail(NewPathError("remove", path, err));
}

errors::Status RemoveAll(const std::string& path) { return platform::fileio::RemoveAll(path); }

errors::Status Move(const std::string& source, const std::string& target) {
  if (std::rename(source.c_str(), target.c_str()) != 0)
    return errors::Fail(errors::Errorf("error renaming directories: {}",
                                       NewLinkError("rename", source, target, errno)));
  return {};
}

}  // namespace pkg::file
