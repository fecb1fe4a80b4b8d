#include "platform/buildengine/source/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/buildengine/definition/digest.h"
#include "platform/buildengine/fsutil/copy.h"
#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/fsutil/patterns.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/snapshot/mount.h"

namespace platform::buildengine::source {

using fsutil::PatternMatcher;

namespace {

struct Filter {
  PatternMatcher include;
  PatternMatcher exclude;
};

struct Selection {
  std::string root;
  std::vector<std::string> entries;  // walk order: every directory before its contents
};

errors::Result<std::vector<std::string>> Patterns(const definition::SourceOp& op, const std::string& key) {
  auto it = op.attrs.find(key);
  if (it == op.attrs.end()) return std::vector<std::string>{};
  try {
    return nlohmann::json::parse(it->second).get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("local source: attribute {}: {}", key, e.what()));
  }
}

errors::Result<Selection> Select(const definition::SourceOp& op, const session::Session& s) {
  std::string name = op.identifier.substr(std::string("local://").size());
  auto dir = s.local_dirs.find(name);
  if (dir == s.local_dirs.end())
    return errors::Fail(errors::Errorf("local source {} is not offered by the client", name));
  auto inc = Patterns(op, "includepatterns");
  if (!inc) return errors::Fail(inc.error());
  auto exc = Patterns(op, "excludepatterns");
  if (!exc) return errors::Fail(exc.error());
  std::vector<Filter> filters{{PatternMatcher(dir->second.include_patterns), PatternMatcher(dir->second.exclude_patterns)},
                              {PatternMatcher(*inc), PatternMatcher(*exc)}};
  Selection sel{dir->second.path, {}};
  std::set<std::string> added;
  auto add = [&](const std::string& rel) {
    for (size_t pos = rel.find('/'); pos != std::string::npos; pos = rel.find('/', pos + 1)) {
      std::string parent = rel.substr(0, pos);
      if (added.insert(parent).second) sel.entries.push_back(parent);
    }
    if (added.insert(rel).second) sel.entries.push_back(rel);
  };
  struct stat root_st;
  if (stat(sel.root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode))
    return errors::Fail(errors::Errorf("local source {}: {} is not a directory", name, sel.root));
  auto st = fsutil::Walk(sel.root, [&](const std::string& rel, const struct stat& st) -> errors::Result<fsutil::WalkAction> {
    bool included = true;
    bool below = true;
    for (const auto& f : filters) {
      if (f.exclude.Matches(rel)) return fsutil::WalkAction::SkipDir;
      bool m = f.include.Empty() || f.include.Matches(rel);
      included = included && m;
      below = below && (m || f.include.MayMatchBelow(rel));
    }
    if (included) add(rel);
    return S_ISDIR(st.st_mode) && below ? fsutil::WalkAction::Continue : fsutil::WalkAction::SkipDir;
  });
  if (!st) return errors::Fail(errors::Errorf("local source {}: {}", name, st.error()));
  return sel;
}

errors::Status HashFile(definition::Hasher& h, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(fsutil::SysError("open", path, errno));
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return errors::Fail(fsutil::SysError("read", path, e));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  close(fd);
  return {};
}

}  // namespace

errors::Result<std::string> LocalSource::Resolve(const definition::SourceOp& op, const session::Session& s) {
  auto sel = Select(op, s);
  if (!sel) return errors::Fail(sel.error());
  definition::Hasher h;
  for (const auto& rel : sel->entries) {
    if (s.cancel.Cancelled()) return errors::Fail(session::ErrCancelled());
    std::string path = sel->root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errors::Fail(fsutil::SysError("lstat", path, errno));
    std::string extra;
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> buf(static_cast<size_t>(st.st_size) + 256);
      ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return errors::Fail(fsutil::SysError("readlink", path, errno));
      extra.assign(buf.data(), static_cast<size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
      definition::Hasher fh;
      if (auto r = HashFile(fh, path); !r) return errors::Fail(r.error());
      extra = fh.Digest();
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      extra = std::to_string(st.st_rdev);
    }
    // Length-prefixed fields, so that no two different entries hash alike.
    h.Update(fmt::format("{}:{} {:o} {} {} {}:{}\n", rel.size(), rel, st.st_mode, st.st_uid, st.st_gid, extra.size(),
                         extra));
  }
  return h.Digest();
}

errors::Result<std::string> LocalSource::Load(const definition::SourceOp& op, const session::Session& s,
                                              snapshot::Snapshotter& snapshotter) {
  auto sel = Select(op, s);
  if (!sel) return errors::Fail(sel.error());
  std::string key = snapshot::NewKey();
  auto mounts = snapshotter.Prepare(key, "");
  if (!mounts) return errors::Fail(mounts.error());
  auto fail = [&](errors::Error e) -> errors::Result<std::string> {
    (void)snapshotter.Remove(key);
    return errors::Fail(std::move(e));
  };
  {
    auto tree = snapshot::MountedTree::Mount(*mounts, scratch_dir_);
    if (!tree) return fail(tree.error());
    fsutil::CopyOptions only_entry;
    only_entry.exclude = [](std::string_view) { return true; };
    fsutil::Copier copier(only_entry);
    for (const auto& rel : sel->entries) {
      if (s.cancel.Cancelled()) return fail(session::ErrCancelled());
      if (auto st = copier.Copy(sel->root + "/" + rel, tree->Path() + "/" + rel); !st)
        return fail(errors::Errorf("local source: {}", st.error()));
    }
    // Filling a directory changed its times: give every directory its source's again.
    for (auto it = sel->entries.rbegin(); it != sel->entries.rend(); ++it) {
      struct stat st;
      if (lstat((sel->root + "/" + *it).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (utimensat(AT_FDCWD, (tree->Path() + "/" + *it).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(fsutil::SysError("local source: set times of", *it, errno));
    }
  }
  std::string name = snapshot::NewKey();
  if (auto st = snapshotter.Commit(name, key); !st) return fail(st.error());
  return name;
}

}  // namespace platform::buildengine::source
