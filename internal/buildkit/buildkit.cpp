#include "internal/buildkit/buildkit.h"

#include <sys/stat.h>

#include <any>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "pkg/cmd/cmd.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "platform/buildengine/client/remote.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/snapshot/overlay.h"
#include "platform/buildengine/snapshot/stale.h"
#include "platform/buildengine/wire/conn.h"
#include "platform/fileio/fileio.h"
#include "platform/slog/logger.h"

namespace internal::buildkit {

namespace errors = platform::errors;
namespace engine = platform::buildengine;
namespace slog = platform::slog;
using errors::Result;
using errors::Status;

namespace {

/// The key of the client provider in a context; no other file can name it.
struct bkClientProviderKey {};

const errors::Error& ErrEngineClosed() {
  static const errors::Error err = errors::New("build engine closed");
  return err;
}

/// What a user can do about an engine state, in (a folder) or of (a daemon) where, that cannot
/// be used.
std::string StateRemedy(const std::string& where) {
  return fmt::format(
      "the build engine's state {} cannot be used: clear it with qkrctl --no-cache bake (bake "
      "--no-cache of the plug-in empties only ./cache)",
      where);
}

/// err, followed by StateRemedy when the engine's damaged state gave it.
errors::Error WithStateRemedy(const errors::Error& err, const std::string& where) {
  if (!errors::Is(err, engine::control::ErrDamagedState)) return err;
  return errors::Errorf("{}; {}", err, StateRemedy(where));
}

}  // namespace

struct Embedded::Engine {
  std::unique_ptr<engine::control::Controller> controller;
  /// Where the engine keeps its state: "in <folder>".
  std::string where;
  /// The context's cancellation: the engine's stop signal.
  engine::session::CancelToken stop;
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
  bool closed = false;

  /// Admits one call; false once the engine is closed.
  bool Enter() {
    std::lock_guard lock(mu);
    if (closed) return false;
    ++active;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu);
    if (--active == 0) idle.notify_all();
  }
};

namespace {

/// A client of the embedded engine: each call is admitted by the engine, and a solve ends early
/// when either its own cancellation or the engine's stop signal fires.
class HostedClient final : public BuildClient {
 public:
  HostedClient(std::shared_ptr<Embedded::Engine> e, std::unique_ptr<BuildClient> inner)
      : e_(std::move(e)), inner_(std::move(inner)) {}

  Result<engine::control::SolveResponse> Solve(
      const engine::definition::Definition& def, const engine::client::SolveOpt& opt,
      engine::client::StatusChannel* ch, const engine::session::CancelToken& cancel) override {
    if (!e_->Enter()) {
      if (ch) ch->Close();
      return errors::Fail(ErrEngineClosed());
    }
    engine::session::CancelToken either;
    Result<engine::control::SolveResponse> r;
    {
      engine::session::CancelCallback by_caller(cancel, [either] { either.Cancel(); });
      engine::session::CancelCallback by_engine(e_->stop, [either] { either.Cancel(); });
      r = inner_->Solve(def, opt, ch, either);
    }
    e_->Leave();
    if (!r) return errors::Fail(WithStateRemedy(r.error(), e_->where));
    return r;
  }

  Result<engine::llb::ImageConfig> ResolveImageConfig(const std::string& ref,
                                                      engine::llb::ResolveMode mode) override {
    if (!e_->Enter()) return errors::Fail(ErrEngineClosed());
    auto r = inner_->ResolveImageConfig(ref, mode);
    e_->Leave();
    return r;
  }

  Status Prune() override {
    if (!e_->Enter()) return errors::Fail(ErrEngineClosed());
    auto r = inner_->Prune();
    e_->Leave();
    return r;
  }

  Status Close() override { return {}; }

 private:
  std::shared_ptr<Embedded::Engine> e_;
  std::unique_ptr<BuildClient> inner_;
};

}  // namespace

Embedded::~Embedded() { (void)Close(); }

Result<std::unique_ptr<BuildClient>> Embedded::Client(const Context& ctx) {
  if (auto st = ctx.Err(); !st)
    return errors::Fail(errors::Errorf("dial embedded buildkit: {}", st.error()));
  std::lock_guard lock(engine_->mu);
  if (engine_->closed)
    return errors::Fail(errors::Errorf("dial embedded buildkit: {}", ErrEngineClosed()));
  return std::unique_ptr<BuildClient>(std::make_unique<HostedClient>(
      engine_, engine::client::NewEmbeddedClient(*engine_->controller)));
}

ClientProvider Embedded::Provider() {
  return [this](const Context& ctx) { return Client(ctx); };
}

Status Embedded::Close() {
  std::unique_ptr<engine::control::Controller> controller;
  {
    std::unique_lock lock(engine_->mu);
    if (engine_->closed) return {};
    engine_->closed = true;
    engine_->idle.wait(lock, [&] { return engine_->active == 0; });
    controller = std::move(engine_->controller);
  }
  // The controller closes its history and cache databases, its worker and its snapshotter.
  controller.reset();
  return {};
}

