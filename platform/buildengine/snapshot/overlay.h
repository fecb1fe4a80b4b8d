#pragma once
// The layering snapshotters: a snapshot is an upper directory laid over its parent chain, either
// by the kernel's overlay file system ("overlayfs") or by the fuse-overlayfs program
// ("fuse-overlayfs"). Preparing a snapshot never copies its parent, except when the chain has
// grown past what one mount can hold: then the parent's tree is copied once into the new upper
// directory, which starts a fresh chain.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/buildengine/snapshot/snapshotter.h"
#include "platform/buildengine/snapshot/stale.h"

namespace platform::buildengine::snapshot {

enum class OverlayDriver { Kernel, Fuse };

class OverlaySnapshotter final : public Snapshotter {
 public:
  /// A file with several names in one layer: its inode and its names there.
  struct LinkedFile {
    ino_t ino = 0;
    std::vector<std::string> names;
  };

  /// The longest "lowerdir=" option before a chain is flattened: the kernel takes all mount
  /// options in one page, and the upper and work directories need room too.
  static constexpr size_t kMaxLowerOption = 3000;

  /// Keeps its directories under root (created when missing). Unless another process has root
  /// open, active snapshots left by an earlier one are removed.
  static errors::Result<std::unique_ptr<OverlaySnapshotter>> Open(const std::string& root, OverlayDriver driver);

  std::string Name() const override { return driver_ == OverlayDriver::Kernel ? "overlayfs" : "fuse-overlayfs"; }
  errors::Result<std::vector<Mount>> Prepare(const std::string& key, const std::string& parent) override;
  errors::Status Commit(const std::string& name, const std::string& key) override;
  errors::Result<std::vector<Mount>> View(const std::string& name) override;
  errors::Status Remove(const std::string& key) override;
  errors::Result<std::vector<std::string>> List() override;
  bool Exists(const std::string& name) override;
  errors::Result<std::vector<Layer>> Layers(const std::string& name) override;
  errors::Result<std::string> Parent(const std::string& name) override;
  errors::Result<uint64_t> Usage(const std::string& name) override;

  /// The number of directories a mount of the committed snapshot name stacks (1: no parent).
  errors::Result<size_t> ChainLength(const std::string& name);

 private:
  OverlaySnapshotter(std::string root, OverlayDriver driver, bool rootless, DirHold hold)
      : root_(std::move(root)), driver_(driver), rootless_(rootless), hold_(std::move(hold)) {}
  std::string Active(const std::string& key) const { return root_ + "/active/" + key; }
  std::string Committed(const std::string& name) const { return root_ + "/snapshots/" + name; }
  /// The short paths of the upper directories of name and its ancestors, newest first (and
  /// their snapshot names in chain, when given).
  errors::Result<std::vector<std::string>> Lowers(const std::string& name, std::vector<std::string>* chain = nullptr);
  Mount OverlayMount(const std::vector<std::string>& lowers, const std::string& upper, const std::string& work) const;
  /// Before the active snapshot key (laid over parent) is committed: the names of a parent's
  /// file that the step changed through another name are linked to the step's copy.
  errors::Status KeepLowerLinks(const std::string& key, const std::string& parent);

  // Without an inode index (the kernel's overlay in a user namespace) a copy-up cannot be traced
  // back to its lower file. Files with several names visible in the parent's tree are therefore
  // copied into the step's upper directory as one linked set before the step runs, and the sets
  // the step left untouched are removed again before the commit.

  /// The files with several names in the committed snapshot name's own directory (its short
  /// path layer), read from its record (made on first use; a committed directory never changes).
  errors::Result<std::shared_ptr<const std::vector<LinkedFile>>> LinkedFiles(const std::string& name,
                                                                             const std::string& layer);
  /// Copies every file that shows more than one name in the tree of lowers (the layers of the
  /// snapshots in chain) into the upper directory of key, its names linked, and records what it
  /// made.
  errors::Status CopyUpLinkedFiles(const std::string& key, const std::vector<std::string>& lowers,
                                   const std::vector<std::string>& chain);
  /// Removes the copies of CopyUpLinkedFiles (and directories made for them) that the step left
  /// as they were; the layer then holds what the step changed only.
  errors::Status DropUntouchedCopies(const std::string& key);

  std::string root_;
  OverlayDriver driver_;
  bool rootless_;  // in a user namespace: no inode index, overlay markers as user.* attributes
  DirHold hold_;
  std::mutex linked_mu_;
  // By short path: a name may be removed (by another engine on the same root too) and made again.
  std::map<std::string, std::shared_ptr<const std::vector<LinkedFile>>> linked_;
};

/// Whether a writable snapshotter of the driver works under dir: mounts a two-layer overlay in a
/// temporary directory there, writes through it and removes everything again.
errors::Status ProbeOverlay(const std::string& dir, OverlayDriver driver);

}  // namespace platform::buildengine::snapshot
