/*
 * Carries out a file step's actions one after another directly on a host directory that serves as
 * the step's root. Paths from the actions go through ResolveInRoot before the file system is
 * touched, so a link in the tree leads to a place inside that tree. Removals and copy sources pass
 * through Expand first, which turns one path into a list of host paths. Nothing is rolled back:
 * when an action fails, those before it stay applied and those after it do not run.
 */
#include "platform/buildengine/worker/fileop.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/buildengine/fsutil/copy.h"
#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/fsutil/patterns.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/worker/user.h"

namespace platform::buildengine::worker {

using fsutil::SysError;

namespace {

bool HasWildcard(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// Splits at the last slash: "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and "/dst/" gives
// "/dst" and an empty base. A path without a slash counts as lying in "/".
std::pair<std::string, std::string> SplitDirBase(const std::string& p) {
  auto pos = p.find_last_of('/');
  if (pos == std::string::npos) return {"/", p};
  return {pos == 0 ? "/" : p.substr(0, pos), p.substr(pos + 1)};
}

/// Creates every missing directory of the host path below root (mode and owner as given).
errors::Status MkdirAllInRoot(const std::string& root, const std::string& path, uint32_t mode, Identity owner) {
  // For "/a/b/c" this takes "/a", "/a/b" and "/a/b/c" in turn. Each prefix is resolved afresh,
  // after the one before it exists, so a link partway down is followed inside root.
  std::string cur = "/";
  for (const auto& elem : fsutil::SplitPath(path)) {
    cur = cur == "/" ? "/" + elem : cur + "/" + elem;
    auto host = fsutil::ResolveInRoot(root, cur, true);
    if (!host) return errors::Fail(host.error());
    struct stat st;
    if (stat(host->c_str(), &st) == 0) {
      // Directories already there keep their mode and owner; only those made here get the given
      // ones.
      if (!S_ISDIR(st.st_mode)) return errors::Fail(SysError("mkdir", cur, ENOTDIR));
      continue;
    }
    if (mkdir(host->c_str(), mode) != 0) return errors::Fail(SysError("mkdir", cur, errno));
    // The umask may have cut the mode given to mkdir, so it is set again explicitly.
    if (chmod(host->c_str(), mode) != 0 || lchown(host->c_str(), owner.uid, owner.gid) != 0)
      return errors::Fail(SysError("set owner and mode of", cur, errno));
  }
  return {};
}

errors::Status Mkdir(const std::string& root, const definition::MkdirAction& a) {
  auto owner = ResolveChown(root, a.owner);
  if (!owner) return errors::Fail(owner.error());
  if (a.make_parents) return MkdirAllInRoot(root, a.path, a.mode, *owner);
  auto host = fsutil::ResolveInRoot(root, a.path, true);
  if (!host) return errors::Fail(host.error());
  if (mkdir(host->c_str(), a.mode) != 0) {
    struct stat st;
    // An existing directory counts as success and is left unchanged; a file in its place still
    // fails with EEXIST.
    if (errno == EEXIST && stat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Fail(SysError("mkdir", a.path, errno));
  }
  if (chmod(host->c_str(), a.mode) != 0 || lchown(host->c_str(), owner->uid, owner->gid) != 0)
    return errors::Fail(SysError("set owner and mode of", a.path, errno));
  return {};
}

errors::Status Mkfile(const std::string& root, const definition::MkfileAction& a) {
  auto owner = ResolveChown(root, a.owner);
  if (!owner) return errors::Fail(owner.error());
  auto host = fsutil::ResolveInRoot(root, a.path, true);
  if (!host) return errors::Fail(host.error());
  // Only a regular file is written over: a device node of the tree would be the host's device,
  // and a fifo would block the step for good.
  struct stat old;
  if (lstat(host->c_str(), &old) == 0 && !S_ISREG(old.st_mode))
    return errors::Fail(errors::Errorf("mkfile {}: not a regular file", a.path));
  // The path may change after the lstat, so the open guards itself: O_NOFOLLOW refuses a link, and
  // O_NONBLOCK makes a fifo without a reader fail instead of waiting. A new file stays at 0600
  // until its contents and owner are in place.
  int fd = open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return errors::Fail(SysError("mkfile", a.path, errno));
  struct stat now;
  // Checks what was really opened, which the earlier look at the path cannot prove.
  if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) {
    close(fd);
    return errors::Fail(errors::Errorf("mkfile {}: not a regular file", a.path));
  }
  // A write may take only part of the data, so the loop goes on from off; empty data skips it and
  // leaves an empty file.
  size_t off = 0;
  while (off < a.data.size()) {
    ssize_t n = write(fd, a.data.data() + off, a.data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The close may overwrite errno, so the cause is kept first.
      int e = errno;
      close(fd);
      return errors::Fail(SysError("write", a.path, e));
    }
    off += static_cast<size_t>(n);
  }
  // The mode comes after the owner because a change of owner can clear the set-user-ID and
  // set-group-ID bits.
  if (fchown(fd, owner->uid, owner->gid) != 0 || fchmod(fd, a.mode) != 0) {
    int e = errno;
    close(fd);
    return errors::Fail(SysError("set owner and mode of", a.path, e));
  }
  if (close(fd) != 0) return errors::Fail(SysError("close", a.path, errno));
  return {};
}

/// The host paths a possibly wildcarded path names inside root (the wildcard in its last element).
errors::Result<std::vector<std::string>> Expand(const std::string& root, const std::string& path, bool wildcard,
                                                bool follow_final) {
  // Without a wildcard the result is one path that need not exist, so callers check it themselves;
  // only a wildcard can give an empty list.
  auto [dir, base] = SplitDirBase(path);
  if (!wildcard || !HasWildcard(base)) {
    auto host = fsutil::ResolveInRoot(root, path, follow_final);
    if (!host) return errors::Fail(host.error());
    return std::vector<std::string>{*host};
  }
  auto hdir = fsutil::ResolveInRoot(root, dir, true);
  if (!hdir) return errors::Fail(hdir.error());
  std::vector<std::string> out;
  auto names = fsutil::ReadDirNames(*hdir);
  if (!names) return out;  // a missing directory matches nothing
  for (const auto& n : *names) {
    // FNM_PERIOD makes a leading dot match only a literal dot: "*.yaml" skips ".x.yaml".
    if (fnmatch(base.c_str(), n.c_str(), FNM_PERIOD) != 0) continue;
    // The entry itself is returned here, so removing a link does not touch its target.
    if (!follow_final) {
      out.push_back(*hdir + "/" + n);
    } else {
      auto h = fsutil::ResolveInRoot(root, (dir == "/" ? "" : dir) + "/" + n, true);
      if (!h) return errors::Fail(h.error());
      out.push_back(*h);
    }
  }
  return out;
}

errors::Status Rm(const std::string& root, const definition::RmAction& a) {
  auto paths = Expand(root, a.path, a.allow_wildcard, false);
  if (!paths) return errors::Fail(paths.error());
  // An empty list means the wildcard matched nothing; a plain path that is missing shows up at the
  // lstat below.
  if (paths->empty() && !a.allow_not_found) return errors::Fail(SysError("rm", a.path, ENOENT));
  for (const auto& p : *paths) {
    struct stat st;
    if (p == root) return errors::Fail(errors::Errorf("rm {}: cannot remove the root", a.path));
    if (lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT && a.allow_not_found) continue;
      return errors::Fail(SysError("rm", a.path, errno));
    }
    if (auto s = fsutil::RemoveAll(p); !s) return s;
  }
  return {};
}

errors::Status Copy(const std::string& root, const definition::CopyAction& a, const std::vector<std::string>& inputs) {
  // An input index out of range is treated like an empty tree: no sources are found, and the check
  // for empty srcs decides the outcome.
  std::string src_root = a.input >= 0 && static_cast<size_t>(a.input) < inputs.size() ? inputs[a.input] : "";
  std::vector<std::string> srcs;
  if (!src_root.empty()) {
    auto ex = Expand(src_root, a.src, a.allow_wildcard, a.follow_symlinks);
    if (!ex) return errors::Fail(ex.error());
    for (auto& s : *ex) {
      struct stat st;
      if (lstat(s.c_str(), &st) == 0) {
        // A plain source that is missing fails the copy, while a wildcard match that cannot be
        // examined is dropped from the list.
        srcs.push_back(std::move(s));
      } else if (!(a.allow_wildcard && HasWildcard(SplitDirBase(a.src).second))) {
        return errors::Fail(SysError("copy", a.src, errno));
      }
    }
  }
  if (srcs.empty()) {
    if (a.allow_wildcard && a.allow_empty_wildcard) return {};
    return errors::Fail(SysError("copy", a.src, ENOENT));
  }
  auto owner = ResolveChown(root, a.owner);
  if (!owner) return errors::Fail(owner.error());

  // A trailing slash marks the destination as a directory even when it does not exist yet. With
  // create_dest_path, "/deep/er/" is made whole, but for "/dst/f" only "/dst" is.
  bool dest_dir = !a.dest.empty() && a.dest.back() == '/';
  auto [dest_parent, dest_base] = SplitDirBase(a.dest);
  if (a.create_dest_path) {
    if (auto s = MkdirAllInRoot(root, dest_dir ? a.dest : dest_parent, 0755, Identity{}); !s) return s;
  }
  auto dest = fsutil::ResolveInRoot(root, a.dest, true);
  if (!dest) return errors::Fail(dest.error());
  struct stat dst;
  bool dest_exists = stat(dest->c_str(), &dst) == 0;
  // When into is set, sources land below dest under their own names; otherwise the source becomes
  // dest itself.
  bool into = (dest_exists && S_ISDIR(dst.st_mode)) || dest_dir || srcs.size() > 1;

  fsutil::PatternMatcher exclude(a.exclude_patterns);
  fsutil::CopyOptions opts;
  if (a.owner) {  // without an owner the copy keeps the source's owners
    opts.uid = owner->uid;
    opts.gid = owner->gid;
  }
  opts.mode = a.mode;
  // The callback refers to the local matcher, which must outlive the CopyEntry calls below.
  if (!exclude.Empty()) opts.exclude = [&exclude](std::string_view rel) { return exclude.Matches(rel); };

  for (const auto& s : srcs) {
    struct stat st;
    if (lstat(s.c_str(), &st) != 0) return errors::Fail(SysError("copy", a.src, errno));
    std::string target = *dest;
    // A directory copied for its contents only goes onto dest itself, so its own name does not
    // appear there.
    if (into && !(S_ISDIR(st.st_mode) && a.dir_contents_only)) {
      if (!dest_exists && mkdir(dest->c_str(), 0755) != 0 && errno != EEXIST)
        return errors::Fail(SysError("copy: mkdir", a.dest, errno));
      // Later sources then skip the mkdir.
      dest_exists = true;
      target += "/" + SplitDirBase(s).second;
    }
    if (auto r = fsutil::CopyEntry(s, target, opts); !r) return errors::Fail(errors::Errorf("copy {} {}: {}", a.src, a.dest, r.error()));
  }
  return {};
}

}  // namespace

errors::Status ApplyFileOp(const std::string& root, const definition::FileOp& op, const std::vector<std::string>& inputs) {
  for (const auto& action : op.actions) {
    errors::Status st = std::visit(
        [&](const auto& a) -> errors::Status {
          using T = std::decay_t<decltype(a)>;
          // The last branch takes any remaining type as a copy, so a new action type needs a
          // branch of its own before it.
          if constexpr (std::is_same_v<T, definition::MkdirAction>) return Mkdir(root, a);
          else if constexpr (std::is_same_v<T, definition::MkfileAction>) return Mkfile(root, a);
          else if constexpr (std::is_same_v<T, definition::RmAction>) return Rm(root, a);
          else return Copy(root, a, inputs);
        },
        action);
    if (!st) return st;
  }
  return {};
}

}  // namespace platform::buildengine::worker
