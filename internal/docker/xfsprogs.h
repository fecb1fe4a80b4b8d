#pragma once
// Which mkfs.xfs and xfs_repair make an xfs image, and in which state: the OS's own, or
// xfsprogs built from an operator-supplied source archive in a branch of the graph (installed
// under /opt/xfsprogs there, never in the baked image). The archive is never downloaded here.

#include <string>
#include <string_view>

#include "internal/docker/tables.h"
#include "platform/buildengine/llb/state.h"
#include "platform/errors/errors.h"

namespace internal::docker {

inline constexpr char kXfsprogsVersion[] = "6.18.0";
inline constexpr char kXfsprogsPrefix[] = "/opt/xfsprogs";
inline constexpr char kXfsprogsTarballEnv[] = "BAKER_XFSPROGS_TARBALL";
inline constexpr char kXfsprogsURL[] = "https://www.kernel.org/pub/linux/utils/fs/xfs/xfsprogs/xfsprogs-6.18.0.tar.xz";

/// The digest ("sha256:<64 lower-case hex>") an archive named by BAKER_XFSPROGS_TARBALL must have.
std::string_view xfsprogsExpectedDigest();

/// The tools, and the state they run in.
struct XfsTools {
  std::string Mkfs;
  std::string Repair;
  platform::buildengine::llb::State State;
};

/// Whether the OS's own xfsprogs can fill a file system from a directory: not "ubuntu" nor "lumora".
bool osShipsProtofileCapableXfsprogs(const std::string& os_name);

/// The OS's tools on source, or sourceBuiltXfsprogs.
platform::errors::Result<XfsTools> xfsMkfsProvider(const std::string& os_name,
                                                   const platform::buildengine::llb::State& source);

/// xfsprogs built from the archive on a branch of source.
platform::errors::Result<XfsTools> sourceBuiltXfsprogs(const std::string& os_name,
                                                       const platform::buildengine::llb::State& source);

/// The command that installs the build dependencies on os_name, or ErrNoBuildRecipe.
platform::errors::Result<std::string> buildDepsFor(const std::string& os_name);

/// An empty state with the archive as /xfsprogs.tar.xz (0644), read from the host now and
/// checked against the expected digest.
platform::errors::Result<platform::buildengine::llb::State> xfsprogsSource();

/// The build script for the dependency command deps.
std::string xfsprogsBuildScript(const std::string& deps);

/// Replaces the expected digest until the end of the scope (tests only).
class ScopedXfsprogsDigest {
 public:
  explicit ScopedXfsprogsDigest(std::string digest);
  ~ScopedXfsprogsDigest();
  ScopedXfsprogsDigest(const ScopedXfsprogsDigest&) = delete;
  ScopedXfsprogsDigest& operator=(const ScopedXfsprogsDigest&) = delete;

 private:
  std::string old_;
};

}  // namespace internal::docker
