#include "internal/docker/lumora_baker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/docker/lumora.h"
#include "internal/docker/sysctl.h"
#include "internal/docker/sysprep.h"
#include "internal/docker/texts.h"
#include "pkg/file/oserror.h"
#include "pkg/file/untar.h"
#include "platform/fileio/fileio.h"
#include "platform/fileio/walk.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace llb = platform::buildengine::llb;
namespace slog = platform::slog;

errors::Result<std::unique_ptr<LinuxBaker>> NewLumoraBaker(const BasicBakerInput& input,
                                                           const std::string& snapshot_repo_url,
                                                           const std::string& snapshot_update_number,
                                                           std::shared_ptr<const pkg::types::DiskLayout> layout) {
  if (auto s = validateBasicBakerInput(input); !s)
    return errors::Fail(errors::Errorf("lumora baker: invalid basic baker input: {}", s.error()));
  const auto& spec = input.RepositorySpec;
  auto repos = NewYumRepositories(spec.Repomds, spec.Debs, spec.NuGets, spec.CustomRepoLifecycle, spec.BaseRepoLifecycle);
  if (!repos) return errors::Fail(repos.error());
  // Package names and the snapshot address end up in package-manager arguments and in a
  // repository file: refuse what would not stay one argument or one line.
  if (auto s = CheckPackageSpecs(input.CustomPackages); !s)
    return errors::Fail(errors::Errorf("lumora baker: {}", s.error()));
  if (auto s = CheckSnapshotRepoURL(snapshot_repo_url); !s) return errors::Fail(s.error());

  auto baker = std::make_unique<LumoraBaker>();
  baker->RepoConfigurator = std::make_shared<YumRepositories>(std::move(*repos));
  baker->Config = ConfigFromInput(input, baker->RepoConfigurator->RepoConfigs, kLumoraBaseSysctls);
  LinuxBakerConfig& cfg = baker->Config;
  const LumoraUsrLayout usr = lumoraUsrLayout(input.VersionGates.get(), layout.get());
  cfg.Immutable = usr.Immutable;
  cfg.UsrFilesystem = usr.UsrFilesystem;

  baker->VersionGates = input.VersionGates;
  baker->SnapshotRepoURL = snapshot_repo_url;
  baker->SnapshotUpdateNumber = snapshot_update_number;
  baker->RootlessGRUB = input.RootlessGRUB;
  baker->Partitions = input.Partitions;
  baker->PartitionsDir = input.PartitionsDir;
  baker->Rootfs = input.Rootfs;
  return std::unique_ptr<LinuxBaker>(std::move(baker));
}

errors::Result<State> LumoraBaker::GetRawState(const Context&) {
  slog::Info("Building Lumora Layer");
  if (auto s = initLumoraPackages(Config.OSVersion); !s) return errors::Fail(s.error());
  return GetRawLumoraState(Config.OSImage, Config.KubernetesDistributionImage, Config.BuildCARoot, *RepoConfigurator,
                           {.CustomSysctls = Config.CustomSysctls,
                            .CustomPackages = Config.CustomPackages,
                            .UsrFilesystem = Config.UsrFilesystem,
                            .SnapshotRepoURL = SnapshotRepoURL,
                            .SnapshotUpdateNumber = SnapshotUpdateNumber});
}

State LumoraBaker::ApplyCompliance(const State& state) { return lumoraCompliance(state, Config.CustomPackages); }