Result<std::unique_ptr<Embedded>> NewEmbedded(const Context& ctx, const std::string& state_dir) {
  if (state_dir.empty()) return errors::Fail(errors::New("embedded buildkit: Root is required"));
  if (auto st = pkg::file::MkdirAll(state_dir, 0700); !st)
    return errors::Fail(errors::Errorf("create state dir: {}", st.error()));
  auto opts = buildRuncWorker(ctx, state_dir);
  if (!opts) return errors::Fail(opts.error());
  // The controller opens the worker, the cache store ("cache.db") and the history database
  // ("history.db") in that order and closes what it opened when a later step fails.
  // A database SQLite finds malformed is replaced by the controller; what still fails needs
  // the user: the plug-in's own --no-cache empties only ./cache, the baker's clears the state.
  auto controller = engine::control::Controller::Open(*opts);
  if (!controller)
    return errors::Fail(errors::Errorf("create controller: {}; {}", controller.error(),
                                       StateRemedy("in " + state_dir)));
  auto e = std::make_shared<Embedded::Engine>();
  e->controller = std::move(*controller);
  e->where = "in " + state_dir;
  e->stop = ctx.Token();
  return std::unique_ptr<Embedded>(new Embedded(std::move(e)));
}

Context WithBuildKitClientProvider(const Context& ctx, ClientProvider provider) {
  return ctx.WithValue<bkClientProviderKey>(std::move(provider));
}

namespace {

/// A client of the engine daemon at the default address whose solves that its damaged state
/// fails say how to clear it.
class DaemonClient final : public BuildClient {
 public:
  explicit DaemonClient(std::unique_ptr<BuildClient> inner) : inner_(std::move(inner)) {}

  Result<engine::control::SolveResponse> Solve(
      const engine::definition::Definition& def, const engine::client::SolveOpt& opt,
      engine::client::StatusChannel* ch, const engine::session::CancelToken& cancel) override {
    auto r = inner_->Solve(def, opt, ch, cancel);
    if (!r)
      return errors::Fail(WithStateRemedy(
          r.error(), fmt::format("of the daemon on {}", engine::client::kDefaultAddress)));
    return r;
  }
  Result<engine::llb::ImageConfig> ResolveImageConfig(const std::string& ref,
                                                      engine::llb::ResolveMode mode) override {
    return inner_->ResolveImageConfig(ref, mode);
  }
  Status Prune() override { return inner_->Prune(); }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<BuildClient> inner_;
};

}  // namespace

Result<std::unique_ptr<BuildClient>> NewBuildKitClient(const Context& ctx) {
  if (const std::any* v = ctx.Value<bkClientProviderKey>()) {
    if (const auto* provider = std::any_cast<ClientProvider>(v); provider && *provider)
      return (*provider)(ctx);
  }
  auto c = engine::client::NewRemoteClient("");
  if (!c) return errors::Fail(errors::Errorf("error getting buildkit client: {}", c.error()));
  return std::unique_ptr<BuildClient>(std::make_unique<DaemonClient>(std::move(*c)));
}

std::string DefaultStateDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return pkg::file::Join(xdg, "buildkit");
  if (const char* home = std::getenv("HOME"); home && *home)
    return pkg::file::Join(pkg::file::Join(home, ".local/share"), "buildkit");
  return pkg::file::Join(platform::fileio::TempDirectory(), "buildkit");
}

bool kernelSupportsOverlay(int major, int minor) {
  return major > 5 || (major == 5 && minor >= 11);
}

std::string PredictSnapshotter(int kernel_major, int kernel_minor, bool kernel_known,
                               std::optional<bool> overlay_probe, std::optional<bool> fuse_probe,
                               bool dev_fuse_present) {
  bool overlay = overlay_probe ? *overlay_probe
                               : kernel_known && kernelSupportsOverlay(kernel_major, kernel_minor);
  if (overlay) return kSnapshotterOverlay;
  bool fuse = fuse_probe ? *fuse_probe : dev_fuse_present;
  if (fuse) return kSnapshotterFuseOverlay;
  return kSnapshotterNative;
}

std::string selectSnapshotter(const std::string& state_dir) {
  namespace snapshot = engine::snapshot;
  bool overlay = snapshot::ProbeOverlay(state_dir, snapshot::OverlayDriver::Kernel).has_value();
  // The fuse probe mounts too; it only matters when the kernel's overlay failed.
  bool fuse =
      !overlay && snapshot::ProbeOverlay(state_dir, snapshot::OverlayDriver::Fuse).has_value();
  std::string name = PredictSnapshotter(0, 0, false, overlay, fuse, false);
  slog::Info("rootless buildkit: snapshotter auto-selected", "snapshotter", name, "root",
             state_dir);
  return name;
}

