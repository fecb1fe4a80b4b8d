#pragma once
// The client side of the engine: solve options, the status channel of a solve, and the client
// that talks to an engine running in this process.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/buildengine/control/controller.h"
#include "platform/buildengine/definition/definition.h"
#include "platform/buildengine/exporter/exporter.h"
#include "platform/buildengine/llb/state.h"
#include "platform/buildengine/session/session.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::client {

using ExportEntry = exporter::Entry;
using SolveResponse = control::SolveResponse;

struct SolveOpt {
  std::vector<ExportEntry> exports;
  /// The host directories offered as local sources, by name.
  std::map<std::string, session::LocalDir> local_mounts;
  /// Client-side providers such as a build-secret store.
  std::vector<std::shared_ptr<session::Attachable>> session;
};

/// A queue of status updates from a solve to a reader; the solve closes it when it ends.
class StatusChannel final : public session::StatusSink {
 public:
  void Write(session::SolveStatus status) override;
  void Close();
  /// The next update, waiting for one; nothing once the channel is closed and drained.
  std::optional<session::SolveStatus> Next();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<session::SolveStatus> queue_;
  bool closed_ = false;
};

class Client : public llb::ImageMetaResolver {
 public:
  /// Solves def. When ch is given every status update of the solve goes there, and ch is closed
  /// when the solve ends, whether it succeeds or fails.
  virtual errors::Result<SolveResponse> Solve(const definition::Definition& def, const SolveOpt& opt,
                                              StatusChannel* ch, const session::CancelToken& cancel = {}) = 0;
  /// The configuration of an image as the engine resolves it.
  errors::Result<llb::ImageConfig> ResolveImageConfig(const std::string& ref, llb::ResolveMode mode) override = 0;
  /// Removes every cache record and snapshot of the engine.
  virtual errors::Status Prune() = 0;
  virtual errors::Status Close() = 0;
};

/// The resolve mode's name in image sources ("default", "prefer-local").
std::string ModeName(llb::ResolveMode mode);

/// A client of an engine in this process; the controller must outlive it.
std::unique_ptr<Client> NewEmbeddedClient(control::Controller& controller);

}  // namespace platform::buildengine::client
