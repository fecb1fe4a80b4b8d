#pragma once
// Test fixture for graph steps solved for real: a small OS root made by the test (the host's
// static busybox, the host's bash and the GNU tools whose behaviour a step's result depends on,
// with the libraries ldd lists, and stand-ins for the OS tools the steps call), pushed as an
// image to a registry process on 127.0.0.1, pulled and run by the embedded engine under runc.
// Extend it here for further steps; do not copy it.
//
//   auto env = StubEngine::Start();          // skip the test when (*env) is null: see Missing()
//   auto ref = (*env)->Push("os", StubRoot(), {File("etc/seed", "x")});
//   auto tree = (*env)->Solve(MyStep(llb::Image(*ref)));
//   EXPECT_EQ(Calls(*tree), "systemctl enable x\n");

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/buildkit/buildkit.h"
#include "platform/buildengine/llb/state.h"
#include "platform/buildengine/source/testlayer.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/oci/testutil.h"

namespace internal::docker::testing {

using platform::buildengine::source::testing::Dir;
using platform::buildengine::source::testing::File;
using platform::buildengine::source::testing::LayerEntry;
using platform::buildengine::source::testing::Symlink;

/// Where every stand-in appends one line per call: its name and its arguments, blank-separated.
inline constexpr char kCallsLog[] = "stub/calls";

/// The whole content of a host file ("" when it cannot be read).
std::string ReadHostFile(const std::string& path);

/// Why solves on the stub root cannot run on this host, or empty when they can.
std::string Missing();
/// Why the stub images cannot be made on this host (without running them), or empty when they can.
std::string MissingForImages();

/// A stand-in program at path (relative to the root) that appends its call to the calls log and
/// then runs body (shell commands; "$@" are its arguments) with busybox sh.
LayerEntry StandIn(const std::string& path, const std::string& body = "");

/// Copies of host programs, each at the path given, with every library ldd lists for it at the
/// library's own path.
std::vector<LayerEntry> HostPrograms(const std::vector<std::string>& paths);

/// The stub OS root: directories of a systemd distribution, busybox applets in /bin, bash as
/// /bin/bash and /bin/sh, GNU find, xargs, sed and truncate in /usr/bin, a passwd with root and
/// "dev" (1000:1000, home /home/dev), "PASS_MAX_DAYS 99999" in /etc/login.defs, and stand-ins for
/// systemctl, cloud-init, kubectl, kubeadm (in /usr/bin) and crictl, ctr, critest (in
/// /usr/local/bin); "completion bash" makes kubectl, kubeadm and crictl print one line.
std::vector<LayerEntry> StubRoot();

/// One entry of an exported tree.
struct TreeEntry {
  mode_t mode = 0;  ///< type and permission bits
  int64_t uid = 0, gid = 0;
  std::string data;  ///< regular files
  std::string link;  ///< symbolic links
};
/// An exported root by path, without a leading "/" ("etc/hosts").
using Tree = std::map<std::string, TreeEntry>;

/// The smallest root a RUN step runs on: the host's static busybox as /bin/busybox, with /bin/sh.
std::vector<LayerEntry> BusyboxRoot();

/// A small Kubernetes distribution image: stand-ins for kubelet, kubeadm and kubectl, and a
/// /metadata tree holding kubernetes_config.json (the text given) and release/components.txt.
std::vector<LayerEntry> DistributionRoot(const std::string& kubernetes_config_json);

/// A Kubernetes distribution layer for the add-on registry step: Debian's docker-registry as
/// /usr/bin/registry (it needs only the C library) and a stand-in /usr/bin/tibsel. The stand-in
/// appends "tibsel <tar> <host/repo>" to /var/lib/registry/tibsel.calls, refuses repositories whose
/// path holds "fail", and otherwise pushes the tar as the one layer of an image tagged "latest"
/// with curl and busybox's sha256sum, which the OS root must hold (AddonPushTools).
std::vector<LayerEntry> AddonDistributionRoot();
/// What the tibsel stand-in needs in the OS root: curl with its libraries and sha256sum.
std::vector<LayerEntry> AddonPushTools();

/// What an Ubuntu image adds to StubRoot: busybox's sh as /bin/sh (as dash is), awk and gzip,
/// the host's jq, and stand-ins for apt-get, apt-mark, apt-ftparchive, dpkg, dpkg-query,
/// dpkg-reconfigure, debconf-set-selections, update-initramfs, passwd and python3.
///   apt-get install (without --download-only) lays down what the installed packages would:
///     /etc/apt/apt.conf.d/50unattended-upgrades, /etc/tuned/tuned-main.conf, cloud-init's
///     features.py, /boot/config-6.8.0-31-generic and the directories later steps write into;
///   apt-get --download-only puts one "<name>_1.0_amd64.deb" per name into Dir::Cache::archives;
///   apt-ftparchive packages writes one stanza (version 1.0, amd64) per .deb of the directory;
///   dpkg -l lists linux-image-6.8.0-31-generic 6.8.0-31.31 as installed;
///   dpkg-query -W lists bash (amd64, 5.1-6ubuntu1), tzdata (all, 2024a-0ubuntu1) and, only with
///     a format that asks for the status, a removed package with its configuration left;
///   dpkg-reconfigure dash makes /bin/sh a link to /bin/bash;
///   debconf-set-selections appends its input to /stub/debconf;
///   python3 --version prints "Python 3.10.12".
std::vector<LayerEntry> UbuntuStubRoot();

/// What an Ubuntu base image of version ("22.04", "24.04") holds before the bake: release,
/// sources, dpkg database, ssh and fstab settings, the installer's leftovers, and shared objects
/// with and without group root.
std::vector<LayerEntry> UbuntuImageFiles(const std::string& version);

/// What the boot-loader steps of an Ubuntu image need: an Ubuntu-like /boot (kernels 49 and 100),
/// /etc/default/grub with drop-ins, GRUB's module directory, the host's sort, and stand-ins for
/// grub-mkimage (writes "EFI-IMAGE", or nothing when /stub/empty-image exists) and blkid; the
/// tree is also kept under /fixture so a case can start from it again.
std::vector<LayerEntry> GrubRoot();

/// The body of a stand-in mkfs.xfs: writes into its last argument "tool=<tool>
/// SOURCE_DATE_EPOCH=<value>", its arguments one a line, "content:" and the sorted entries of /mnt.
std::string XfsMkfsStandIn(const std::string& tool);
/// The body of a stand-in xfs_repair: appends "repair <arguments>" to its last argument.
extern const char kXfsRepairStandIn[];
/// What building xfsprogs from a source archive needs in an image besides a package manager:
/// make (whose "install" copies the archive's mkfs.xfs and xfs_repair to /opt/xfsprogs/sbin),
/// tar, xz and nproc from busybox, the host's install, and /var/tmp.
std::vector<LayerEntry> XfsSourceBuildTools();
/// Writes a stand-in xfsprogs-6.18.0.tar.xz into dir and returns its path: configure does
/// nothing, mkfs.xfs (which answers -V with version 6.18.0) and xfs_repair are stand-ins, the
/// mkfs one reporting tool "built".
platform::errors::Result<std::string> XfsprogsStandInArchive(const std::string& dir);

/// Runs fn with standard error sent to the file at path; returns what it wrote.
std::string CaptureStderr(const std::string& path, const std::function<void()>& fn);

/// The calls log of a tree ("" when no stand-in ran).
std::string Calls(const Tree& tree);

/// A registry on 127.0.0.1 and an embedded engine with its state in a temporary directory.
class StubEngine {
 public:
  /// Null (with no error) when Missing() is not empty.
  static platform::errors::Result<std::unique_ptr<StubEngine>> Start();
  ~StubEngine();

