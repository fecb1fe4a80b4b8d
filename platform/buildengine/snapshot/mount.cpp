#include "platform/buildengine/snapshot/mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/buildengine/fsutil/path.h"
#include "platform/process/process.h"

namespace platform::buildengine::snapshot {

errors::Result<MountedTree> MountedTree::Mount(const std::vector<snapshot::Mount>& mounts, const std::string& scratch_dir) {
  MountedTree t;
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
    if (::mount(m.source.c_str(), tmpl.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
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

MountedTree::MountedTree(MountedTree&& o) noexcept : path_(std::move(o.path_)), mounted_(std::move(o.mounted_)) {
  o.mounted_.clear();
}

MountedTree::~MountedTree() {
  if (mounted_.empty()) return;
  while (umount2(mounted_.c_str(), MNT_DETACH) == 0) {
  }
  rmdir(mounted_.c_str());
}

}  // namespace platform::buildengine::snapshot
