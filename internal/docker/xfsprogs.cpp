/*
 * Chooses the xfs tools for a bake and, where the OS's own are not used, builds them from an
 * archive on the host. xfsMkfsProvider either returns the given state untouched or goes to
 * sourceBuiltXfsprogs, which takes the install command from buildDepsFor, the checked archive from
 * xfsprogsSource and the script from xfsprogsBuildScript, and joins them in one run step. The
 * archive is read and checked while the graph is composed, so a bad one fails before that step
 * exists.
 */
#include "internal/docker/xfsprogs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "platform/oci/digest.h"
#include "platform/slog/logger.h"
#include "platform/gocompat/strconv.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace llb = platform::buildengine::llb;

namespace {

// The published SHA-256 of xfsprogs-6.18.0.tar.xz (1,563,944 bytes), as the kernel archive's
// signed sha256sums.asc lists it.
constexpr char kXfsprogsDigest[] = "sha256:3a6dc7b1245ce9bccd197bab00691f1b190bd3694d3ccc301d21b83afc133199";

// 256 * 2^20 = 268,435,456 bytes; a file of exactly this size still passes.
constexpr off_t kMaxArchiveBytes = off_t{256} << 20;

// Process-wide; empty means that no override is in force.
std::string& DigestOverride() {
  static std::string d;
  return d;
}

}  // namespace

// The view may point into the override string, so it must not be kept across the start or end of a
// ScopedXfsprogsDigest.
std::string_view xfsprogsExpectedDigest() {
  return DigestOverride().empty() ? std::string_view(kXfsprogsDigest) : std::string_view(DigestOverride());
}

// The old value is copied before it is replaced, so nested scopes unwind in reverse order. An
// empty digest selects the built-in one.
ScopedXfsprogsDigest::ScopedXfsprogsDigest(std::string digest) : old_(DigestOverride()) {
  DigestOverride() = std::move(digest);
}
ScopedXfsprogsDigest::~ScopedXfsprogsDigest() { DigestOverride() = old_; }

// Any other name counts as capable, unknown ones included. A name added here also needs a recipe
// in buildDepsFor, or xfsMkfsProvider fails for it.
bool osShipsProtofileCapableXfsprogs(const std::string& os_name) { return os_name != "lumora" && os_name != "ubuntu"; }

errors::Result<XfsTools> xfsMkfsProvider(const std::string& os_name, const llb::State& source) {
  if (osShipsProtofileCapableXfsprogs(os_name)) return XfsTools{"mkfs.xfs", "xfs_repair", source};
  return sourceBuiltXfsprogs(os_name, source);
}

errors::Result<std::string> buildDepsFor(const std::string& os_name) {
  if (os_name == "lumora") return std::string("zopk install -y gcc make gettext util-linux-devel inih-devel userspace-rcu-devel");
  // The sandbox option keeps apt from switching to its own unprivileged user for downloads; &&
  // stops the install when the index update fails.
  if (os_name == "ubuntu")
    return std::string(
        "apt-get -o APT::Sandbox::User=root update && apt-get -o APT::Sandbox::User=root install -y "
        "--no-install-recommends gcc make gettext uuid-dev libblkid-dev libinih-dev liburcu-dev");
  return errors::Fail(errors::Errorf("{}: no xfsprogs build recipe for {}", ErrNoBuildRecipe, os_name));
}

