#include "internal/disk/create.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "platform/slog/logger.h"

namespace internal::disk {

namespace errors = platform::errors;
namespace slog = platform::slog;

const errors::Error ErrRootlessDiskUnsupported =
    errors::New("BAKER_FF_ROOTLESS_DISK is enabled but in-graph disk assembly does not support this bake");

namespace {

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The file an assembly writes to until it is known to be good.
class TemporaryDisk {
 public:
  ~TemporaryDisk() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  errors::Status Make(const std::string& raw_disk_path) {
    std::string tmpl = pkg::file::Join(pkg::file::Dir(raw_disk_path), ".raw-disk-XXXXXX");
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return errors::Fail(pkg::file::NewPathError("mkstemp", tmpl, errno));
    ::close(fd);
    path_ = std::move(tmpl);
    return {};
  }
  const std::string& path() const { return path_; }
  errors::Status RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return errors::Fail(pkg::file::NewLinkError("rename", path_, target, errno));
    path_.clear();
    return {};
  }

 private:
  std::string path_;
};

}  // namespace

errors::Result<std::string> GetOSDistribution(const CreateDiskHost& host) {
  auto text = pkg::file::ReadFile(host.os_release);
  if (!text) return errors::Fail(errors::Errorf("error detecting host os via /etc/os-release: {}", text.error()));
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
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
    return errors::Fail(errors::Errorf("unsupported linux host {}", *distro));
  }
  auto data = pkg::file::ReadFile(host.root + bundle);
  if (!data) return errors::Fail(errors::Errorf("error reading system certificates from {}: {}", bundle, data.error()));
  return *data;
}

std::string CombineCACerts(const std::string& bundle, const std::string& extra) {
  if (extra.empty()) return bundle;
  std::string out = bundle;
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + extra;
}

errors::Result<std::unique_ptr<assembly::AnyDiskAssemble>> SelectAssembler(const pkg::types::AnyBakeSpecs& spec,
                                                                           const bakery::BakeOpts& opts,
                                                                           const assembly::DiskAssembleSpecs& request,
                                                                           const CreateDiskHost& host) {
  if (!pkg::types::IsEnabled(opts.FeatureFlags.get(), pkg::types::FFRootlessDisk)) {
    if (!host.loop_device) return errors::Fail(errors::New("no loop-device disk assembler in this build"));
    return host.loop_device(spec, opts);
  }
  if (!host.in_graph) return errors::Fail(errors::New("no in-graph disk assembler in this build"));
  auto assembler = host.in_graph(spec, opts);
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
  auto certs = GetSystemRootCerts(host);
  if (!certs) return errors::Fail(errors::Errorf("error retrieving system root certs: {}", certs.error()));
  opts.CARoot = *certs;
  opts.BuildCARoot = CombineCACerts(*certs, opts.BuildCARootExtra);
  const pkg::types::DiskLayout* layout = spec.Disk().Layout.get();
  opts.LumoraUsrReadOnly = bakery::EffectiveLumoraUsrReadOnly(layout, opts.VersionGates.get());
  opts.UsrFilesystemErofs = bakery::EffectiveUsrFilesystem(layout, opts.VersionGates.get()) == "Erofs";

  auto request = assembly::DiskAssembleSpecsFromBakeSpecs(spec, raw_disk_path, "");
  request.PartitionLayout = bakery::EffectiveNeedsSeparateUsr(layout, opts.VersionGates.get())
                                ? assembly::PartitionLayoutImmutable
                                : assembly::PartitionLayoutStandard;
  const assembly::AnyDiskAssemble::Context ctx = platform::context::Context::Background();

  auto assembler = SelectAssembler(spec, opts, request, host);
  if (!assembler) return errors::Fail(assembler.error());
  auto& a = **assembler;

  // A disk that is not known good never carries the raw disk's name: a later bake would take it
  // as finished.
  TemporaryDisk disk;
  std::optional<errors::Error> failed;
  if (auto st = disk.Make(raw_disk_path); !st)
    failed = errors::Errorf("{}: {}", a.String(), st.error());
  else if (auto ready = a.ValidateSpecs(); !ready)
    failed = errors::Errorf("{}: assembler not ready: {}", a.String(), ready.error());
  else if (auto sup = a.Supports(request); !sup)
    failed = errors::Errorf("{}: unsupported disk assembly request: {}", a.String(), sup.error());
  else {
    request.DiskOutputPath = disk.path();
    if (auto res = a.AssembleDisk(ctx, request); !res) failed = errors::Errorf("{}: {}", a.String(), res.error());
  }
  const std::string name = a.String();
  if (auto st = a.Cleanup(ctx); !st) {
    slog::Error("assembler cleanup failed", "assembler", name, "error", st.error().Message());
    auto cleanup = errors::Errorf("{}: cleanup failed: {}", name, st.error());
    failed = failed ? *errors::Join(std::vector<errors::Error>{*failed, cleanup}) : cleanup;
  }
  if (failed) return errors::Fail(*failed);
  if (auto st = disk.RenameTo(raw_disk_path); !st) return errors::Fail(errors::Errorf("{}: {}", name, st.error()));
  return {};
}

}  // namespace internal::disk
