/*
 * Stores a snapshot as one overlay layer: its files in fs/, a parent file naming the snapshot
 * below, and a link file naming a short symlink under l/. Prepare builds the active directory and
 * returns a mount to write through; once the caller has unmounted it, Commit settles hard links,
 * drops the work directory and renames the result into snapshots/. Lowers follows the parent files
 * to turn a name into the directory list that Prepare and View stack. A snapshot without a parent
 * file, either a base or a flattened one, ends the chain.
 */
#include "platform/buildengine/snapshot/overlay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "platform/buildengine/fsutil/copy.h"
#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/snapshot/mount.h"
#include "platform/fileio/fileio.h"

namespace platform::buildengine::snapshot {

using fsutil::SysError;

namespace {

// lstat does not follow links, so a symlink that points nowhere still counts as existing. Commit
// relies on this when it looks for an unused id in l/.
bool PathExists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

/// The contents of a small file; empty when it does not exist.
errors::Result<std::string> ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file is an ordinary answer here: a base snapshot has no parent file, and the empty
    // string ends the loop in Lowers.
    if (errno == ENOENT) return std::string();
    return errors::Fail(SysError("read", path, errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

errors::Status WriteSmall(const std::string& path, const std::string& data) {
  return fileio::WriteFile(path, data, fileio::FileMode::Exactly(0644), fileio::Sync::kNone);
}

errors::Status MakeDir(const std::string& p) {
  if (mkdir(p.c_str(), 0755) != 0) return errors::Fail(SysError("mkdir", p, errno));
  if (chmod(p.c_str(), 0755) != 0) return errors::Fail(SysError("chmod", p, errno));
  return {};
}

// Forty random bits as exactly ten hex digits, for example 255 as "00000000ff". Prepare counts on
// this length when it works out the size of a later mount option. Ids can repeat, so the caller
// checks for a collision.
std::string ShortId() {
  // Made on a thread's first call: 2.5 KB of state in every thread's start-up block otherwise.
  static thread_local auto rng = std::make_unique<std::mt19937_64>(std::random_device{}());
  return fmt::format("{:010x}", (*rng)() & 0xffffffffffULL);
}

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

errors::Result<std::unique_ptr<OverlaySnapshotter>> OverlaySnapshotter::Open(
    const std::string& root, OverlayDriver driver) {
  std::error_code ec;
  for (const char* d : {"active", "snapshots", "l", "tmp"}) {
    std::filesystem::create_directories(root + "/" + d, ec);
    if (ec)
      return errors::Fail(
          errors::Errorf("overlay snapshotter: create {}/{}: {}", root, d, ec.message()));
  }
  auto hold = DirHold::Take(root, [&]() -> errors::Status {
    // tmp holds scratch mount directories and is emptied like active. The links in l/ stay,
    // because committed snapshots are reached through them.
    for (const char* d : {"active", "tmp"}) {
      auto stale = fsutil::ReadDirNames(root + "/" + d);
      if (!stale) return errors::Fail(stale.error());
      for (const auto& k : *stale)
        if (auto s = fsutil::RemoveAll(root + "/" + d + "/" + k); !s) return s;
    }
    return {};
  });
  if (!hold) return errors::Fail(hold.error());
  // A process that cannot make device nodes is treated as rootless, which changes the kernel mount
  // options and makes Prepare copy linked files ahead.
  return std::unique_ptr<OverlaySnapshotter>(
      new OverlaySnapshotter(root, driver, !fsutil::CanMakeDevices(), std::move(*hold)));
}

// For c on b on a, the result is the short paths of c, b and a, in that order, which is what
// lowerdir expects: its first entry is the topmost layer. One missing or damaged ancestor fails
// the whole call.
errors::Result<std::vector<std::string>> OverlaySnapshotter::Lowers(
    const std::string& name, std::vector<std::string>* chain) {
  std::vector<std::string> out;
  std::string n = name;
  while (!n.empty()) {
    // Names read from parent files pass through here too, so they are checked like a caller's
    // before they become paths.
    if (!ValidKey(n) || !PathExists(Committed(n)))
      return errors::Fail(errors::Errorf("overlay snapshotter: snapshot {} does not exist", n));
    auto link = ReadSmall(Committed(n) + "/link");
    if (!link) return errors::Fail(link.error());
    if (link->empty())
      return errors::Fail(errors::Errorf("overlay snapshotter: snapshot {} is not committed", n));
    // The short link leads to the snapshot's own files: without them a mount would fail, or
    // show a tree without the snapshot's layer.
    std::string lower = root_ + "/l/" + *link;
    struct stat st;
    // stat follows the short link, so one whose target is gone fails here, where lstat would
    // succeed.
    if (link->find('/') != std::string::npos || stat(lower.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
      return errors::Fail(
          errors::Errorf("overlay snapshotter: snapshot {} is damaged: its files are gone", n));
    out.push_back(lower);
    if (chain) chain->push_back(n);
    auto parent = ReadSmall(Committed(n) + "/parent");
    if (!parent) return errors::Fail(parent.error());
    n = *parent;
    // Stops parent files that lead back to each other. Real chains stay far shorter: an entry
    // takes at least 14 bytes (separator, "/l/", ten digits), so the 3000 bytes Prepare allows
    // hold at most 213.
    if (out.size() > 4096)
      return errors::Fail(errors::Errorf("overlay snapshotter: parent chain of {} loops", name));
  }
  return out;
}

errors::Result<size_t> OverlaySnapshotter::ChainLength(const std::string& name) {
  auto lowers = Lowers(name);
  if (!lowers) return errors::Fail(lowers.error());
  return lowers->size();
}

Mount OverlaySnapshotter::OverlayMount(const std::vector<std::string>& lowers,
                                       const std::string& upper, const std::string& work) const {
  Mount m;
  if (driver_ == OverlayDriver::Kernel) {
    m.type = "overlay";
    m.source = "overlay";
    // A step's mount indexes the lower files it copies up: a file with several names then stays
    // one file in the step (the kernel looks every name up in the index), and the commit finds
    // the copies there. Read-only views have nothing to index.
    m.options.push_back(!upper.empty() && !rootless_ ? "index=on" : "index=off");
    // In a user namespace the trusted.overlay.* markers cannot be written (removing a directory
    // of a lower layer fails with EIO): the kernel keeps them as user.overlay.* instead.
    if (rootless_) m.options.push_back("userxattr");
  } else {
    m.type = "fuse3.fuse-overlayfs";
    m.source = "fuse-overlayfs";
  }
  m.options.push_back("lowerdir=" + Join(lowers, ':'));
  // An empty upper asks for a read-only mount, and work is then ignored. A writable mount needs
  // both, on the same file system; Prepare makes them side by side.
  if (upper.empty()) {
    m.options.push_back("ro");
  } else {
    m.options.push_back("upperdir=" + upper);
    m.options.push_back("workdir=" + work);
  }
  return m;
}

// Ends in one of three ways: a bind mount of an empty directory when there is no parent, an
// overlay over the parent's chain, or, when that chain is too long for one mount, a bind mount of
// a full copy.
errors::Result<std::vector<Mount>> OverlaySnapshotter::Prepare(const std::string& key,
                                                               const std::string& parent) {
  if (!ValidKey(key))
    return errors::Fail(errors::Errorf("overlay snapshotter: invalid key {}", key));
  std::string dir = Active(key);
  if (PathExists(dir))
    return errors::Fail(errors::Errorf("overlay snapshotter: {} already exists", key));
  std::vector<std::string> lowers, chain;
  if (!parent.empty()) {
    auto l = Lowers(parent, &chain);
    if (!l) return errors::Fail(l.error());
    lowers = std::move(*l);
  }
  // Defined only after the check that dir is new, because it deletes dir: used earlier, it could
  // remove another step's active snapshot.
  auto fail = [&](errors::Error e) -> errors::Result<std::vector<Mount>> {
    (void)fsutil::RemoveAll(dir);
    return errors::Fail(errors::Errorf("overlay snapshotter: prepare {}: {}", key, e));
  };
  for (const auto& d : {dir, dir + "/fs", dir + "/work"})
    if (auto st = MakeDir(d); !st) return fail(st.error());
  if (lowers.empty()) return std::vector<Mount>{{"bind", dir + "/fs", {"rbind", "rw"}}};

  // The merged tree's root is the upper directory's: it starts as the parent's root.
  struct stat top;
  std::string top_fs = Committed(parent) + "/fs";
  if (lstat(top_fs.c_str(), &top) != 0) return fail(SysError("stat", top_fs, errno));
  if (lchown((dir + "/fs").c_str(), top.st_uid, top.st_gid) != 0 ||
      chmod((dir + "/fs").c_str(), top.st_mode & 07777) != 0)
    return fail(SysError("set owner and mode of", dir + "/fs", errno));

  // A view of this snapshot once committed stacks one more directory than its parent's.
  size_t option =
      std::string("lowerdir=").size() + Join(lowers, ':').size() + 1 + (root_ + "/l/").size() + 10;
  // With root "/r" each short path has 15 characters, so n lowers give 9 + (16n - 1) + 16 = 16n +
  // 24. At n = 186 that is exactly 3000 and still mounts; 187 is flattened.
  if (option <= kMaxLowerOption) {
    // Written on this path only. A flattened snapshot gets no parent file, so Commit and Lowers
    // treat it as a base.
    if (auto st = WriteSmall(dir + "/parent", parent); !st) return fail(st.error());
    if (driver_ == OverlayDriver::Kernel && rootless_) {
      if (auto st = CopyUpLinkedFiles(key, lowers, chain); !st) return fail(st.error());
    }
    return std::vector<Mount>{OverlayMount(lowers, dir + "/fs", dir + "/work")};
  }
  // Flatten: the parent's whole tree becomes this snapshot's own directory.
  auto view = View(parent);
  if (!view) return fail(view.error());
  // The mount has to outlast the copy below; the destructor releases it when the function returns.
  auto tree = MountedTree::Mount(*view, root_ + "/tmp");
  if (!tree) return fail(tree.error());
  if (auto st = fsutil::CopyEntry(tree->Path(), dir + "/fs"); !st) return fail(st.error());
  return std::vector<Mount>{{"bind", dir + "/fs", {"rbind", "rw"}}};
}

// Works on the active directory until the last step, the rename. The caller must have finished
// with the mount, since the upper directory is edited here.
errors::Status OverlaySnapshotter::Commit(const std::string& name, const std::string& key) {
  if (!ValidKey(name) || !ValidKey(key))
    return errors::Fail(errors::New("overlay snapshotter: invalid key"));
  std::string src = Active(key), dst = Committed(name);
  if (!PathExists(src))
    return errors::Fail(errors::Errorf("overlay snapshotter: commit: {} does not exist", key));
  if (PathExists(dst))
    return errors::Fail(errors::Errorf("overlay snapshotter: commit: {} already exists", name));
  std::string id;
  do id = ShortId();
  while (PathExists(root_ + "/l/" + id));
  auto parent = ReadSmall(src + "/parent");
  if (!parent) return errors::Fail(parent.error());
  if (!parent->empty()) {
    // Copies made ahead that the step never changed go first, so that KeepLowerLinks and the
    // committed layer see only the step's own work.
    if (auto st = DropUntouchedCopies(key); !st)
      return errors::Fail(errors::Errorf("overlay snapshotter: commit {}: {}", key, st.error()));
    if (auto st = KeepLowerLinks(key, *parent); !st)
      return errors::Fail(errors::Errorf("overlay snapshotter: commit {}: {}", key, st.error()));
  }
  // Only now may work go: KeepLowerLinks reads the kernel's inode index from work/index.
  if (auto st = fsutil::RemoveAll(src + "/work"); !st) return st;
  if (auto st = WriteSmall(src + "/link", id); !st) return st;
  // The short link is made first (it points nowhere until the rename): a snapshot in place is
  // always reachable through it, also after a failure or a kill between the two.
  std::string link = root_ + "/l/" + id;
  // The target is resolved from l/, hence the leading "../": for s1 it is "../snapshots/s1/fs".
  if (symlink(("../snapshots/" + name + "/fs").c_str(), link.c_str()) != 0)
    return errors::Fail(SysError("overlay snapshotter: link", link, errno));
  if (rename(src.c_str(), dst.c_str()) != 0) {
    // Saved because the unlink may overwrite errno before the error is built.
    int e = errno;
    unlink(link.c_str());
    return errors::Fail(SysError("overlay snapshotter: commit", key, e));
  }
  return {};
}

errors::Result<std::vector<Mount>> OverlaySnapshotter::View(const std::string& name) {
  auto lowers = Lowers(name);
  if (!lowers) return errors::Fail(lowers.error());
  // The kernel refuses an overlay with a single lower directory and no upper one, so a lone layer
  // is bind mounted.
  if (lowers->size() == 1)
    return std::vector<Mount>{{"bind", Committed(name) + "/fs", {"rbind", "ro"}}};
  return std::vector<Mount>{OverlayMount(*lowers, "", "")};
}

// Snapshots laid over key are not looked for. Lowers fails for them once key is gone, so children
// have to be removed first.
errors::Status OverlaySnapshotter::Remove(const std::string& key) {
  if (!ValidKey(key)) return errors::Fail(errors::New("overlay snapshotter: invalid key"));
  if (auto st = fsutil::RemoveAll(Active(key)); !st) return st;
  std::string dir = Committed(key);
  if (!PathExists(dir)) return {};
  // Read before the directory is deleted, as this file is the only record of which short link
  // belongs to the snapshot.
  auto link = ReadSmall(dir + "/link");
  if (!link) return errors::Fail(link.error());
  if (!link->empty()) {
    // The cache is keyed by short path and shared between threads. Dropping the entry keeps a
    // later snapshot that draws the same id from getting this one's file list.
    std::lock_guard lock(linked_mu_);
    linked_.erase(root_ + "/l/" + *link);
  }
  // A link that is already gone is accepted, so a removal that was cut short can be repeated.
  if (!link->empty() && unlink((root_ + "/l/" + *link).c_str()) != 0 && errno != ENOENT)
    return errors::Fail(SysError("overlay snapshotter: remove", root_ + "/l/" + *link, errno));
  return fsutil::RemoveAll(dir);
}

errors::Result<std::vector<std::string>> OverlaySnapshotter::List() {
  return fsutil::ReadDirNames(root_ + "/snapshots");
}

// True only when the whole chain can be mounted, not merely when the snapshot's own directory is
// there.
bool OverlaySnapshotter::Exists(const std::string& name) { return Lowers(name).has_value(); }

errors::Result<std::vector<Layer>> OverlaySnapshotter::Layers(const std::string& name) {
  std::vector<std::string> chain;
  auto lowers = Lowers(name, &chain);
  if (!lowers) return errors::Fail(lowers.error());
  std::vector<Layer> out;
  // Gives the real fs directories rather than the short links, newest first as in chain.
  for (const auto& n : chain) out.push_back({n, Committed(n) + "/fs"});
  return out;
}

// Empty for a base or flattened snapshot, and also for an unknown name, because ReadSmall returns
// an empty string for a missing file.
errors::Result<std::string> OverlaySnapshotter::Parent(const std::string& name) {
  if (!ValidKey(name)) return errors::Fail(errors::New("overlay snapshotter: invalid key"));
  return ReadSmall(Committed(name) + "/parent");
}

// Counts this layer's own files only; ancestors are left out, so a chain's total is the sum over
// its layers.
errors::Result<uint64_t> OverlaySnapshotter::Usage(const std::string& name) {
  if (!ValidKey(name)) return errors::Fail(errors::New("overlay snapshotter: invalid key"));
  return DiskUsage(Committed(name) + "/fs");
}

errors::Status ProbeOverlay(const std::string& dir, OverlayDriver driver) {
  std::string tmpl = dir + "/overlay-probe-XXXXXX";
  if (!mkdtemp(tmpl.data())) return errors::Fail(SysError("mkdtemp", tmpl, errno));
  // Declared before the snapshotter and the mounted trees, so it is destroyed after them: the
  // mounts are released before the directory is deleted.
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)fsutil::RemoveAll(path); }
  } cleanup{tmpl};
  auto sn = OverlaySnapshotter::Open(tmpl + "/root", driver);
  if (!sn) return errors::Fail(sn.error());
  auto write = [&](const std::string& key, const std::string& parent,
                   const std::string& file) -> errors::Status {
    auto mounts = (*sn)->Prepare(key, parent);
    if (!mounts) return errors::Fail(mounts.error());
    {
      // The inner block ends the mount before Commit edits and renames the directories beneath it.
      auto tree = MountedTree::Mount(*mounts, tmpl);
      if (!tree) return errors::Fail(tree.error());
      if (!WriteSmall(tree->Path() + "/" + file, file))
        return errors::Fail(errors::New("probe: write failed"));
    }
    return (*sn)->Commit(key + "-done", key);
  };
  if (auto st = write("a", "", "lower"); !st) return st;
  // The first real overlay mount of the probe: "a" has no parent and was only bind mounted.
  if (auto st = write("b", "a-done", "upper"); !st) return st;
  auto view = (*sn)->View("b-done");
  if (!view) return errors::Fail(view.error());
  auto tree = MountedTree::Mount(*view, tmpl);
  if (!tree) return errors::Fail(tree.error());
  // "lower" can come only from a-done and "upper" only from b-done, so seeing both shows that the
  // layers were merged.
  if (!PathExists(tree->Path() + "/lower") || !PathExists(tree->Path() + "/upper"))
    return errors::Fail(errors::New("overlay probe: the merged tree lacks a layer's file"));
  return {};
}

}  // namespace platform::buildengine::snapshot