  /// Pushes an image of the layers (one per list, in order) under name:tag, in an index that
  /// carries annotations; returns its reference.
  platform::errors::Result<std::string> Push(const std::string& name, const std::vector<std::vector<LayerEntry>>& layers,
                                             const std::map<std::string, std::string>& annotations = {},
                                             const std::string& tag = "1");
  /// A context whose solves (NewBuildKitClient) go to this engine.
  platform::context::Context Ctx() const;
  /// host:port of the registry.
  std::string RegistryHost() const { return registry_->Host(); }
  /// Stops the registry: later pulls that need it fail.
  void StopRegistry() { registry_->Stop(); }
  /// Solves state and returns the exported tree.
  platform::errors::Result<Tree> Solve(const platform::buildengine::llb::State& state);
  /// The temporary directory of this engine (removed at the end).
  const std::string& Dir() const { return dir_.path(); }

 private:
  StubEngine() = default;
  platform::oci::testing::TempDir dir_;
  std::unique_ptr<platform::oci::testing::RegistryProcess> registry_;
  platform::context::Context ctx_ = platform::context::Context::Background();
  std::unique_ptr<internal::buildkit::Embedded> engine_;
  int solves_ = 0;
};

/// Makes dir the working directory until the end of the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

/// Reads a tar stream (plain or compressed) into a tree.
platform::errors::Result<Tree> ReadTree(const std::string& tar_path);

/// Reads the host directory dir into a tree (links not followed; dir itself not listed).
Tree ReadHostTree(const std::string& dir);

}  // namespace internal::docker::testing
