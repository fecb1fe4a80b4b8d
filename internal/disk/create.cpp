/*
 * Bakes a raw disk so that its final name appears only once the assembly has succeeded. CreateDisk
 * reads the host's certificates, settles the effective layout, chooses an assembler and clears
 * leftovers of killed runs. The assembler then writes into a locked temporary directory beside the
 * target. Cleanup follows whether the assembly worked or not, and the rename into place comes
 * last.
 */
#include "internal/disk/create.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/disk/ingraph/assembler.h"
#include "internal/disk/loopdevice/assembler.h"

#include "pkg/file/file.h"
#include "pkg/file/lockdir.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "platform/slog/logger.h"

namespace internal::disk {

namespace errors = platform::errors;
namespace slog = platform::slog;

const errors::Error ErrRootlessDiskUnsupported =
    errors::New("BAKER_FF_ROOTLESS_DISK is enabled but in-graph disk assembly does not support this bake");

namespace {

// Plain ASCII ranges, independent of the locale. A hyphen or dot ends a word, so an ID of foo-bar
// is read as foo.
bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Shared by the code that makes the directories and the code that sweeps them; a new value would
// leave earlier leftovers unrecognised.
constexpr char kTemporaryPrefix[] = ".raw-disk-";

// The directory an assembly writes its disk into until the disk is known to be good. It is
// locked while it lives, so that the next run tells a killed run's leftover from a run that is
// still going.
class TemporaryDisk {
 public:
  // Runs on success too, when the disk has been moved out and just the directory is left. The
  // member dir_ is destroyed after this body, so it still exists during the removal. A failed
  // removal is ignored.
  ~TemporaryDisk() {
    if (dir_) (void)pkg::file::RemoveAll(dir_->path());
  }
  errors::Status Make(const std::string& raw_disk_path) {
    // The directory is made beside the target because rename cannot cross file systems.
    auto dir = pkg::file::LockedDir::Make(pkg::file::Dir(raw_disk_path), kTemporaryPrefix);
    if (!dir) return errors::Fail(dir.error());
    dir_.emplace(std::move(*dir));
    path_ = pkg::file::Join(dir_->path(), "raw-disk.img");
    return {};
  }
  const std::string& path() const { return path_; }
  // An existing target is replaced in one step, so a reader sees the old disk or the new one, not
  // a partial file.
  errors::Status RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return errors::Fail(pkg::file::NewLinkError("rename", path_, target, errno));
    return {};
  }

 private:
  std::optional<pkg::file::LockedDir> dir_;
  std::string path_;
};

// Removes what runs killed before they finished left beside raw_disk_path: their directories
// (or, from older runs, plain files) named ".raw-disk-" and six characters. A directory whose
// lock is held belongs to a run still going and stays.
void RemoveLeftovers(const std::string& raw_disk_path) {
  const std::string dir = pkg::file::Dir(raw_disk_path);
  pkg::file::RemoveUnlockedDirs(dir, kTemporaryPrefix, [](const std::string& path, const errors::Status& removed) {
    if (!removed)
      slog::Warn("cannot remove the leftover of an interrupted disk assembly", "path", path, "error",
                 removed.error().Message());
    else
      slog::Info("removed the leftover of an interrupted disk assembly", "path", path);
  });
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened ends the sweep silently; leftovers do not fail a bake.
  if (!d) return;
  // Names are gathered first and unlinked after closedir, so the directory does not change while
  // it is being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The prefix has 10 characters, so just names of exactly 16 qualify.
    if (name.starts_with(kTemporaryPrefix) && name.size() == std::strlen(kTemporaryPrefix) + 6) names.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string path = pkg::file::Join(dir, name);
    struct stat st {};
    // lstat does not follow symbolic links, and the regular-file test leaves directories to the
    // lock check above.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
      slog::Info("removed the leftover of an interrupted disk assembly", "path", path);
  }
}

}  // namespace

