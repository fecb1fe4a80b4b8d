#pragma once
// The engine: one controller owns the snapshotter, the worker, the cache and the solver under a
// state directory, and serves solves and prunes. Clients call it in process (or, unchanged,
// through a transport).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/buildengine/control/history.h"
#include "platform/buildengine/definition/definition.h"
#include "platform/buildengine/exporter/exporter.h"
#include "platform/buildengine/llb/state.h"
#include "platform/buildengine/session/session.h"
#include "platform/buildengine/snapshot/snapshotter.h"
#include "platform/buildengine/solver/cache.h"
#include "platform/errors/errors.h"
#include "platform/oci/registry.h"

namespace platform::buildengine::control {

struct Options {
  /// Holds every file of the engine; created with mode 0700.
  std::string state_dir;
  /// The snapshotter by name: "native", "overlayfs", "fuse-overlayfs", or "auto" for the first
  /// of overlayfs, fuse-overlayfs and native that works under the state directory.
  std::string snapshotter = "native";
  /// The OCI runtime program of RUN steps.
  std::string runc = "runc";
  /// The most vertices running at once (0: the number of processors).
  int parallelism = 0;
  /// How image sources reach registries (credentials, extra CA certificates, insecure hosts).
  oci::ClientOptions registry{};
  /// Garbage collection, on open and after solves: records older than this go (zero: none
  /// for their age)...
  std::chrono::seconds gc_max_age = std::chrono::hours(24 * 30);
  /// ...and the oldest records go while the snapshots keep more bytes than this (zero: a tenth of
  /// the file system that holds the state directory, at least 2 GiB).
  uint64_t gc_max_bytes = 0;
  /// The least time between two collections after solves.
  std::chrono::seconds gc_interval = std::chrono::minutes(1);
  /// The clock records' ages are judged by (empty: the system's).
  std::function<std::chrono::system_clock::time_point()> gc_clock;
};

/// What a garbage collection removed.
struct GcReport {
  size_t records = 0;
  size_t snapshots = 0;
  uint64_t bytes_before = 0;
  uint64_t bytes_after = 0;
};

/// What an image's configuration gives the RUN steps on it.
using llb::ImageConfig;

struct SolveResponse {
  /// The exporters' entries, and "containerimage.buildinfo": Base64 of {"ops": [...]}, the
  /// operations of the solved graph in their JSON form.
  std::map<std::string, std::string> exporter_response;
};

/// The first of "overlayfs", "fuse-overlayfs" and "native" whose probe passes under state_dir.
std::string AutoSnapshotter(const std::string& state_dir);
/// The snapshotter of a name (as Options::snapshotter) with its files under state_dir.
errors::Result<std::unique_ptr<snapshot::Snapshotter>> OpenSnapshotter(
    const std::string& name, const std::string& state_dir);

/// Whether an engine runs on state_dir (in this process or another).
bool InUse(const std::string& state_dir);

/// Runs fn while no engine runs on state_dir and none can start on it: an engine that opens
/// meanwhile waits until fn returns, then uses the directory as fn left it. False, without
/// running fn, when an engine runs on it.
errors::Result<bool> WhileIdle(const std::string& state_dir,
                               const std::function<errors::Status()>& fn);

struct Damage;

/// Matched by the error of a solve that the engine's state keeps from succeeding: cached files
/// that still differ from their records after their steps ran again, records that cannot be
/// read, a snapshot's folder that cannot be read. Clearing the state mends it.
extern const errors::Error ErrDamagedState;

class Controller {
 public:
  static errors::Result<std::unique_ptr<Controller>> Open(const Options& opts);
  ~Controller();

  /// Solves the definition with the session's local directories and attachables, then runs
  /// each export on the result. Every snapshot is recorded when the step that made it ends (an
  /// image layer's when it is unpacked); a cached one is compared with its record before it is
  /// exported or given to a step that runs, and a layer before a pull uses it again. A cached
  /// result with a file changed, gone or added since, or without a complete record (an older
  /// engine's, or one whose record was removed or altered), is dropped and its step runs again;
  /// a damaged layer is unpacked again. What is still damaged then fails with ErrDamagedState.
  errors::Result<SolveResponse> Solve(const definition::Definition& def,
                                      const std::vector<exporter::Entry>& exports,
                                      const session::Session& s);
  /// The configuration of the linux/amd64 image of ref, resolved as mode says ("default" or
  /// "prefer-local").
  errors::Result<ImageConfig> ResolveImageConfig(const std::string& ref, const std::string& mode);
  /// Removes every cache record and every snapshot (the content store keeps the pulled images).
  /// No solve may run meanwhile.
  errors::Status Prune();
  /// Removes the records that are too old or superseded by a newer result of their vertex, then
  /// the oldest while the snapshots are over their bound, then every snapshot no record needs (left
  /// by a crash or by a replaced record). Runs only while no solve runs, in this process or another
  /// one on the state directory; returns nothing when it could not.
  errors::Result<std::optional<GcReport>> CollectGarbage();
  /// The cache keys the solver would use for def (for inspection and tests).
  errors::Result<std::map<std::string, std::string>> CacheKeys(const definition::Definition& def,
                                                               const session::Session& s);
  /// The cache records ("cache.db" in the state directory, shared with other processes).
  solver::CacheStore& Cache();
  /// One row per solve ("history.db" in the state directory).
  History& SolveHistory();

 private:
  struct Impl;
  explicit Controller(std::unique_ptr<Impl> impl);
  errors::Result<SolveResponse> SolveLocked(const definition::Definition& def,
                                            const std::vector<exporter::Entry>& exports,
                                            const session::Session& s, std::vector<Damage>& damaged,
                                            std::set<std::string>& made);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::buildengine::control
