/*
 * Lists a directory's names in sorted order and, on top of that, walks a tree depth-first, handing
 * the callback an entry's relative path and lstat before anything beneath it. The callback's
 * answer steers the descent. The first error, from the callback or from a system call, ends the
 * walk and goes back to the caller.
 */
#include "platform/buildengine/fsutil/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/buildengine/fsutil/path.h"

namespace platform::buildengine::fsutil {

errors::Result<std::vector<std::string>> ReadDirNames(const std::string& dir, bool refuse_link) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (refuse_link ? O_NOFOLLOW : 0));
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    // Saved before close, which may overwrite errno. If fdopendir failed, the descriptor still
    // belongs to this function; once it succeeds, closedir releases it.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return errors::Fail(SysError("open directory", dir, err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  closedir(d);
  if (err) return errors::Fail(SysError("read directory", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

errors::Status WalkDir(const std::string& root, const std::string& rel,
                       const std::function<errors::Result<WalkAction>(const std::string&, const struct stat&)>& fn) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  auto names = ReadDirNames(dir);
  if (!names) return errors::Fail(names.error());
  for (const auto& n : *names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string host = root + "/" + r;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) return errors::Fail(SysError("lstat", host, errno));
    auto act = fn(r, st);
    if (!act) return errors::Fail(act.error());
    // The type comes from lstat, so a symbolic link to a directory is reported but not entered.
    if (S_ISDIR(st.st_mode) && *act == WalkAction::Continue) {
      if (auto s = WalkDir(root, r, fn); !s) return s;
    }
  }
  return {};
}

}  // namespace

errors::Status Walk(const std::string& root,
                    const std::function<errors::Result<WalkAction>(const std::string&, const struct stat&)>& fn) {
  return WalkDir(root, "", fn);
}

}  // namespace platform::buildengine::fsutil