// Takes the first line that starts with ID= and has a word after an optional double quote:
// ID="rhel" gives rhel. VERSION_ID= does not match, since the test is on the start of the line. An
// ID without a leading word character is passed over, and running out of lines is an error.
errors::Result<std::string> GetOSDistribution(const CreateDiskHost& host) {
  auto text = pkg::file::ReadFile(host.os_release);
  if (!text) return errors::Fail(errors::Errorf("error detecting host os via /etc/os-release: {}", text.error()));
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline; rest then becomes empty and the loop ends.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("ID=")) continue;
    line.remove_prefix(3);
    if (line.starts_with('"')) line.remove_prefix(1);
    std::size_t n = 0;
    while (n < line.size() && WordChar(line[n])) ++n;
    if (n > 0) return std::string(line.substr(0, n));
  }
  return errors::Fail(errors::New("error parsing os-release on host"));
}

// The bundle's location depends on the distribution, so an unknown one is an error rather than a
// guess.
errors::Result<std::string> GetSystemRootCerts(const CreateDiskHost& host) {
  auto distro = GetOSDistribution(host);
  if (!distro) return errors::Fail(errors::Errorf("error detecting host os distribution: {}", distro.error()));
  std::string bundle;
  if (*distro == "rhel" || *distro == "lumora")
    bundle = "/etc/pki/tls/certs/ca-bundle.crt";
  else if (*distro == "rocky")
    bundle = "/etc/ssl/certs/ca-bundle.crt";
  else if (*distro == "ubuntu")
    bundle = "/etc/ssl/certs/ca-certificates.crt";
  else {
    slog::Warn("Unsupported Linux distribution", "distro", *distro);
    return errors::Fail(
        errors::Errorf("unsupported linux host {}: the disk stage takes the certificate bundle of "
                       "a host whose os-release ID is ubuntu, rhel, rocky or lumora",
                       *distro));
  }
  auto data = pkg::file::ReadFile(host.root + bundle);
  if (!data) return errors::Fail(errors::Errorf("error reading system certificates from {}: {}", bundle, data.error()));
  return *data;
}

std::string CombineCACerts(const std::string& bundle, const std::string& extra) {
  if (extra.empty()) return bundle;
  std::string out = bundle;
  // Without this newline the last line of the bundle and the first of the extra text would run
  // together: "A" and "B" give "A\nB", as do "A\n" and "B".
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + extra;
}

// With the flag off, the loop-device assembler is returned without asking whether it supports the
// request; CreateDisk asks later. With the flag on, a refusal is an error and there is no silent
// fallback to the loop device.
errors::Result<std::unique_ptr<assembly::AnyDiskAssemble>> SelectAssembler(const pkg::types::AnyBakeSpecs& spec,
                                                                           const bakery::BakeOpts& opts,
                                                                           const assembly::DiskAssembleSpecs& request,
                                                                           const CreateDiskHost& host) {
  if (!pkg::types::IsEnabled(opts.FeatureFlags.get(), pkg::types::FFRootlessDisk)) {
    if (host.loop_device) return host.loop_device(spec, opts);
    return std::unique_ptr<assembly::AnyDiskAssemble>(loopdevice::NewAssembler(spec, opts, host.bakery));
  }
  std::unique_ptr<assembly::AnyDiskAssemble> assembler =
      host.in_graph ? host.in_graph(spec, opts) : ingraph::NewAssembler(spec, opts, host.bakery);
  if (auto st = assembler->Supports(request); !st)
    return errors::Fail(
        errors::Errorf("{}: {} (unset {} to bake this configuration via the loop-device assembler)",
                       ErrRootlessDiskUnsupported, st.error(), pkg::types::FFRootlessDisk));
  slog::Info("using in-graph rootless disk assembly");
  return assembler;
}

