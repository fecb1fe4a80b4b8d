#include "pkg/cache/cache.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"

namespace pkg::cache {

namespace errors = platform::errors;

namespace {

errors::Result<std::vector<std::string>> ReadDirNames(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return errors::Fail(file::NewPathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return errors::Fail(file::NewPathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

errors::Status Clear() {
  auto names = ReadDirNames(kFolder);
  if (!names) return errors::Fail(names.error());
  for (const auto& name : *names) {
    if (auto s = file::RemoveAll(file::Join(kFolder, name)); !s) return s;
  }
  return {};
}

}  // namespace pkg::cache
