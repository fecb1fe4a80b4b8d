/*
 * Makes a list of mounts available as one directory tree and takes it down again when the owning
 * MountedTree ends. Mount either hands back the source of a lone bind or stacks the mounts on a
 * fresh temporary directory. MountsBelow and UnmountBelow work separately from the kernel's mount
 * table to clear what is mounted under a directory.
 */
#include "platform/buildengine/snapshot/mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/buildengine/fsutil/path.h"
#include "platform/fileio/mountinfo.h"
#include "platform/process/process.h"

namespace platform::buildengine::snapshot {

errors::Result<MountedTree> MountedTree::Mount(const std::vector<snapshot::Mount>& mounts, const std::string& scratch_dir) {
  MountedTree t;
  // A lone bind needs no mount: its source is used directly and mounted_ stays empty, so the
  // destructor leaves it alone.
  if (mounts.size() == 1 && mounts[0].type == "bind") {
    t.path_ = mounts[0].source;
    return t;
  }
  std::string tmpl = scratch_dir + "/mnt-XXXXXX";
  if (!mkdtemp(tmpl.data())) return errors::Fail(fsutil::SysError("mkdtemp", tmpl, errno));
  for (const auto& m : mounts) {
    if (m.type.starts_with("fuse3.") || m.type.starts_with("fuse.")) {
      // A file system served by a program: it mounts itself and stays in the background.
      std::string opts;
      for (const auto& o : m.options)
        if (o != "rw") opts += (opts.empty() ? "" : ",") + o;
      auto r = process::Run({m.source, "-o", opts, tmpl});
      if (!r || r->exit_code != 0) {
        umount2(tmpl.c_str(), MNT_DETACH);
        rmdir(tmpl.c_str());
        if (!r) return errors::Fail(errors::Errorf("mount {} on {}: {}", m.source, tmpl, r.error()));
        return errors::Fail(errors::Errorf("mount {} on {}: exit status {}: {}", m.source, tmpl, r->exit_code, r->err));
      }
      continue;
    }
    std::string data;
    unsigned long flags = 0;
    // Known words become flags and the rest is joined as file system data: "ro" and "index=on"
    // give MS_RDONLY and "index=on".
    for (const auto& o : m.options) {
      if (o == "ro")
        flags |= MS_RDONLY;
      else if (o == "bind")
        flags |= MS_BIND;
      else if (o == "rbind")
        flags |= MS_BIND | MS_REC;
      else if (o != "rw")
        data += (data.empty() ? "" : ",") + o;
    }
    const char* type = m.type == "bind" ? nullptr : m.type.c_str();
    // An overlay that indexes its copies refuses a lower directory that another overlay still
    // uses as its upper one. A step's upper directory is committed once its mount is detached,
    // but the kernel lets go of a mount that a container's ended namespace held a little later:
    // such a refusal passes within moments, and the mount is tried again for a while.
    auto try_mount = [&] { return ::mount(m.source.c_str(), tmpl.c_str(), type, flags, data.empty() ? nullptr : data.c_str()); };
    const bool indexed = m.type == "overlay" && std::find(m.options.begin(), m.options.end(), "index=on") != m.options.end();
    int rc = try_mount();
    std::chrono::milliseconds wait{1}, waited{0};
    // Waits double from 1 ms up to 64 and then stay at 100. The limit is checked before each
    // sleep, so the total can pass it by less than one wait.
    while (rc != 0 && errno == EBUSY && indexed && waited < kBusyOverlayWait) {
      std::this_thread::sleep_for(wait);
      waited += wait;
      wait = std::min(wait * 2, std::chrono::milliseconds(100));
      rc = try_mount();
    }
    if (rc != 0) {
      // The cleanup calls below may overwrite errno, so it is saved first.
      int e = errno;
      umount2(tmpl.c_str(), MNT_DETACH);
      rmdir(tmpl.c_str());
      return errors::Fail(fsutil::SysError("mount " + m.type + " on", tmpl, e));
    }
  }
  t.path_ = tmpl;
  t.mounted_ = tmpl;
  return t;
}

errors::Result<std::vector<std::string>> MountsBelow(const std::string& dir) {
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) return errors::Fail(fsutil::SysError("resolve", dir, errno));
  // The mount table holds resolved paths, hence realpath. The closing slash leaves out dir itself
  // and siblings: /a/b does not match /a/bc.
  std::string prefix = std::string(real) + "/";
  free(real);
  auto table = platform::fileio::ReadMountInfo();
  if (!table) return errors::Fail(errors::New("read /proc/self/mountinfo: cannot open"));
  std::vector<std::string> out;
  for (auto& entry : *table)
    if (entry.mount_point.starts_with(prefix)) out.push_back(std::move(entry.mount_point));
  // Longer paths come first, so a nested mount precedes the one it sits in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

errors::Status UnmountBelow(const std::string& dir) {
  for (int pass = 0; pass < 8; ++pass) {
    auto points = MountsBelow(dir);
    if (!points) return errors::Fail(points.error());
    if (points->empty()) return {};
    // Single failures are ignored because the next pass reads the table again; mounts stacked on
    // one point may take several passes.
    for (const auto& p : *points) umount2(p.c_str(), MNT_DETACH);
  }
  return errors::Fail(errors::Errorf("{}: mounts below it cannot be removed", dir));
}

MountedTree::MountedTree(MountedTree&& o) noexcept : path_(std::move(o.path_)), mounted_(std::move(o.mounted_)) {
  // A moved-from string need not be empty, and two owners would both unmount the tree.
  o.mounted_.clear();
}

MountedTree::~MountedTree() {
  if (mounted_.empty()) return;
  // Each call detaches only the topmost mount, so it repeats until none is left. rmdir then
  // removes the directory only if it is empty.
  while (umount2(mounted_.c_str(), MNT_DETACH) == 0) {
  }
  rmdir(mounted_.c_str());
}

}  // namespace platform::buildengine::snapshot
