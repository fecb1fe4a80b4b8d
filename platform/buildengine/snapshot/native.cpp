/*
 * Keeps each snapshot as a complete directory tree, writable under active/ and finished under
 * snapshots/. Prepare makes the active tree, empty or copied from a committed parent, and returns
 * a bind mount of it; Commit renames it across; View binds the committed tree read-only. The two
 * directories are the whole record of what exists, so no parent or layer data is stored beside the
 * trees. Open must succeed first, since it makes both directories and takes the hold on the root.
 */
#include "platform/buildengine/snapshot/native.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <filesystem>
#include <memory>
#include <random>

#include "platform/buildengine/fsutil/copy.h"
#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/fsutil/walk.h"

namespace platform::buildengine::snapshot {

using fsutil::SysError;

// Each 64-bit draw is padded to 16 hex digits, so a key always has 32 characters and passes
// ValidKey: draws 1 and 255 give fifteen zeros and "1", then fourteen zeros and "ff".
std::string NewKey() {
  // Made on a thread's first call: 2.5 KB of state in every thread's start-up block otherwise.
  static thread_local auto rng = std::make_unique<std::mt19937_64>(std::random_device{}());
  return fmt::format("{:016x}{:016x}", (*rng)(), (*rng)());
}

// A key becomes exactly one path element below active/ or snapshots/. An empty one would name that
// directory itself, and "a/b" or ".." would lead elsewhere; "a..b" is fine.
bool ValidKey(const std::string& k) {
  return !k.empty() && k.find('/') == std::string::npos && k != "." && k != "..";
}

errors::Result<std::unique_ptr<NativeSnapshotter>> NativeSnapshotter::Open(const std::string& root) {
  std::error_code ec;
  for (const char* d : {"active", "snapshots"}) {
    std::filesystem::create_directories(root + "/" + d, ec);
    if (ec) return errors::Fail(errors::Errorf("native snapshotter: create {}/{}: {}", root, d, ec.message()));
  }
  // Active snapshots belong to steps of an earlier process that never finished.
  auto hold = DirHold::Take(root, [&]() -> errors::Status {
    auto stale = fsutil::ReadDirNames(root + "/active");
    if (!stale) return errors::Fail(stale.error());
    for (const auto& k : *stale)
      if (auto s = fsutil::RemoveAll(root + "/active/" + k); !s) return s;
    return {};
  });
  if (!hold) return errors::Fail(hold.error());
  // The constructor is private, so std::make_unique cannot call it. The hold moves into the object
  // and lasts as long as the snapshotter.
  return std::unique_ptr<NativeSnapshotter>(new NativeSnapshotter(root, std::move(*hold)));
}

errors::Result<std::vector<Mount>> NativeSnapshotter::Prepare(const std::string& key, const std::string& parent) {
  if (!ValidKey(key)) return errors::Fail(errors::Errorf("native snapshotter: invalid key {}", key));
  std::string dir = Active(key);
  if (access(dir.c_str(), F_OK) == 0) return errors::Fail(errors::Errorf("native snapshotter: {} already exists", key));
  if (parent.empty()) {
    if (mkdir(dir.c_str(), 0755) != 0) return errors::Fail(SysError("mkdir", dir, errno));
    // mkdir's mode is cut by the umask (077 would leave 0700), so the mode is set again.
    if (chmod(dir.c_str(), 0755) != 0) return errors::Fail(SysError("chmod", dir, errno));
  } else {
    if (!ValidKey(parent) || access(Committed(parent).c_str(), F_OK) != 0)
      return errors::Fail(errors::Errorf("native snapshotter: parent {} does not exist", parent));
    // A copy that fails halfway is removed, or the existence check above would refuse the same key
    // on the next try.
    if (auto s = fsutil::CopyEntry(Committed(parent), dir); !s) {
      (void)fsutil::RemoveAll(dir);
      return errors::Fail(errors::Errorf("native snapshotter: prepare {}: {}", key, s.error()));
    }
  }
  return std::vector<Mount>{{"bind", dir, {"rbind", "rw"}}};
}

errors::Status NativeSnapshotter::Commit(const std::string& name, const std::string& key) {
  if (!ValidKey(name) || !ValidKey(key)) return errors::Fail(errors::New("native snapshotter: invalid key"));
  // One rename publishes the finished tree, so no partly copied tree appears under name. It fails
  // when name is already a directory with entries.
  if (rename(Active(key).c_str(), Committed(name).c_str()) != 0)
    return errors::Fail(SysError("native snapshotter: commit", key, errno));
  return {};
}

errors::Result<std::vector<Mount>> NativeSnapshotter::View(const std::string& name) {
  if (!ValidKey(name) || access(Committed(name).c_str(), F_OK) != 0)
    return errors::Fail(errors::Errorf("native snapshotter: snapshot {} does not exist", name));
  return std::vector<Mount>{{"bind", Committed(name), {"rbind", "ro"}}};
}

// The key may name an active snapshot, a committed one or both; whatever is found under either is
// removed.
errors::Status NativeSnapshotter::Remove(const std::string& key) {
  if (!ValidKey(key)) return errors::Fail(errors::New("native snapshotter: invalid key"));
  if (auto s = fsutil::RemoveAll(Active(key)); !s) return s;
  return fsutil::RemoveAll(Committed(key));
}

errors::Result<std::vector<std::string>> NativeSnapshotter::List() { return fsutil::ReadDirNames(root_ + "/snapshots"); }

bool NativeSnapshotter::Exists(const std::string& name) {
  struct stat st;
  return ValidKey(name) && lstat(Committed(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

errors::Result<std::vector<Layer>> NativeSnapshotter::Layers(const std::string& name) {
  if (!Exists(name))
    return errors::Fail(errors::Errorf("native snapshotter: snapshot {} does not exist", name));
  return std::vector<Layer>{{name, Committed(name)}};
}

// Empty for every name: each tree is complete in itself, and the parent it was copied from is not
// recorded.
errors::Result<std::string> NativeSnapshotter::Parent(const std::string&) { return std::string(); }

errors::Result<uint64_t> NativeSnapshotter::Usage(const std::string& name) {
  if (!ValidKey(name)) return errors::Fail(errors::New("native snapshotter: invalid key"));
  return DiskUsage(Committed(name));
}

errors::Result<uint64_t> DiskUsage(const std::string& dir) {
  uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  auto st = fsutil::Walk(dir, [&](const std::string&, const struct stat& st) -> errors::Result<fsutil::WalkAction> {
    // Counts allocated 512-byte blocks, not file length. An inode with several links is added only
    // at its first name: 8 blocks under two names count 4096 bytes, not 8192.
    if (st.st_nlink <= 1 || seen.insert({st.st_dev, st.st_ino}).second) total += static_cast<uint64_t>(st.st_blocks) * 512;
    return fsutil::WalkAction::Continue;
  });
  if (!st) return errors::Fail(st.error());
  return total;
}

}  // namespace platform::buildengine::snapshot