Result<engine::control::Options> buildRuncWorker(const Context&, const std::string& state_dir) {
  engine::control::Options opts;
  opts.state_dir = state_dir;
  opts.snapshotter = selectSnapshotter(state_dir);
  // RUN steps share the host's network and run under runc with the process's own privileges;
  // runc notices a user namespace itself (no cgroups, devices bound instead of made), so the
  // worker needs no rootless switch of its own.
  auto runc = pkg::cmd::LookPath("runc");
  if (!runc) return errors::Fail(errors::Errorf("create runc worker opt: {}", runc.error()));
  opts.runc = *runc;
  opts.parallelism = 0;
  opts.registry = {};
  return opts;
}

Status ClearCache(const Context& ctx, bool rootless, const std::string& state_dir) {
  if (!rootless) {
    slog::Info("clearing BuildKit cache");
    return pruneDaemonCache(ctx);
  }
  slog::Info("clearing embedded BuildKit cache", "stateDir", state_dir);
  if (auto st = ClearEmbeddedCache(state_dir); !st)
    return errors::Fail(errors::Errorf("clear rootless BuildKit cache: {}", st.error()));
  return {};
}

Status ClearEmbeddedCache(const std::string& state_dir) {
  if (state_dir.empty()) return errors::Fail(errors::New("embedded buildkit: root is required"));
  // A lock that is no regular file (a link or a FIFO planted there) is held by no engine, whose
  // opener refuses it as it refuses the whole state: it goes, never followed, and the clearing
  // makes a lock file of its own below.
  const std::string lock = pkg::file::Join(state_dir, engine::snapshot::kLockFile);
  if (struct stat at{}; ::lstat(lock.c_str(), &at) == 0 && !S_ISREG(at.st_mode) &&
                        !S_ISDIR(at.st_mode) && ::unlink(lock.c_str()) != 0)
    return errors::Fail(errors::Errorf("remove state dir {}: {}", state_dir,
                                       pkg::file::NewPathError("unlink", lock, errno)));
  // Held while removing: an engine that starts meanwhile waits instead of losing its files. The
  // lock file stays where it is: removed, it would be made afresh by an engine starting then,
  // which would take it at once and start on the state while it is being removed.
  auto cleared = engine::control::WhileIdle(state_dir, [&]() -> Status {
    struct stat st {};
    if (::lstat(state_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (auto removed = pkg::file::RemoveAll(state_dir); !removed)
        return errors::Fail(errors::Errorf("remove state dir {}: {}", state_dir, removed.error()));
    } else {
      auto names = engine::fsutil::ReadDirNames(state_dir);
      if (!names)
        return errors::Fail(errors::Errorf("remove state dir {}: {}", state_dir, names.error()));
      for (const auto& name : *names) {
        if (name == engine::snapshot::kLockFile) continue;
        if (auto removed = pkg::file::RemoveAll(pkg::file::Join(state_dir, name)); !removed)
          return errors::Fail(
              errors::Errorf("remove state dir {}: {}", state_dir, removed.error()));
      }
    }
    if (auto made = pkg::file::MkdirAll(state_dir, 0700); !made)
      return errors::Fail(errors::Errorf("recreate state dir {}: {}", state_dir, made.error()));
    if (::chmod(state_dir.c_str(), 0700) != 0)
      return errors::Fail(errors::Errorf("recreate state dir {}: {}", state_dir,
                                         pkg::file::NewPathError("chmod", state_dir, errno)));
    return {};
  });
  if (!cleared) return errors::Fail(cleared.error());
  if (!*cleared)
    return errors::Fail(
        errors::Errorf("embedded buildkit: state dir {} is in use by a running engine", state_dir));
  return {};
}

Status pruneDaemonCache(const Context&) {
  // The client connects at its first call: without a daemon, say what to do instead.
  if (auto probe = engine::wire::Dial(engine::client::kDefaultAddress); !probe)
    return errors::Fail(*errors::Join(std::vector<errors::Error>{
        errors::Errorf("error pruning buildkit cache: {}", probe.error()), NoDaemonRemedy()}));
  auto c = engine::client::NewRemoteClient("");
  if (!c) return errors::Fail(errors::Errorf("error getting buildkit client: {}", c.error()));
  struct Closer {
    BuildClient& c;
    ~Closer() { (void)c.Close(); }
  } closer{**c};
  if (auto st = (*c)->Prune(); !st)
    return errors::Fail(errors::Errorf("error pruning buildkit cache: {}", st.error()));
  slog::Info("BuildKit cache cleared successfully");
  return {};
}

errors::Error NoDaemonRemedy() {
  return errors::Errorf(
      "no build engine daemon answers on {}: start one there (buildengined), or set "
      "BAKER_FF_ROOTLESS_BUILDKIT=true to run the engine inside the process (with "
      "BAKER_FF_ROOTLESS_DISK=true the disk is made inside the build graph too)",
      engine::client::kDefaultAddress);
}

}  // namespace internal::buildkit