errors::Status CreateDisk(const pkg::types::AnyBakeSpecs& spec, const std::string& raw_disk_path,
                          bakery::BakeOpts opts, const CreateDiskHost& host) {
  slog::Debug("Retrieving system root certificates");
  // Comes before anything touches the output directory, so an unsupported host fails without side
  // effects there.
  auto certs = GetSystemRootCerts(host);
  if (!certs) return errors::Fail(errors::Errorf("error retrieving system root certs: {}", certs.error()));
  opts.CARoot = *certs;
  // CARoot keeps the host's bundle alone; the extra certificates go just into BuildCARoot.
  opts.BuildCARoot = CombineCACerts(*certs, opts.BuildCARootExtra);
  // Borrowed from spec, and null when the specification has no layout.
  const pkg::types::DiskLayout* layout = spec.Disk().Layout.get();
  opts.LumoraUsrReadOnly = bakery::EffectiveLumoraUsrReadOnly(layout, opts.VersionGates.get());
  opts.UsrFilesystemErofs = bakery::EffectiveUsrFilesystem(layout, opts.VersionGates.get()) == "Erofs";

  auto request = assembly::DiskAssembleSpecsFromBakeSpecs(spec, raw_disk_path, "");
  // The version gates have a say in whether /usr is separate, so their answer replaces the layout
  // taken from the specification. This must precede SelectAssembler, which shows the request to
  // the assembler.
  request.PartitionLayout = bakery::EffectiveNeedsSeparateUsr(layout, opts.VersionGates.get())
                                ? assembly::PartitionLayoutImmutable
                                : assembly::PartitionLayoutStandard;
  const assembly::AnyDiskAssemble::Context ctx = host.ctx;

  auto assembler = SelectAssembler(spec, opts, request, host);
  if (!assembler) return errors::Fail(assembler.error());
  auto& a = **assembler;

  // A disk that is not known good never carries the raw disk's name: a later bake would take it
  // as finished.
  RemoveLeftovers(raw_disk_path);
  TemporaryDisk disk;
  // Holds the failure instead of returning it, so that Cleanup is reached from each branch below.
  std::optional<errors::Error> failed;
  // The steps run in order and the first failure skips the rest: directory, readiness, support,
  // assembly.
  if (auto st = disk.Make(raw_disk_path); !st)
    failed = errors::Errorf("{}: {}", a.String(), st.error());
  else if (auto ready = a.ValidateSpecs(); !ready)
    failed = errors::Errorf("{}: assembler not ready: {}", a.String(), ready.error());
  else if (auto sup = a.Supports(request); !sup)
    failed = errors::Errorf("{}: unsupported disk assembly request: {}", a.String(), sup.error());
  else {
    // From here on the request names the temporary file; the support checks saw the final path.
    request.DiskOutputPath = disk.path();
    if (auto res = a.AssembleDisk(ctx, request); !res) failed = errors::Errorf("{}: {}", a.String(), res.error());
  }
  const std::string name = a.String();
  // Also after a cancelled assembly: mounts and loop devices are released.
  if (auto st = a.Cleanup(platform::context::Context::Background()); !st) {
    slog::Error("assembler cleanup failed", "assembler", name, "error", st.error().Message());
    auto cleanup = errors::Errorf("{}: cleanup failed: {}", name, st.error());
    // An assembly error stays first in the joined error. A cleanup failure alone also fails the
    // bake, so the disk is then not renamed and goes away with its directory.
    failed = failed ? *errors::Join(std::vector<errors::Error>{*failed, cleanup}) : cleanup;
  }
  if (failed) return errors::Fail(*failed);
  // Renaming after Cleanup means the disk takes its final name once the assembler has let go of
  // it.
  if (auto st = disk.RenameTo(raw_disk_path); !st) return errors::Fail(errors::Errorf("{}: {}", name, st.error()));
  return {};
}

// Uses the default host description, which leaves the assembler hooks at their initial values.
errors::Status CreateDisk(const pkg::types::AnyBakeSpecs& spec, const std::string& raw_disk_path,
                          bakery::BakeOpts opts) {
  return CreateDisk(spec, raw_disk_path, std::move(opts), CreateDiskHost{});
}

}  // namespace internal::disk
