#pragma once
// The executor of RUN steps: one OCI bundle per step, run by the runc program.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/buildengine/worker/executor.h"

namespace platform::buildengine::worker {

class RuncExecutor final : public Executor {
 public:
  /// runc: the program (looked up on PATH when it has no slash); state_dir holds the bundles and
  /// runc's own state.
  RuncExecutor(std::string runc, std::string state_dir);

  errors::Result<int> Run(const RunSpec& spec, const session::CancelToken& cancel, const OutputFn& output) override;
  /// Clears what an engine that ended in the middle of a step left in the state directory: its
  /// containers are killed and deleted, what is mounted below the directory is detached, bundles
  /// are removed. Only while no other engine uses the directory.
  errors::Status Recover();

 private:
  std::string runc_;
  std::string state_dir_;
};

/// The OCI runtime configuration of a step (exposed for tests). bundle holds the host files
/// bound into the step (secrets under bundle/secrets, resolv.conf, hosts).
nlohmann::json BundleConfig(const RunSpec& spec, const std::string& bundle, bool has_resolv, bool has_hosts);

}  // namespace platform::buildengine::worker
