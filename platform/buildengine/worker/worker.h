#pragma once
// The worker turns one operation and the snapshots of its inputs into the snapshots of its
// outputs: sources load, file steps run on a prepared copy of their base, RUN steps run in a
// prepared root through the executor, merges lay their inputs over each other.

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/buildengine/definition/op.h"
#include "platform/buildengine/session/session.h"
#include "platform/buildengine/snapshot/snapshotter.h"
#include "platform/buildengine/source/source.h"
#include "platform/buildengine/worker/executor.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::worker {

/// A RUN step that ended with a non-zero exit status.
class ExitError final : public errors::ErrorImpl {
 public:
  ExitError(int status, std::vector<std::string> last_lines) : status_(status), last_lines_(std::move(last_lines)) {}
  /// "exit status N", then the last output lines, one per line, indented.
  std::string Message() const override;
  int Status() const { return status_; }
  const std::vector<std::string>& LastLines() const { return last_lines_; }

 private:
  int status_;
  std::vector<std::string> last_lines_;
};

/// What a step may use of the solve it belongs to.
struct StepContext {
  const session::Session* session = nullptr;
  /// Receives the step's output lines.
  OutputFn output;
};

class Worker {
 public:
  /// How many of a failed step's last output lines its error keeps.
  static constexpr size_t kLastLines = 10;

  /// scratch_dir holds temporary directories of steps.
  Worker(snapshot::Snapshotter& snapshotter, source::Manager& sources, Executor& executor, std::string scratch_dir);

  snapshot::Snapshotter& Snapshotter() { return snapshotter_; }

  /// The outside-world part of a source's cache key.
  errors::Result<std::string> ResolveSource(const definition::SourceOp& op, const session::Session& s);
  /// Whether the source of op is keyed by its content alone (source::Source::ContentAddressed).
  bool ContentAddressed(const definition::SourceOp& op) const;
  /// Runs op on the committed snapshots of its inputs ("" for an empty tree) and returns one
  /// committed snapshot per output.
  errors::Result<std::vector<std::string>> Exec(const definition::Op& op, const std::vector<std::string>& inputs,
                                                const StepContext& ctx);

 private:
  errors::Result<std::vector<std::string>> ExecRun(const definition::Op& op, const definition::ExecOp& x,
                                                   const std::vector<std::string>& inputs, const StepContext& ctx);
  errors::Result<std::vector<std::string>> ExecFile(const definition::FileOp& f, const std::vector<std::string>& inputs);
  errors::Result<std::vector<std::string>> ExecMerge(const std::vector<std::string>& inputs);

  snapshot::Snapshotter& snapshotter_;
  source::Manager& sources_;
  Executor& executor_;
  std::string scratch_dir_;
};

}  // namespace platform::buildengine::worker
