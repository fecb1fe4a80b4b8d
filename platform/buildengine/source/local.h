#pragma once
// The local source: a directory the client offers under a name for one solve, filtered first by
// the client's view of it and then by the include and exclude patterns of the graph.

#include "platform/buildengine/source/source.h"

namespace platform::buildengine::source {

class LocalSource final : public Source {
 public:
  /// scratch_dir holds mount points of snapshots that are not plain directories.
  explicit LocalSource(std::string scratch_dir) : scratch_dir_(std::move(scratch_dir)) {}
  std::string Scheme() const override { return "local"; }
  errors::Result<std::string> Resolve(const definition::SourceOp& op, const session::Session& s) override;
  errors::Result<std::string> Load(const definition::SourceOp& op, const session::Session& s,
                                   snapshot::Snapshotter& snapshotter) override;

 private:
  std::string scratch_dir_;
};

}  // namespace platform::buildengine::source