errors::Result<llb::State> xfsprogsSource() {
  const char* env = std::getenv(kXfsprogsTarballEnv);
  std::string path = env ? env : "";
  // An unset variable and an empty one are treated alike.
  if (path.empty())
    return errors::Fail(errors::Errorf("{} not set: fetch {} and point {} at it", kXfsprogsTarballEnv, kXfsprogsURL,
                                       kXfsprogsTarballEnv));
  // Only a regular file of archive size is read: a FIFO would stop the bake, a device never end.
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (stat(path.c_str(), &st) != 0)
    return errors::Fail(errors::Errorf("reading {} from {}: {}", kXfsprogsTarballEnv, platform::gocompat::QuoteIfUnprintable(path),
                                       pkg::file::NewPathError("stat", path, errno)));
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxArchiveBytes)
    return errors::Fail(errors::Errorf("reading {} from {}: {}", kXfsprogsTarballEnv, platform::gocompat::QuoteIfUnprintable(path),
                                       errors::New(S_ISREG(st.st_mode) ? "larger than a source archive can be"
                                                                       : "not a regular file")));
  auto data = pkg::file::ReadFile(path);
  if (!data) return errors::Fail(errors::Errorf("reading {} from {}: {}", kXfsprogsTarballEnv, platform::gocompat::QuoteIfUnprintable(path), data.error()));
  std::string got = platform::oci::DigestOf(*data).String();
  // Compared as whole strings, so the algorithm prefix and the lower-case hex must match too.
  if (got != xfsprogsExpectedDigest())
    return errors::Fail(errors::Errorf("{} at {} has digest {}, want {}", kXfsprogsTarballEnv, platform::gocompat::QuoteIfUnprintable(path), got,
                                       xfsprogsExpectedDigest()));
  platform::slog::Info("using pre-fetched xfsprogs source", "path", path, "version", kXfsprogsVersion);
  // The file sits at the root of an otherwise empty state, so mounting that state at /src gives
  // the /src/xfsprogs.tar.xz that the build script unpacks.
  return llb::Scratch().Mkfile("/xfsprogs.tar.xz", 0644, std::move(*data));
}

// {0} is the prefix and {1} the dependency command; a literal brace added to the text would have
// to be doubled for fmt. With set -e the first failing command ends the step, and the closing
// mkfs.xfs -V makes it fail as well when the built tool cannot start. --strip-components=1 drops
// the archive's top directory, so configure lies directly in /tmp/xfsbuild.
std::string xfsprogsBuildScript(const std::string& deps) {
  return fmt::format(
      "set -eux\n"
      "install -d -m 1777 /tmp /var/tmp\n"
      "{1}\n"
      "mkdir -p /tmp/xfsbuild\n"
      "tar -xJf /src/xfsprogs.tar.xz -C /tmp/xfsbuild --strip-components=1\n"
      "cd /tmp/xfsbuild\n"
      "./configure --prefix={0} --disable-scrub --disable-libicu --disable-ubsan --disable-addrsan "
      "--disable-threadsan >/dev/null\n"
      "make -j\"$(nproc)\" >/dev/null\n"
      "make install install-dev >/dev/null\n"
      "{0}/sbin/mkfs.xfs -V",
      kXfsprogsPrefix, deps);
}

errors::Result<XfsTools> sourceBuiltXfsprogs(const std::string& os_name, const llb::State& source) {
  // Looked up first, so an OS without a recipe fails before the archive is read.
  auto deps = buildDepsFor(os_name);
  if (!deps) return errors::Fail(deps.error());
  auto src = xfsprogsSource();
  if (!src) return errors::Fail(src.error());
  llb::RunOptions run;
  run.args = {"sh", "-c", xfsprogsBuildScript(*deps)};
  llb::Mount archive;
  archive.target = "/src";
  archive.source = *src;
  archive.readonly = true;
  run.mounts = {archive};
  run.display_name =
      fmt::format("build xfsprogs {} from source (bridge until {} ships >= 6.18)", kXfsprogsVersion, os_name);
  // Absolute paths, such as /opt/xfsprogs/sbin/mkfs.xfs, keep an xfsprogs already installed in
  // source from being picked up through PATH.
  return XfsTools{fmt::format("{}/sbin/mkfs.xfs", kXfsprogsPrefix), fmt::format("{}/sbin/xfs_repair", kXfsprogsPrefix),
                  source.Run(std::move(run)).Root()};
}

}  // namespace internal::docker
