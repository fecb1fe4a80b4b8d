#pragma once
// The copying snapshotter: every snapshot is a full directory tree under the root, and a new
// snapshot starts as a copy of its parent (cloned file data where the file system allows it).

#include <string>

#include "platform/buildengine/snapshot/snapshotter.h"
#include "platform/buildengine/snapshot/stale.h"

namespace platform::buildengine::snapshot {

class NativeSnapshotter final : public Snapshotter {
 public:
  /// Keeps its trees under root (created when missing). Unless another process has root open,
  /// active snapshots left by an earlier one are removed.
  static errors::Result<std::unique_ptr<NativeSnapshotter>> Open(const std::string& root);

  std::string Name() const override { return "native"; }
  errors::Result<std::vector<Mount>> Prepare(const std::string& key, const std::string& parent) override;
  errors::Status Commit(const std::string& name, const std::string& key) override;
  errors::Result<std::vector<Mount>> View(const std::string& name) override;
  errors::Status Remove(const std::string& key) override;
  errors::Result<std::vector<std::string>> List() override;
  bool Exists(const std::string& name) override;
  errors::Result<std::vector<Layer>> Layers(const std::string& name) override;
  errors::Result<std::string> Parent(const std::string& name) override;
  errors::Result<uint64_t> Usage(const std::string& name) override;

 private:
  NativeSnapshotter(std::string root, DirHold hold) : root_(std::move(root)), hold_(std::move(hold)) {}
  std::string Active(const std::string& key) const { return root_ + "/active/" + key; }
  std::string Committed(const std::string& name) const { return root_ + "/snapshots/" + name; }

  std::string root_;
  DirHold hold_;
};

}  // namespace platform::buildengine::snapshot
