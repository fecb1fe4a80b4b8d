#include "pkg/sdk/bake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "internal/bakery/bake.h"
#include "internal/bakery/metadata.h"
#include "internal/bakery/prebake/prebake.h"
#include "internal/bakery/validate.h"
#include "internal/buildkit/buildkit.h"
#include "internal/buildkit/rootless.h"
#include "internal/ova/ova.h"
#include "pkg/cache/cache.h"
#include "pkg/file/file.h"
#include "pkg/file/lockdir.h"
#include "pkg/file/path.h"
#include "pkg/sdk/bake_internal.h"
#include "platform/fileio/fileio.h"
#include "platform/fileio/oserror.h"
#include "platform/filelock/filelock.h"
#include "platform/slog/handler.h"
#include "platform/slog/logger.h"

namespace pkg::sdk {

namespace errors = platform::errors;
namespace slog = platform::slog;
using internal::bakery::BakeOpts;

namespace {

const errors::Error& ErrNilSpecs() {
  static const errors::Error err = errors::New("specs cannot be nil");
  return err;
}

// The default logger of the process until the end of the scope.
class DefaultLoggerSwap {
 public:
  explicit DefaultLoggerSwap(slog::Logger replacement) : saved_(slog::Default()) {
    slog::SetDefault(std::move(replacement));
  }
  ~DefaultLoggerSwap() { slog::SetDefault(saved_); }
  DefaultLoggerSwap(const DefaultLoggerSwap&) = delete;
  DefaultLoggerSwap& operator=(const DefaultLoggerSwap&) = delete;

