#include "internal/bakery/bake.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <utility>
#include <vector>

#include "internal/bakery/customise.h"
#include "internal/bakery/metadata.h"
#include "internal/docker/tasks.h"
#include "pkg/types/feature_flags.h"
#include "platform/gourl/url.h"
#include "platform/slog/logger.h"

namespace internal::bakery {

namespace errors = platform::errors;
namespace llb = platform::buildengine::llb;
namespace slog = platform::slog;
using platform::context::Context;

namespace {

std::string SpecsTypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

// Clean-ups of one bake, run on every way out, the last registered first.
class CleanupStack {
 public:
  CleanupStack() = default;
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;
  ~CleanupStack() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

struct SnapshotPin {
  std::string pin;
  std::string update_number;
};

SnapshotPin ExtractSnapshotPin(const pkg::types::AnyBakeSpecs& spec) {
  if (const auto* lumora = dynamic_cast<const pkg::types::LumoraBakeSpecs*>(&spec)) {
    slog::Info("Snapshot pin extracted from Lumora specs", "snapshotRepoURL",
               platform::gourl::Redacted(lumora->SnapshotRepoURL),
               "snapshotUpdateNumber", lumora->SnapshotUpdateNumber);
    return {lumora->SnapshotRepoURL, lumora->SnapshotUpdateNumber};
  }
  if (const auto* ubuntu = dynamic_cast<const pkg::types::UbuntuBakeSpecs*>(&spec)) {
    slog::Info("Snapshot pin extracted from Ubuntu specs", "snapshotTimestamp", ubuntu->SnapshotTimestamp);
    return {ubuntu->SnapshotTimestamp, ""};
  }
  slog::Info("No snapshot pin found for OS", "osName", spec.OS().Name);
  return {};
}

}  // namespace

LinuxBakeStages LinuxBakeStages::Real() {
  LinuxBakeStages s;
  s.start_engine = [](const Context& ctx, const std::string& state_dir) -> errors::Result<StartedEngine> {
    auto engine = buildkit::NewEmbedded(ctx, state_dir);
    if (!engine) return errors::Fail(engine.error());
    std::shared_ptr<buildkit::Embedded> shared(std::move(*engine));
    return StartedEngine{shared->Provider(), [shared] { return shared->Close(); }};
  };
  s.kubernetes_image = docker::BakeKubernetesImage;
  s.brisco_layer = docker::BuildBriscoPackageLayer;
  s.linux_baker = [](const Context& ctx, const docker::LinuxBakerInput& input) {
    return docker::NewLinuxBakerFactory(input).CreateLinuxBaker(ctx);
  };
  return s;
}

errors::Status BuildkitBaker::Bake(const Context& ctx, const pkg::types::AnyBakeSpecs& spec, BakeOpts opts) {
  return BakeLinux(ctx, spec, opts, LinuxBakeStages::Real());
}

errors::Status BakeLinux(const Context& parent, const pkg::types::AnyBakeSpecs& spec, const BakeOpts& opts,
                         const LinuxBakeStages& stages) {
  slog::Debug("Starting BuildKit-based image baking", "os", spec.OS().Name, "version", spec.OS().Version);
  const auto* linux_spec = dynamic_cast<const pkg::types::AnyLinuxBakeSpecs*>(&spec);
  if (!linux_spec)
    return errors::Fail(
        errors::Errorf("BuildkitBaker requires AnyLinuxBakeSpecs, got {}", SpecsTypeName(typeid(spec))));

  CleanupStack cleanups;
  Context ctx = parent;
  if (opts.Rootless.Enabled()) {
    slog::Info("BAKER_FF_ROOTLESS_BUILDKIT: starting embedded in-process BuildKit (no daemon, no socket)",
               "stateDir", opts.Rootless.StateDir());
    auto engine = stages.start_engine(ctx, opts.Rootless.StateDir());
    if (!engine) return errors::Fail(errors::Errorf("start embedded buildkit: {}", engine.error()));
    ctx = buildkit::WithBuildKitClientProvider(ctx, engine->provider);
    cleanups.Push([close = engine->close] {
      if (auto st = close(); !st) slog::Warn("closing the embedded build engine failed", "error", st.error().Message());
    });
  } else if (pkg::types::IsEnabled(opts.FeatureFlags.get(), pkg::types::FFRootlessBuildkit)) {
    return errors::Fail(errors::New(
        "BAKER_FF_ROOTLESS_BUILDKIT is set but BakeOpts.Rootless was never resolved — construct it with "
        "gates.ResolveRootless"));
  }

  const SnapshotPin snapshot = ExtractSnapshotPin(spec);

  slog::Info("Extracting Kubernetes distribution components...");
  auto k8s = stages.kubernetes_image(ctx, spec.Kubernetes().Image, opts.FeatureFlags);
  if (!k8s) return errors::Fail(errors::Errorf("error baking kubernetes image: {}", k8s.error()));
  slog::Debug("Kubernetes components extracted successfully");
  llb::State k8s_layer = k8s->layer;

  const auto& addons = linux_spec->BriscoPackageLayers();
  if (!addons.empty()) {
    slog::Info("Processing SDK-provided Brisco addons", "count", static_cast<int64_t>(addons.size()));
    auto layer = stages.brisco_layer(ctx, addons, spec.OS().Image, k8s_layer);
    if (!layer) return errors::Fail(errors::Errorf("error building Brisco addon registry layer: {}", layer.error()));
    if (layer->cleanup) cleanups.Push(layer->cleanup);
    k8s_layer = k8s_layer.Copy(layer->layer, "/", "/var/lib/registry/", {.create_dest_path = true});
    slog::Info("Brisco addon registry layer merged into k8sRaw", "addons", static_cast<int64_t>(addons.size()));
  }

  docker::LinuxBakerInput input;
  input.OSName = spec.OS().Name;
  input.OSVersion = spec.OS().Version;
  input.OSImage = spec.OS().Image;
  input.KubernetesDistributionImage = spec.Kubernetes().Image;
  input.CARoot = opts.CARoot;
  input.BuildCARoot = opts.BuildCARoot;
  input.RepositorySpec = linux_spec->Repositories();
  input.Sysctls = linux_spec->Sysctls();
  input.CustomPackages = linux_spec->Packages();
  input.VersionGates = opts.VersionGates;
  input.FeatureFlags = opts.FeatureFlags;
  input.RootlessGRUB = opts.RootlessGRUB;
  input.Partitions = opts.Partitions;
  input.PartitionsDir = opts.PartitionsDir;
  input.Rootfs = opts.Rootfs;
  input.SnapshotPin = snapshot.pin;
  input.SnapshotUpdateNumber = snapshot.update_number;
  input.DiskLayout = spec.Disk().Layout;
  auto flavour = stages.linux_baker(ctx, input);
  if (!flavour) return errors::Fail(flavour.error());
  docker::LinuxBaker& baker = **flavour;

  slog::Info("Preparing the base image...");
  slog::Info("Calling baker.GetRawState()...");
  auto raw = baker.GetRawState(ctx);
  if (!raw) {
    slog::Error("GetRawState failed", "error", raw.error().Message());
    return errors::Fail(raw.error());
  }
  slog::Info("GetRawState completed successfully");

  auto os_state = CustomiseServices(linux_spec->Services(), spec.OS().Name, *raw);
  if (!os_state)
    return errors::Fail(errors::Errorf("error customising services for {}-{}: {}", spec.OS().Name,
                                       spec.OS().Version, os_state.error()));
  llb::State state = docker::CommonSysTasks(*os_state);
  state = llb::Merge({state, k8s_layer});
  state = docker::CommonK8sTasks(state);
  state = baker.ApplyCompliance(state);
  auto with_files = CustomiseFiles(linux_spec->Files(), state);
  if (!with_files)
    return errors::Fail(errors::Errorf("error customising files for {}-{}: {}", spec.OS().Name, spec.OS().Version,
                                       with_files.error()));
  state = docker::CommonSysPrepTasks(*with_files);

  if (auto st = baker.SysPrep(ctx, state, opts.ArtifactsDir); !st)
    return errors::Fail(errors::Errorf("error baking sysprep layer of {}-{} image: {}", spec.OS().Name,
                                       spec.OS().Version, st.error()));

  MetadataParams params;
  params.K8sConfig = k8s->config;
  params.OSName = spec.OS().Name;
  params.OSVersion = spec.OS().Version;
  params.DiskSize = DiskSizeBytes(spec);
  params.ArtifactsDir = opts.ArtifactsDir;
  params.MetadataName = spec.Metadata().Name;
  params.SnapshotUpdateNumber = snapshot.update_number;
  params.SnapshotPin = snapshot.pin;
  params.LumoraUsrReadOnly = opts.LumoraUsrReadOnly;
  params.UsrFilesystemErofs = opts.UsrFilesystemErofs;
  params.VersionGates = opts.VersionGates;
  params.FeatureFlags = opts.FeatureFlags;
  if (auto st = GenerateOVFManifest(params); !st)
    return errors::Fail(errors::Errorf("error generating OVF manifest: {}", st.error()));
  if (auto st = WriteVersionGatesFile(params); !st)
    return errors::Fail(errors::Errorf("error generating version gate manifest manifest: {}", st.error()));
  if (auto st = WriteBakeSpecsFile(spec, opts.ArtifactsDir); !st)
    return errors::Fail(errors::Errorf("error writing final bake specs: {}", st.error()));
  return {};
}

pkg::versiongate::KubernetesVersion ResolveKubernetesVersion(const Context& ctx,
                                                             const pkg::types::AnyBakeSpecs& spec) {
  return docker::ResolveKubernetesVersion(ctx, spec.Kubernetes().Image, spec.Metadata().Name);
}

}  // namespace internal::bakery
