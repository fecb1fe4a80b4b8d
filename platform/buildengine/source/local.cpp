/*
 * Turns a directory offered by the client first into a key and then into a snapshot. Resolve
 * selects entries through two sets of patterns, hashes their metadata and contents into the key,
 * and keeps in memory what it saw of them. Load makes the selection again, copies the entries into
 * a new snapshot and refuses those that differ from these records, because the client may change
 * the directory in between and the snapshot would then not fit its key. Resolve is meant to run
 * first: where no record exists, Load copies without comparing. The records are shared under mu_,
 * which is not held while files are read or copied.
 */
#include "platform/buildengine/source/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/buildengine/definition/digest.h"
#include "platform/buildengine/fsutil/copy.h"
#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/fsutil/patterns.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/fsutil/xattr.h"
#include "platform/buildengine/snapshot/mount.h"

namespace platform::buildengine::source {

using fsutil::PatternMatcher;

namespace {

// One pair of pattern lists. An entry has to pass every pair in use, so a second pair can only
// narrow the selection.
struct Filter {
  PatternMatcher include;
  PatternMatcher exclude;
};

struct Selection {
  std::string root;
  std::vector<std::string> entries;  // walk order: every directory before its contents
  std::string id;                    // what the entries depend on besides the directory's contents
};

/// What a selection's entries are, in a few bytes: a digest of their names in walk order.
std::string EntryListDigest(const std::vector<std::string>& entries) {
  definition::Hasher h;
  // The length prefix keeps different lists apart: "ab", "c" gives "2:ab1:c", while "a", "bc"
  // gives "1:a2:bc".
  for (const auto& rel : entries) h.Update(fmt::format("{}:{}", rel.size(), rel));
  return h.Digest();
}

// Reads an attribute that holds a JSON array of strings. A missing attribute counts as an empty
// list; malformed JSON or another type makes the library throw, which becomes an error here.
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
  // The first pair is what the client set for the directory, the second what this operation asks
  // for.
  std::vector<Filter> filters{{PatternMatcher(dir->second.include_patterns), PatternMatcher(dir->second.exclude_patterns)},
                              {PatternMatcher(*inc), PatternMatcher(*exc)}};
  Selection sel{dir->second.path, {}, ""};
  // (Length-prefixed, so that no two different settings read alike.)
  auto keep = [&](const std::string& v) { sel.id += std::to_string(v.size()) + ":" + v; };
  keep(dir->second.path);
  // The count goes first, so that a pattern cannot pass from the end of one list to the start of
  // the next. The list with the single pattern "a" adds "1:1" and then "1:a"; an empty one adds
  // "1:0".
  auto keep_list = [&](const std::vector<std::string>& list) {
    keep(std::to_string(list.size()));
    for (const auto& p : list) keep(p);
  };
  keep_list(dir->second.include_patterns);
  keep_list(dir->second.exclude_patterns);
  keep_list(*inc);
  keep_list(*exc);
  std::set<std::string> added;
  // Adds rel after its parent directories, each of them once: "a/b/c" adds "a", "a/b" and "a/b/c".
  // A pattern may match only the file, but its directories have to be in the snapshot to hold it,
  // and they have to come first.
  auto add = [&](const std::string& rel) {
    for (size_t pos = rel.find('/'); pos != std::string::npos; pos = rel.find('/', pos + 1)) {
      std::string parent = rel.substr(0, pos);
      if (added.insert(parent).second) sel.entries.push_back(parent);
    }
    if (added.insert(rel).second) sel.entries.push_back(rel);
  };
  struct stat root_st;
  // stat follows links, so the offered path may itself be a symbolic link to a directory.
  if (stat(sel.root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode))
    return errors::Fail(errors::Errorf("local source {}: {} is not a directory", name, sel.root));
  auto st = fsutil::Walk(sel.root, [&](const std::string& rel, const struct stat& st) -> errors::Result<fsutil::WalkAction> {
    bool included = true;
    bool below = true;
    for (const auto& f : filters) {
      // An excluded directory is not entered at all, so no include pattern can bring back
      // something below it.
      if (f.exclude.Matches(rel)) return fsutil::WalkAction::SkipDir;
      bool m = f.include.Empty() || f.include.Matches(rel);
      included = included && m;
      // A directory that does not match is still entered if every filter may match something below
      // it. With the include pattern "src/lib", "src" is walked but not added by itself; it comes
      // in as the parent once "src/lib" matches.
      below = below && (m || f.include.MayMatchBelow(rel));
    }
    if (included) add(rel);
    return S_ISDIR(st.st_mode) && below ? fsutil::WalkAction::Continue : fsutil::WalkAction::SkipDir;
  });
  if (!st) return errors::Fail(errors::Errorf("local source {}: {}", name, st.error()));
  return sel;
}

/// Digests the regular file at path, which lstat showed as st. The client may change its
/// directory meanwhile: what is found there now must be that file (no link is followed, and a
/// FIFO is not waited on).
errors::Status HashFile(definition::Hasher& h, const std::string& path, const struct stat& st) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat now;
  // ELOOP means that a symbolic link now stands at the path, ENOENT that the file is gone. Both
  // are changes made by the client, so they get the message below and not that of a failed open.
  if (fd < 0 && errno != ELOOP && errno != ENOENT) return errors::Fail(fsutil::SysError("open", path, errno));
  // fstat runs only when the open succeeded, and the device and inode are compared only once now
  // has been filled, so the order of these tests matters.
  if (fd < 0 || fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    if (fd >= 0) close(fd);
    return errors::Fail(errors::Errorf("local source: {} changed while it was read", path));
  }
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause of the failed read is saved first.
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

/// Copies in to out and digests exactly the bytes written.
errors::Status CopyDigesting(int in, int out, const std::string& path, definition::Hasher& h) {
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(fsutil::SysError("read", path, errno));
    }
    if (n == 0) return {};
    // The digest covers the very buffer that is written out. Hashing the file in a separate pass
    // could see other bytes than the copy did.
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    // write may take only part of the buffer, so w moves on by what was accepted until all n bytes
    // are out.
    for (ssize_t w = 0; w < n;) {
      ssize_t m = write(out, buf.data() + w, static_cast<size_t>(n - w));
      if (m < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(fsutil::SysError("write copy of", path, errno));
      }
      w += m;
    }
  }
}