 private:
  slog::Logger saved_;
};

errors::Result<std::string> WorkingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return errors::Fail(platform::fileio::NewPathError("getwd", ".", ec.value()));
  return cwd.string();
}

constexpr char kWorkdirPrefix[] = "baker-bake-";

std::string TempRoot() { return platform::fileio::TempDirectory(); }

void RemoveTree(const std::string& dir) {
  if (auto st = pkg::file::RemoveAll(dir); !st)
    slog::Warn("could not remove the bake working directory", "dir", dir, "error", st.error().Message());
}

// Beside the artefacts folder "<name>": ".<name>.bake-XXXXXX/<name>".
constexpr char kStagingInfix[] = ".bake-";

// Logs each leftover of an interrupted bake, a "<what>", as it is removed or could not be.
pkg::file::LeftoverReport ReportLeftover(std::string what) {
  return [what = std::move(what)](const std::string& path, const errors::Status& removed) {
    if (removed)
      slog::Info("removed the " + what + " of an interrupted bake", "dir", path);
    else
      slog::Warn("could not remove the " + what + " of an interrupted bake", "dir", path, "error",
                 removed.error().Message());
  };
}

// Those of names that are no regular file in dir.
std::vector<std::string> MissingFiles(const std::string& dir,
                                      const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const auto& name : names) {
    struct stat st {};
    if (::lstat(pkg::file::Join(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      missing.push_back(name);
  }
  return missing;
}

std::unique_ptr<BakeResult> PlannedResult(const pkg::types::AnyBakeSpecs& specs, const std::string& artifacts_dir) {
  auto r = std::make_unique<BakeResult>();
  r->ArtifactsDir = artifacts_dir;
  r->OVAPath = pkg::file::Join(artifacts_dir, specs.Metadata().Name + ".ova");
  r->MetadataPath = pkg::file::Join(artifacts_dir, internal::bakery::kManifestFile);
  r->SpecsPath = pkg::file::Join(artifacts_dir, internal::bakery::kBakeSpecsFile);
  return r;
}

}  // namespace

BakeOption WithLogWriter(std::ostream& out) {
  return [out = &out](bakeOpt& o) { o.logWriter = out; };
}
BakeOption WithArtifactsDir(std::string dir) {
  return [dir = std::move(dir)](bakeOpt& o) { o.artifactsDir = dir; };
}
BakeOption WithDryRun(bool dry_run) {
  return [dry_run](bakeOpt& o) { o.dryRun = dry_run; };
}
BakeOption WithBuildCARootExtra(std::string pem) {
  return [pem = std::move(pem)](bakeOpt& o) { o.buildCARootExtra = pem; };
}

errors::Status Validate(const pkg::types::AnyBakeSpecs* specs) {
  if (!specs) return errors::Fail(ErrNilSpecs());
  return internal::bakery::Validate(specs);
}

BakeOption withContext(platform::context::Context ctx) {
  return [ctx = std::move(ctx)](bakeOpt& o) { o.ctx = ctx; };
}

errors::Status RunOVAStage(const platform::context::Context& ctx, const pkg::types::AnyBakeSpecs& specs,
                           const BakeOpts& opts) {
  return internal::ova::Bake(ctx, specs, opts);
}

errors::Result<IsolatedWorkdir> setupIsolatedWorkdir() {
  const std::string tmp = TempRoot();
  pkg::file::RemoveUnlockedDirs(tmp, kWorkdirPrefix, ReportLeftover("working directory"));
  auto locked = pkg::file::LockedDir::Make(tmp, kWorkdirPrefix);
  if (!locked) return errors::Fail(errors::Errorf("failed to create bake working directory: {}", locked.error()));
  auto lock = std::make_shared<pkg::file::LockedDir>(std::move(*locked));
  const std::string dir = lock->path();
  auto previous = WorkingDirectory();
  if (!previous) {
    RemoveTree(dir);
    return errors::Fail(errors::Errorf("failed to get current working directory: {}", previous.error()));
  }
  if (::chdir(dir.c_str()) != 0) {
    int err = errno;
    RemoveTree(dir);
    return errors::Fail(errors::Errorf("failed to chdir to bake working directory: {}",
                                       platform::fileio::NewPathError("chdir", dir, err)));
  }
  auto back = [previous = *previous] {
    if (::chdir(previous.c_str()) != 0)
      slog::Warn("could not change back to the working directory", "dir", previous, "error",
                 platform::fileio::ErrnoText(errno));
  };
  if (::mkdir("cache", 0755) != 0) {
    int err = errno;
    back();
    RemoveTree(dir);
    return errors::Fail(errors::Errorf("failed to create cache directory: {}",
                                       platform::fileio::NewPathError("mkdir", "cache", err)));
  }
  // The lock goes after the directory: until then a starting bake takes it for a live one.
  return IsolatedWorkdir{dir, [dir, back, lock] {
                           back();
                           RemoveTree(dir);
                         }};
}

errors::Result<std::unique_ptr<BakeResult>> Bake(const pkg::types::AnyBakeSpecs* specs,
                                                 const std::vector<BakeOption>& options) {
  if (!specs) return errors::Fail(ErrNilSpecs());
  const auto start = std::chrono::steady_clock::now();
  bakeOpt o;
  for (const auto& opt : options)
    if (opt) opt(o);
  const BakeStages& stages = o.stages;

  std::shared_ptr<pkg::types::FeatureFlags> flags = o.featureFlags ? o.featureFlags : pkg::types::NewFeatureFlags();
  pkg::types::LogAll(flags.get());

  std::optional<DefaultLoggerSwap> debug_logger;
  if (o.debugLogging)
    debug_logger.emplace(slog::Logger(
        slog::NewTextHandler({.level = slog::LevelDebug, .writer = slog::NewStreamWriter(*o.logWriter)})));

  if (auto st = Validate(specs); !st) return errors::Fail(st.error());
  if (o.dryRun) return PlannedResult(*specs, o.artifactsDir);

  // Stopped before the work starts (as the configuration was read), the bake does nothing: above
  // all it does not re-execute itself, whose new program would know nothing of the signal.
  if (auto stopped = o.ctx.Err(); !stopped) return errors::Fail(stopped.error());
  // The working directory's cache and scratch files are this bake's alone (an isolated bake has
  // a directory of its own): held already when the command line locked it before its set-up, and
  // handed on through the rootless re-execution below.
  if (!o.isolatedWorkdir)
    if (auto st = pkg::cache::LockWorkFolder(); !st) return errors::Fail(st.error());
  const auto decision = internal::gates::ResolveRootless(flags.get());
  slog::Debug("resolved gate", "gate", decision.String());
  if (decision.Enabled()) {
    auto pre = stages.preflight ? stages.preflight(decision) : decision.Preflight();
    if (!pre) return errors::Fail(errors::Errorf("rootless preflight: {}", pre.error()));
    auto re = stages.ensure_rootless ? stages.ensure_rootless() : internal::buildkit::EnsureRootless();
    if (!re) return errors::Fail(errors::Errorf("rootless re-exec: {}", re.error()));
  }

  // "out/node/" is out/node: checked, locked and staged beside as that folder, so that a link
  // spelt with a slash after it is refused as a link, not followed.
  std::string artifacts_dir = pkg::file::Clean(o.artifactsDir);
  std::string workdir;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() {
      if (fn) fn();
    }
  } workdir_cleanup;
  if (o.isolatedWorkdir) {
    if (!artifacts_dir.starts_with("/")) {
      auto cwd = WorkingDirectory();
      if (!cwd) return errors::Fail(errors::Errorf("failed to resolve artifacts directory: {}", cwd.error()));
      artifacts_dir = pkg::file::Join(*cwd, artifacts_dir);
    }
    auto isolated = setupIsolatedWorkdir();
    if (!isolated) return errors::Fail(isolated.error());
    workdir = isolated->dir;
    workdir_cleanup.fn = isolated->cleanup;
  }

  // What killed bakes left beside the artefacts folder goes first, also when the checks refuse
  // this bake (its folder, say, already holds the artefacts a killed bake had put in place).
  pkg::file::StagedFolder::RemoveLeftovers(artifacts_dir, kStagingInfix,
                                           ReportLeftover("staging folder"));
  // The artefacts folder stays locked until the bake has put its files there.
  std::optional<platform::filelock::FileLock> artifacts_lock;
  if (stages.checks) {
    if (auto checked = stages.checks(artifacts_dir, decision, flags.get()); !checked)
      return errors::Fail(errors::Errorf("pre-bake checks failed: {}", checked.error()));
  } else {
    auto locked = internal::bakery::prebake::Checks(artifacts_dir, decision, flags.get());
    if (!locked) return errors::Fail(errors::Errorf("pre-bake checks failed: {}", locked.error()));
    artifacts_lock = std::move(*locked);
  }

  const auto version = stages.resolve_version ? stages.resolve_version(o.ctx, *specs)
                                              : internal::bakery::ResolveKubernetesVersion(o.ctx, *specs);
  // The look-up never fails: one a signal cut short gave a fallback, and the bake stops here
  // instead of going on into the disk stage.
  if (auto stopped = o.ctx.Err(); !stopped) return errors::Fail(stopped.error());
  auto gates = pkg::versiongate::NewVersionGates(version, {pkg::versiongate::WithOSName(specs->OS().Name)});
  pkg::versiongate::LogAll(gates.get());
  internal::bakery::LogGatedUsr(specs->Disk().Layout.get(), gates.get());

  // The stages write into a folder of the artefacts folder's name beside it, which becomes the
  // artefacts folder once the bake succeeded; a failed or interrupted bake's goes with it.
  auto staged =
      pkg::file::StagedFolder::Make(artifacts_dir, kStagingInfix, ReportLeftover("staging folder"));
  if (!staged)
    return errors::Fail(
        errors::Errorf("failed to stage the artefacts of {}: {}", artifacts_dir, staged.error()));
  BakeOpts bake;
  bake.ArtifactsDir = staged->path();
  bake.BuildCARootExtra = o.buildCARootExtra;
  bake.FeatureFlags = flags;
  bake.KubernetesVersion = version;
  bake.VersionGates = gates;
  bake.Rootless = decision;
  if (auto st = stages.ova ? stages.ova(*specs, bake) : RunOVAStage(o.ctx, *specs, bake); !st)
    return errors::Fail(st.error());
  // Stopped once everything was made: nothing appears, as for a bake stopped earlier.
  if (auto stopped = o.ctx.Err(); !stopped) return errors::Fail(stopped.error());
  if (auto st = staged->Publish(); !st)
    return errors::Fail(
        errors::Errorf("failed to put the artefacts into {}: {}", artifacts_dir, st.error()));

  auto result = PlannedResult(*specs, artifacts_dir);
  result->Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  result->WorkDir = workdir;
  result->MissingMetadata = MissingFiles(
      artifacts_dir, internal::bakery::ExpectedMetadataFiles(specs->OS().Name, flags.get()));
  return result;
}

errors::Status ClearBuildKitCache(const platform::context::Context& ctx) {
  auto flags = pkg::types::NewFeatureFlags();
  const auto decision = internal::gates::ResolveRootless(flags.get());
  if (auto st = internal::buildkit::ClearCache(ctx, decision.Enabled(), decision.StateDir()); !st)
    return errors::Fail(errors::Errorf("sdk/clear_buildkit_cache: {}", st.error()));
  return {};
}

}  // namespace pkg::sdk
