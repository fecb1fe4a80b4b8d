/*
 * Decides whether a bake may start, by claiming and vetting the artefacts folder and then, for a
 * bake that is not rootless, trying the build daemon. Checks calls checkOutputDir first and keeps
 * the lock it gets while the functions listed by platformChecks run, so a later failure frees the
 * folder again simply by dropping the lock. Once the folder is locked, the tests for a mount
 * point, the cache folder and leftover files work on the lock's descriptor, not on the path, so
 * they speak of the folder that was locked. Whatever fails first ends the run of checks.
 */
#include "internal/bakery/prebake/prebake.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/buildkit/buildkit.h"
#include "pkg/cache/cache.h"
#include "pkg/errortypes/errortypes.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "platform/buildengine/client/remote.h"
#include "platform/buildengine/wire/conn.h"
#include "platform/gocompat/strconv.h"
#include "platform/slog/logger.h"

namespace internal::bakery::prebake {

namespace errors = platform::errors;
namespace slog = platform::slog;
using errors::Status;

// The sentinel's text is the first line of the message a user sees, and the tests compare several
// of these word for word, so a change of wording has to be made there too.
const errors::Error ErrOutputDirExistenceCheck = errors::New("prebake/output_dir: existence check failed");
const errors::Error ErrOutputDirCreate = errors::New("prebake/output_dir: create failed");
const errors::Error ErrOutputDirNotEmpty =
    errors::New("prebake/output_dir: artefacts folder not empty");
const errors::Error ErrBuildKitClientInit = errors::New("prebake/buildkit: grpc client init failed");
const errors::Error ErrBuildKitStreamOpen = errors::New("prebake/buildkit: stream open failed");
const errors::Error ErrBuildKitConnect = errors::New("prebake/buildkit: connect failed");
const errors::Error ErrHyperVOpenSession = errors::New("prebake/hyperv: open host resource WMI session failed");
const errors::Error ErrHyperVHostProbe = errors::New("prebake/hyperv: host resource probe failed");
const errors::Error ErrHyperVInsufficientCPUs = errors::New("prebake/hyperv: insufficient host cpus");
const errors::Error ErrHyperVInsufficientMemory = errors::New("prebake/hyperv: insufficient host memory");
const errors::Error ErrLocalK8sImagePathUnset =
    errors::New("prebake/local_k8s_image: feature flag enabled but local path is unset");

namespace {

/// The sentinel and the failure, printed on two lines, matching both.
errors::Error Joined(const errors::Error& sentinel, const errors::Error& failure) {
  return *errors::Join(std::vector<errors::Error>{sentinel, failure});
}

}  // namespace

errors::Result<platform::filelock::FileLock> Checks(const std::string& artifacts_dir,
                                                    const gates::RootlessDecision& decision,
                                                    const pkg::types::FeatureFlags* flags) {
  // Owns the flags made for a null argument. It stands outside the if because flags points into it
  // until the checks have run.
  std::shared_ptr<pkg::types::FeatureFlags> loaded;
  if (!flags) {
    loaded = pkg::types::NewFeatureFlags();
    flags = loaded.get();
  }
  auto lock = checkOutputDir(artifacts_dir);
  if (!lock) return lock;
  // The daemon is tried after the folder has passed, so a full folder is reported without any
  // connection. When a check fails, lock is destroyed on return; a folder that was just created
  // stays behind, empty, and the next run accepts it.
  for (const auto& check : platformChecks(artifacts_dir, decision, flags))
    if (auto st = check(); !st) return errors::Fail(st.error());
  return lock;
}

namespace {

// Used for refusals as well as system errors: a mount point or a folder inside the cache gets this
// sentinel too. Creation, a folder in use and leftover files are reported differently.
errors::Error ExistenceCheckFailed(const errors::Error& cause) {
  return Joined(ErrOutputDirExistenceCheck,
                errors::Errorf("prebake: output directory existence check failed: {}", cause));
}

/// Whether the folder open as fd holds any entry.
errors::Result<bool> HoldsEntries(int fd, const std::string& dir) {
  // Opens the folder afresh instead of handing over fd: fdopendir takes ownership and closedir
  // would close the caller's descriptor, which carries the lock. A new opening also has its own
  // read position.
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (!d) {
    // Saved before close, which may overwrite errno. The descriptor is closed here only when
    // fdopendir did not take it over.
    const int err = errno;
    if (own >= 0) ::close(own);
    return errors::Fail(pkg::file::NewPathError("open", dir, err));
  }
  bool any = false;
  // readdir returns null both at the end and on failure; errno tells them apart only if it was
  // zero before.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  const int err = errno;
  ::closedir(d);
  // One entry found already settles the answer, so a read error matters only when none was seen.
  if (!any && err != 0) return errors::Fail(pkg::file::NewPathError("readdirent", dir, err));
  return any;
}

/// Whether the folder open as fd is the folder at outer or lies inside it, at any depth (its parents are
/// followed up from fd, so that no spelling of the path, no ".." and no link can hide it); false
/// when there is no folder at outer.
errors::Result<bool> LiesInside(int fd, const std::string& outer, const std::string& dir) {
  // Follows a link at outer, so the comparison is with the folder it leads to. Device and inode
  // together identify a folder whatever path reached it.
  struct stat top {};
  if (::stat(outer.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return false;
  struct stat here {};
  if (::fstat(fd, &here) != 0) return errors::Fail(pkg::file::NewPathError("stat", dir, errno));
  if (here.st_dev == top.st_dev && here.st_ino == top.st_ino) return true;
  // Serves error messages alone; the climb goes by descriptors. For out/node the second step is
  // reported as out/node/../..
  std::string path = dir;
  for (int at = fd;;) {
    path += "/..";
    const int parent = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    // fd belongs to the caller and stays open; the descriptors opened during the climb are closed
    // here once they have been used to reach the next parent.
    if (at != fd) ::close(at);
    struct stat up {};
    if (parent < 0) return errors::Fail(pkg::file::NewPathError("open", path, err));
    if (::fstat(parent, &up) != 0) {
      const int stat_err = errno;
      ::close(parent);
      return errors::Fail(pkg::file::NewPathError("stat", path, stat_err));
    }
    const bool found = up.st_dev == top.st_dev && up.st_ino == top.st_ino;
    // The root's parent is the root itself, so a step that stays in place ends the climb. For
    // cache/sub/node the first parent is sub, the second is cache, and found is returned as true.
    const bool root = up.st_dev == here.st_dev && up.st_ino == here.st_ino;
    if (found || root) {
      ::close(parent);
      return found;
    }
    here = up;
    at = parent;
  }
}

}  // namespace

errors::Result<platform::filelock::FileLock> checkOutputDir(const std::string& dir) {
  slog::Debug("Checking output directory", "path", dir);
  // A folder renamed or removed between its opening and its locking is looked at again.
  for (int attempt = 0;; ++attempt) {
    // lstat sees a dangling link as present, so it goes on to OpenFolder and is refused there,
    // instead of having its target created.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
      int err = errno;
      if (err != ENOENT)
        return errors::Fail(ExistenceCheckFailed(pkg::file::NewPathError("stat", dir, err)));
      slog::Debug("Output directory does not exist, creating it", "path", dir);
      if (auto made = pkg::file::MkdirAll(dir, 0755, platform::fileio::FinalLink::kRefuse); !made)
        return errors::Fail(
            Joined(ErrOutputDirCreate,
                   errors::Errorf("prebake: create output directory failed: {}", made.error())));
      slog::Debug("Output directory created successfully", "path", dir);
    }
    auto lock = platform::filelock::FileLock::OpenFolder(dir);
    if (!lock) return errors::Fail(ExistenceCheckFailed(lock.error()));
    auto taken = lock->TryLock();
    if (!taken) return errors::Fail(ExistenceCheckFailed(taken.error()));
    if (!*taken) return errors::Fail(pkg::errortypes::FolderInUse(dir));
    // Attempts 0, 1 and 2 may start over, which makes four passes at most. The continue destroys
    // lock, so the next pass does not meet its own lock.
    if (!lock->Names(dir) && attempt < 3) continue;
    // The finished bake takes the folder's place by a rename, which a mount point refuses.
    if (struct statx sx{}; ::statx(lock->fd(), "", AT_EMPTY_PATH, STATX_TYPE, &sx) == 0 &&
                           (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                           (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
      return errors::Fail(ExistenceCheckFailed(
          errors::Errorf("artefacts folder {} is a mount point, which the finished bake cannot "
                         "take the place of: bake into the "
                         "folder it is mounted on, or into another output directory",
                         platform::gocompat::QuoteIfUnprintable(dir))));
    // The command lines empty the working directory's cache folder when the bake ends.
    auto inside = LiesInside(lock->fd(), pkg::cache::kFolder, dir);
    if (!inside) return errors::Fail(ExistenceCheckFailed(inside.error()));
    if (*inside)
      return errors::Fail(ExistenceCheckFailed(errors::Errorf(
          "artefacts folder {} is inside the working directory's cache folder, which the bake "
          "empties when it ends: bake into another output directory",
          platform::gocompat::QuoteIfUnprintable(dir))));
    // Read under the lock, so another bake that goes through this check cannot pass it and fill
    // the folder in the meantime.
    auto holds = HoldsEntries(lock->fd(), dir);
    if (!holds) return errors::Fail(ExistenceCheckFailed(holds.error()));
    if (*holds)
      return errors::Fail(Joined(ErrOutputDirNotEmpty,
                                 errors::Errorf("prebake: artefacts folder {} already holds files "
                                                "of an earlier bake: remove it, or bake into "
                                                "another output directory",
                                                platform::gocompat::QuoteIfUnprintable(dir))));
    return lock;
  }
}

std::vector<Check> platformChecks(const std::string&, const gates::RootlessDecision& decision,
                                  const pkg::types::FeatureFlags*) {
  // A default-built decision is not enabled, so it gets the daemon check.
  if (decision.Enabled()) return {};
  return {checkBuildKit};
}

Status checkBuildKit() {
  namespace engine = platform::buildengine;
  const std::string address = engine::client::kDefaultAddress;
  slog::Info("checking buildkit connection", "socket", address);
  // Parsed before dialling so that a bad address is told apart from a daemon that does not answer:
  // the first gives ErrBuildKitClientInit, the second ErrBuildKitStreamOpen.
  if (auto path = engine::wire::SocketPath(address); !path)
    return errors::Fail(Joined(ErrBuildKitClientInit,
                               errors::Errorf("prebake: error invoking grpc client to test buildkit connection: {}",
                                              path.error())));
  auto conn = engine::wire::Dial(address);
  if (!conn) {
    slog::Error("buildkit is not running");
    // What a user can do about it comes last, after the failure the check reports.
    return errors::Fail(*errors::Join(std::vector<errors::Error>{
        ErrBuildKitStreamOpen, conn.error(), internal::buildkit::NoDaemonRemedy()}));
  }
  // The connection closes when conn goes out of scope, on every way out.
  if (auto sent = (*conn)->Send(nlohmann::json::object()); !sent)
    return errors::Fail(
        Joined(ErrBuildKitConnect, errors::Errorf("prebake: error connecting to buildkit: {}", sent.error())));
  return {};
}

}  // namespace internal::bakery::prebake