bool SameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// The change time is part of the stamp because programs cannot set it as they can the modification
// time: a file that is rewritten and given its old modification time still gets a new stamp.
FileStamp FileStamp::Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

bool FileStamp::operator==(const FileStamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && SameTime(mtime, o.mtime) && SameTime(ctime, o.ctime);
}

// Looks for the digest in memory, then in the store, and reads the file only when neither knows it
// under the same stamp. Digests fit to be stored are collected in fresh, and the caller writes
// them out together.
errors::Result<std::string> LocalSource::FileDigest(const std::string& path, const struct stat& st,
                                                    std::vector<DigestStore::Entry>& fresh) {
  FileStamp stamp = FileStamp::Of(st);
  {
    std::lock_guard lock(mu_);
    if (auto it = digests_.find(path); it != digests_.end() && it->second.first == stamp) return it->second.second;
  }
  if (store_) {
    if (auto kept = store_->Get(path, stamp)) {
      std::lock_guard lock(mu_);
      // The lock was released during the lookup, so another thread may have added the path
      // meanwhile; insert_or_assign copes with either case.
      digests_.insert_or_assign(path, std::make_pair(stamp, *kept));
      return *kept;
    }
  }
  // The time is taken before the first byte is read, so that a change made during the read cannot
  // count as older than it.
  const auto read_at = clock_ ? clock_() : std::chrono::system_clock::now();
  definition::Hasher fh;
  if (auto r = HashFile(fh, path, st); !r) return errors::Fail(r.error());
  std::string digest = fh.Digest();
  // A file written while it was read keeps no digest: its next use reads it again.
  struct stat after;
  if (lstat(path.c_str(), &after) != 0 || !(FileStamp::Of(after) == stamp))
    return errors::Fail(errors::Errorf("local source: {} changed while it was read", path));
  // File times advance in ticks of the kernel's clock: a file written again within the tick in
  // which it was read keeps its stamp. Only a file whose last change is clearly older than the
  // read is kept for later engines.
  constexpr auto kTick = std::chrono::seconds(1);
  auto since_epoch = [](const struct timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto changed = std::max(since_epoch(stamp.mtime), since_epoch(stamp.ctime));
  // A file changed at second 100.0 and read at 100.8 is not stored, as 101.0 is not below 100.8;
  // read at 101.5 it would be. The digest is kept in memory either way.
  if (store_ && changed + kTick < read_at.time_since_epoch()) fresh.push_back({path, stamp, digest});
  std::lock_guard lock(mu_);
  digests_.insert_or_assign(path, std::make_pair(stamp, digest));
  return digest;
}

errors::Result<std::string> LocalSource::Resolve(const definition::SourceOp& op, const session::Session& s) {
  auto sel = Select(op, s);
  if (!sel) return errors::Fail(sel.error());
  definition::Hasher h;
  // This prefix is part of every key made here, so altering it changes all of them. That is needed
  // when the format of the hashed lines changes.
  h.Update("local-v2\n");
  std::vector<DigestStore::Entry> fresh;
  // Stores the new digests on every way out, also after an error or a cancelled solve, so that
  // files already read need not be read again. It refers to fresh, which has to be declared before
  // it to outlive it.
  struct Keep {
    DigestStore* store;
    std::vector<DigestStore::Entry>& fresh;
    ~Keep() {
      if (store && !fresh.empty()) store->Put(fresh);
    }
  } keep{store_, fresh};
  std::map<std::pair<dev_t, ino_t>, std::string> first_name;  // of files with several links
  std::vector<std::pair<std::string, KeyedEntry>> keyed;
  for (const auto& rel : sel->entries) {
    if (s.cancel.Cancelled()) return errors::Fail(session::ErrCancelled());
    std::string path = sel->root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errors::Fail(fsutil::SysError("lstat", path, errno));
    std::string extra;
    if (S_ISLNK(st.st_mode)) {
      auto target = fsutil::ReadLink(path);
      if (!target) return errors::Fail(target.error());
      extra = std::move(*target);
    } else if (S_ISREG(st.st_mode)) {
      // A further name of a file already selected is copied as a link to it.
      if (st.st_nlink > 1) {
        // If "a" and "b" are one inode, "a" is hashed with its contents and "b" as "link a".
        // Separate files with equal contents thus get another key than linked ones.
        auto [it, first] = first_name.emplace(std::make_pair(st.st_dev, st.st_ino), rel);
        if (!first) extra = "link " + it->second;
      }
      if (extra.empty()) {
        auto digest = FileDigest(path, st, fresh);
        if (!digest) return errors::Fail(digest.error());
        extra = *digest;
      }
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      extra = std::to_string(st.st_rdev);
    }
    // Only a symbolic link keeps its target here. The contents of regular files are checked in
    // Load through digests_.
    keyed.emplace_back(path, KeyedEntry{st.st_mode, st.st_uid, st.st_gid, S_ISLNK(st.st_mode) ? extra : ""});
    auto attrs = fsutil::GetXattrs(path);
    if (!attrs) return errors::Fail(attrs.error());
    std::string xattrs;
    // An attribute "user.a" with the value "xy" adds "6:user.a2:xy".
    for (const auto& [name, value] : *attrs) xattrs += fmt::format("{}:{}{}:{}", name.size(), name, value.size(), value);
    // Length-prefixed fields, so that no two different entries hash alike.
    h.Update(fmt::format("{}:{} {:o} {} {} {}:{} {}:{}\n", rel.size(), rel, st.st_mode, st.st_uid, st.st_gid, extra.size(),
                         extra, xattrs.size(), xattrs));
  }
  // These records are published only after every entry has been hashed, so a Resolve that fails
  // leaves the earlier ones as they were.
  std::lock_guard lock(mu_);
  for (auto& [path, e] : keyed) keyed_.insert_or_assign(std::move(path), std::move(e));
  // The key covers the path and all the patterns, so two selections from the same directory do not
  // overwrite each other's lists.
  selections_.insert_or_assign(definition::Sha256Digest(sel->id), EntryListDigest(sel->entries));
  return h.Digest();
}

errors::Result<std::string> LocalSource::Load(const definition::SourceOp& op, const session::Session& s,
                                              snapshot::Snapshotter& snapshotter) {
  auto sel = Select(op, s);
  if (!sel) return errors::Fail(sel.error());
  {
    const std::string id = definition::Sha256Digest(sel->id), entries = EntryListDigest(sel->entries);
    std::lock_guard lock(mu_);
    // Comparing single entries cannot reveal one that was added or removed since the key was made;
    // the digest of the whole list does.
    if (auto it = selections_.find(id); it != selections_.end() && it->second != entries)
      return errors::Fail(errors::Errorf("local source {}: its entries changed after the solve's key was computed", sel->root));
  }
  std::string key = snapshot::NewKey();
  auto mounts = snapshotter.Prepare(key, "");
  if (!mounts) return errors::Fail(mounts.error());
  // Every failure after Prepare goes through here, so that no half-filled snapshot stays behind.
  // The result of Remove is dropped so that the first error is the one reported.
  auto fail = [&](errors::Error e) -> errors::Result<std::string> {
    (void)snapshotter.Remove(key);
    return errors::Fail(std::move(e));
  };
  {
    // The mounted tree lives only in this block and is destroyed before Commit.
    auto tree = snapshot::MountedTree::Mount(*mounts, scratch_dir_);
    if (!tree) return fail(tree.error());
    fsutil::CopyOptions only_entry;
    // Excluding everything below makes each Copy take just the entry itself. Copying a directory
    // would otherwise bring along files that the patterns left out.
    only_entry.exclude = [](std::string_view) { return true; };
    // Each file's bytes are digested as they are copied and must be those its key was made of.
    only_entry.file_data = [&](int in, int out, const std::string& path, const struct stat& st) -> errors::Status {
      std::optional<std::pair<FileStamp, std::string>> keyed;
      {
        std::lock_guard lock(mu_);
        if (auto it = digests_.find(path); it != digests_.end()) keyed = it->second;
      }
      struct stat now;
      if (fstat(in, &now) != 0) return errors::Fail(fsutil::SysError("stat", path, errno));
      FileStamp stamp = FileStamp::Of(now);
      // The stamp from the key has to match both the open file and the status the copier passed
      // in. A file that was replaced between the two is caught in this way.
      if (keyed && !(keyed->first == stamp && FileStamp::Of(st) == stamp))
        return errors::Fail(errors::Errorf("{} changed after the solve's key was computed", path));
      definition::Hasher fh;
      if (auto r = CopyDigesting(in, out, path, fh); !r) return r;
      std::string digest = fh.Digest();
      // The contents are compared as well, since a file rewritten within one tick of the file
      // clock can keep its stamp.
      if (keyed && digest != keyed->second)
        return errors::Fail(errors::Errorf("{} changed after the solve's key was computed", path));
      std::lock_guard lock(mu_);
      digests_.insert_or_assign(path, std::make_pair(stamp, digest));
      return {};
    };
    fsutil::Copier copier(only_entry);
    for (const auto& rel : sel->entries) {
      if (s.cancel.Cancelled()) return fail(session::ErrCancelled());
      // An entry of another kind, mode or owner (or a link to elsewhere) than at its key would
      // be cached under a key that does not describe it.
      const std::string path = sel->root + "/" + rel;
      std::optional<KeyedEntry> keyed;
      {
        std::lock_guard lock(mu_);
        if (auto it = keyed_.find(path); it != keyed_.end()) keyed = it->second;
      }
      struct stat now;
      if (keyed && lstat(path.c_str(), &now) == 0) {
        KeyedEntry e{now.st_mode, now.st_uid, now.st_gid, ""};
        if (S_ISLNK(now.st_mode)) {
          if (auto target = fsutil::ReadLink(path)) e.target = std::move(*target);
        }
        if (!(e == *keyed)) return fail(errors::Errorf("{} changed after the solve's key was computed", path));
      }
      if (auto st = copier.Copy(path, tree->Path() + "/" + rel); !st)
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
  // The snapshot is prepared under one key and committed under another, and only the committed
  // name goes back to the caller.
  std::string name = snapshot::NewKey();
  if (auto st = snapshotter.Commit(name, key); !st) return fail(st.error());
  return name;
}

}  // namespace platform::buildengine::source