LumoraBaker::SysPrepGraphs LumoraBaker::sysPrepGraphs(const State& state) const {
  SysPrepGraphs out;
  State s = state.Run("sh -c 'rm -rf /root/anaconda-ks.cfg'").Root();
  s = lumoraPackageFreeze(s);
  s = RepoConfigurator->CleanupCustomRepository(s);
  s = s.Mkfile("/tmp/export-packages.sh", 0755, std::string(texts::kExportPackagesRpmArch))
          .Run("/tmp/export-packages.sh")
          .Root()
          .Mkfile("/tmp/export-kernel-config.sh", 0755, std::string(texts::kExportKernelConfig))
          .Run("/tmp/export-kernel-config.sh")
          .Root()
          .Mkfile("/tmp/export-system-info.sh", 0755, std::string(texts::kExportSystemInfoLumora))
          .Run("/tmp/export-system-info.sh")
          .Root();
  s = lumoraMarkVariant(s, Config.Immutable);
  if (erofsUsr()) {
    s = s.Run("sh -c 'chmod +x /usr/bin/goss 2>/dev/null || true'")
            .Root()
            .Run(std::string("mkfs.erofs -zzstd,level=12 ") + kUsrErofsInImage + " /usr")
            .Root();
    out.erofs_export = llb::Scratch().Copy(s, kUsrErofsInImage, "/usr.erofs");
  }
  s = s.Rm("/etc/rpm/macros.netshared", {.allow_not_found = true})
          .Run("sh -c '/usr/bin/zopk -y clean all'")
          .Root()
          .Mkfile("/etc/pki/tls/certs/ca-bundle.crt", 0644, Config.CARoot, {.owner = llb::RootOwner()})
          .Run("passwd -l root")
          .Root();
  if (RootlessGRUB) s = renderLumoraRootlessGRUB(s, *RootlessGRUB);
  out.prepared = s;
  out.final_state = erofsUsr() ? s.Run(std::string("rm -f ") + kUsrErofsInImage).Root() : s;
  return out;
}

errors::Status exportUsrErofs(const Context& ctx, const State& export_graph) {
  // A leftover of a killed bake (a link, a FIFO) is not written through.
  unlink(kUsrErofsArchive);
  if (auto r = BuildState(ctx, kUsrErofsArchive, {"cache"}, export_graph); !r) {
    unlink(kUsrErofsArchive);
    return errors::Fail(errors::Errorf("error exporting erofs /usr image: {}", r.error()));
  }
  struct Cleanup {
    int fd = -1;
    ~Cleanup() {
      if (fd >= 0) close(fd);
      unlink(kUsrErofsArchive);
    }
  } cleanup;
  cleanup.fd = open(kUsrErofsArchive, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (cleanup.fd < 0)
    return errors::Fail(errors::Errorf("error opening erofs image archive: {}",
                                       pkg::file::NewPathError("open", kUsrErofsArchive, errno)));
  if (fstat(cleanup.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return errors::Fail(errors::Errorf("error opening erofs image archive: {}",
                                       pkg::file::NewPathError("open", kUsrErofsArchive, EINVAL)));
  if (auto s = platform::fileio::RemoveAll(kUsrErofsDir); !s)
    return errors::Fail(errors::Errorf("error clearing stale erofs image scratch dir: {}", s.error()));
  pkg::file::FdReader reader(cleanup.fd);
  if (auto s = pkg::file::UntarWithOptions(reader, kUsrErofsDir, false, 0, 0, 0); !s)
    return errors::Fail(errors::Errorf("error unpacking erofs image archive: {}", s.error()));
  return {};
}

errors::Status LumoraBaker::SysPrep(const Context& ctx, const State& state, const std::string& output_dir) {
  slog::Info("Building Lumora Sysprep layer");
  const SysPrepGraphs graphs = sysPrepGraphs(state);
  if (graphs.erofs_export) {
    if (auto s = exportUsrErofs(ctx, *graphs.erofs_export); !s) return s;
  }
  if (auto s = RunSysPrep(ctx, {.state = graphs.final_state,
                                .archive_name = "lumora-final.tar",
                                .os_name = "lumora",
                                .output_dir = output_dir,
                                .local_sources = {"cache"},
                                .materialiser = Rootfs});
      !s)
    return s;
  if (auto s = exportInGraphPartitions(ctx, Partitions.get(), PartitionsDir, graphs.prepared); !s) return s;
  if (!erofsUsr()) return {};
  auto config = platform::fileio::ReadFile((std::filesystem::path(output_dir) / "kernel_config").string(),
                                           static_cast<size_t>(kMaxConfigEntryBytes));
  if (!config) return errors::Fail(errors::Errorf("read kernel config to verify erofs support: {}", config.error()));
  if (auto s = verifyKernelSupportsErofs(*config); !s)
    return errors::Fail(errors::Errorf("kernel does not support erofs /usr partition: {}", s.error()));
  return {};
}

}  // namespace internal::docker
