#pragma once
// Where a bake gets its build engine: the host's daemon at its default socket, or an engine run
// inside this process (Embedded) with its state under a directory of the user's. A bake that
// starts the embedded engine puts a ClientProvider into its context; NewBuildKitClient then
// hands every solve a client of that engine instead of the daemon's.
//
//   auto engine = NewEmbedded(ctx, DefaultStateDir());
//   ctx = WithBuildKitClientProvider(ctx, (*engine)->Provider());
//   auto c = NewBuildKitClient(ctx);   // one client per solve; the caller closes it
//   ...
//   (*engine)->Close();

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/buildengine/client/client.h"
#include "platform/buildengine/control/controller.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace internal::buildkit {

using Context = platform::context::Context;
using BuildClient = platform::buildengine::client::Client;

/// Hands out a new client per call; the caller closes each client it gets.
using ClientProvider =
    std::function<platform::errors::Result<std::unique_ptr<BuildClient>>(const Context&)>;

/// The snapshotters of the embedded engine, fastest first.
inline constexpr char kSnapshotterOverlay[] = "overlayfs";
inline constexpr char kSnapshotterFuseOverlay[] = "fuse-overlayfs";
inline constexpr char kSnapshotterNative[] = "native";

/// A running in-process engine. Made only by NewEmbedded; Close it once.
class Embedded {
 public:
  ~Embedded();
  Embedded(const Embedded&) = delete;
  Embedded& operator=(const Embedded&) = delete;

  /// A client of this engine. Fails with "dial embedded buildkit: ..." once the engine is
  /// closed or ctx is cancelled.
  platform::errors::Result<std::unique_ptr<BuildClient>> Client(const Context& ctx);
  /// Client as a provider; valid for as long as this engine lives.
  ClientProvider Provider();
  /// Waits for the calls in progress, then stops the engine. Later calls of its clients fail.
  platform::errors::Status Close();

  /// The state the engine shares with its clients.
  struct Engine;

 private:
  friend platform::errors::Result<std::unique_ptr<Embedded>> NewEmbedded(const Context&,
                                                                         const std::string&);
  explicit Embedded(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Engine> engine_;
};

/// Starts an engine with its state under state_dir (created with mode 0700): "cache.db",
/// "history.db" and the worker's files. Cancelling ctx cancels every solve of the engine, in
/// progress or later; ctx must live as long as the engine. A failure leaves nothing open. A
/// database that SQLite finds malformed is moved aside and made anew, with a warning; a state
/// that still cannot be opened fails naming state_dir and the command that clears it, and so
/// does a solve that the state keeps from succeeding (engine::control::ErrDamagedState).
platform::errors::Result<std::unique_ptr<Embedded>> NewEmbedded(const Context& ctx,
                                                                const std::string& state_dir);

/// ctx with provider stored under this package's private key.
Context WithBuildKitClientProvider(const Context& ctx, ClientProvider provider);

/// A client from the provider of ctx (its result passed on unchanged), or else a client of the
/// host's daemon at its default address, whose solves that the daemon's damaged state fails name
/// the command that clears it.
platform::errors::Result<std::unique_ptr<BuildClient>> NewBuildKitClient(const Context& ctx);

/// "buildkit" under XDG_DATA_HOME when set and not empty, else under ~/.local/share, else under
/// the temporary directory (TMPDIR, else /tmp).
std::string DefaultStateDir();

/// Whether the kernel's overlay file system works for the engine: 5.11 or later.
bool kernelSupportsOverlay(int major, int minor);

/// The snapshotter the embedded engine will use. A given probe result wins over the kernel
/// version and /dev/fuse, either way: overlayfs when the overlay probe passed (or, without a
/// probe, for a known kernel of 5.11 or later), else fuse-overlayfs when the fuse probe passed
/// (or, without one, when /dev/fuse is present), else native.
std::string PredictSnapshotter(int kernel_major, int kernel_minor, bool kernel_known,
                               std::optional<bool> overlay_probe, std::optional<bool> fuse_probe,
                               bool dev_fuse_present);

/// The snapshotter whose probe passes under state_dir, by PredictSnapshotter with the probes alone.
std::string selectSnapshotter(const std::string& state_dir);

/// The engine settings of a runc worker rooted at state_dir: the selected snapshotter, the runc
/// program found on PATH ("create runc worker opt: ..." when there is none), the registries'
/// defaults.
platform::errors::Result<platform::buildengine::control::Options> buildRuncWorker(
    const Context& ctx, const std::string& state_dir);

/// Clears the build cache: the embedded engine's state directory when rootless, else the
/// daemon's cache.
platform::errors::Status ClearCache(const Context& ctx, bool rootless,
                                    const std::string& state_dir);

/// Empties the state directory but for its lock file, which stays the same file (an engine
/// starting meanwhile waits on it), and gives it mode 0700; a missing one is made, and a link or
/// anything but a folder there is removed first. No engine may be running on it.
platform::errors::Status ClearEmbeddedCache(const std::string& state_dir);

/// Asks the daemon at the default address to remove every cache record.
platform::errors::Status pruneDaemonCache(const Context& ctx);

/// What a user can do when no engine daemon answers at the default address: an error of its own
/// that the callers reaching the daemon join after their failure.
platform::errors::Error NoDaemonRemedy();

}  // namespace internal::buildkit
