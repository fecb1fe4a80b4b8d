#pragma once
// The image source: "image://<reference>" brings a registry image into the graph. The image is
// resolved to its linux/amd64 manifest, its blobs are kept in the engine's content store, and
// each layer is unpacked into a snapshot of its own (named after the chain of layers below and
// including it, so images that share lower layers share their snapshots).

#include <map>
#include <mutex>
#include <string>

#include "platform/buildengine/source/source.h"
#include "platform/oci/registry.h"
#include "platform/oci/store.h"

namespace platform::buildengine::source {

/// The attribute of an image source that selects how its reference is resolved.
inline constexpr const char* kResolveModeAttr = "image.resolvemode";
/// Resolve modes: "default" always asks the registry what the reference names now;
/// "prefer-local" uses an image the content store holds completely without asking it.
inline constexpr const char* kResolveModeDefault = "default";
inline constexpr const char* kResolveModePreferLocal = "prefer-local";

/// Whether name is that of a snapshot an image layer was unpacked into ("layer-" and the digest
/// of the chain of layers below and including it).
bool IsLayerSnapshot(const std::string& name);

/// How an image source vouches for the snapshots it unpacked layers into, which later loads (of
/// this image or another one that shares the layers) use again.
class LayerRecords {
 public:
  virtual ~LayerRecords() = default;
  /// Records the files of the layer snapshot name, committed just after its layer was unpacked
  /// from a blob whose digest was checked, for the solve of s.
  virtual errors::Status Record(const std::string& name, const session::Session& s) = 0;
  /// Compares the files of the committed layer snapshot name with its record before the solve of
  /// s uses it again; an error when they differ or nothing is recorded (the solve then stops,
  /// and the snapshot is unpacked again).
  virtual errors::Status Check(const std::string& name, const session::Session& s) = 0;
};

class ImageSource final : public Source {
 public:
  /// content_dir holds the content store; scratch_dir mount points of snapshots. Without
  /// records, unpacked layers are used again as they are found.
  static errors::Result<std::unique_ptr<ImageSource>> Open(const std::string& content_dir,
                                                           std::string scratch_dir,
                                                           oci::ClientOptions registry = {},
                                                           LayerRecords* records = nullptr);

  std::string Scheme() const override { return "image"; }
  /// The digest of the manifest the reference resolves to for the operation's platform.
  errors::Result<std::string> Resolve(const definition::SourceOp& op,
                                      const session::Session& s) override;
  /// The manifest's digest names its configuration and layers by digest, each checked on pull
  /// and the layers' contents on unpack: where the image came from does not change the tree.
  bool ContentAddressed() const override { return true; }
  errors::Result<std::string> Load(const definition::SourceOp& op, const session::Session& s,
                                   snapshot::Snapshotter& snapshotter) override;

  /// The configuration of the image ref (with its manifest) as the resolve mode finds it.
  errors::Result<oci::ResolvedImage> ResolveImage(const std::string& ref, const std::string& mode);

 private:
  ImageSource(oci::ContentStore store, std::string scratch_dir, oci::ClientOptions registry,
              LayerRecords* records);
  errors::Result<oci::ResolvedImage> ResolveOp(const definition::SourceOp& op);

  oci::ContentStore store_;
  std::string scratch_dir_;
  oci::RegistryClient client_;
  LayerRecords* records_;
};

/// The reference of an image identifier ("image://<reference>").
errors::Result<oci::Reference> ImageReference(const std::string& identifier);

}  // namespace platform::buildengine::source
