/*
 * Turns an image reference into a stack of snapshots. Resolve finds the manifest and leaves the
 * resolved image in the session's memo, where Load picks it up, so that both work on the same
 * manifest even if the tag moves in between. Load then makes sure the blobs are in the content
 * store and goes through the layers from the lowest up, using a snapshot again where one exists
 * and otherwise unpacking the layer onto its parent. It returns the name of the topmost snapshot.
 */
#include "platform/buildengine/source/image.h"

#include "platform/buildengine/definition/digest.h"
#include "platform/buildengine/snapshot/mount.h"
#include "platform/buildengine/source/layer.h"
#include "platform/oci/pull.h"
#include "platform/slog/logger.h"

namespace platform::buildengine::source {

namespace {

oci::Platform PlatformOf(const definition::Platform& p) {
  oci::Platform out;
  out.os = p.os;
  out.architecture = p.architecture;
  return out;
}

// A missing attribute means the default mode. The value is not checked here; ResolveOp rejects the
// ones it does not know.
std::string ModeOf(const definition::SourceOp& op) {
  auto it = op.attrs.find(kResolveModeAttr);
  return it == op.attrs.end() ? kResolveModeDefault : it->second;
}

}  // namespace

errors::Result<oci::Reference> ImageReference(const std::string& identifier) {
  constexpr std::string_view prefix = "image://";
  if (!identifier.starts_with(prefix))
    return errors::Fail(errors::Errorf("not an image identifier: {}", identifier));
  return oci::ParseReference(std::string_view(identifier).substr(prefix.size()));
}

namespace {

// Shared by Load, which builds names with it, and IsLayerSnapshot, which recognizes them by it.
constexpr std::string_view kLayerPrefix = "layer-";

}  // namespace

bool IsLayerSnapshot(const std::string& name) { return name.starts_with(kLayerPrefix); }

// records is kept as a plain pointer and not deleted here, so it has to outlive the source. Null
// turns off both recording and checking.
ImageSource::ImageSource(oci::ContentStore store, std::string scratch_dir,
                         oci::ClientOptions registry, LayerRecords* records)
    : store_(std::move(store)),
      scratch_dir_(std::move(scratch_dir)),
      client_(std::move(registry)),
      records_(records) {}

errors::Result<std::unique_ptr<ImageSource>> ImageSource::Open(const std::string& content_dir,
                                                               std::string scratch_dir,
                                                               oci::ClientOptions registry,
                                                               LayerRecords* records) {
  auto store = oci::ContentStore::Open(content_dir);
  if (!store) return errors::Fail(errors::Errorf("content store: {}", store.error()));
  return std::unique_ptr<ImageSource>(
      new ImageSource(std::move(*store), std::move(scratch_dir), std::move(registry), records));
}

errors::Result<oci::ResolvedImage> ImageSource::ResolveImage(const std::string& ref_text,
                                                             const std::string& mode) {
  // Wraps the arguments in an operation, so that this entry applies the same parsing and mode
  // check as Resolve and Load.
  return ResolveOp(definition::SourceOp{"image://" + ref_text, {{kResolveModeAttr, mode}}});
}

errors::Result<oci::ResolvedImage> ImageSource::ResolveOp(const definition::SourceOp& op) {
  auto ref = ImageReference(op.identifier);
  if (!ref) return errors::Fail(ref.error());
  std::string mode = ModeOf(op);
  if (mode != kResolveModeDefault && mode != kResolveModePreferLocal)
    return errors::Fail(errors::Errorf("image {}: unknown resolve mode {}", ref->String(), mode));
  oci::Platform platform = PlatformOf(definition::Platform{});
  // The manifest for the platform that a reference resolved to (the one of its index's entries,
  // not the digest of what the tag names), which the cache keys of every step on the image take
  // in: a tag that names another manifest than before shows here.
  const auto resolved = [&](const oci::ResolvedImage& img, std::string_view from) {
    slog::Info("build engine: resolved an image", "image", ref->String(), "platform_manifest",
               img.manifest_descriptor.digest, "from", from);
  };
  // A local miss is not an error: control falls through to the registry.
  if (mode == kResolveModePreferLocal) {
    if (auto local = oci::ResolveLocal(store_, *ref, platform); local) {
      resolved(*local, "local store");
      return local;
    }
  }
  auto img = client_.ResolveImage(*ref, platform);
  if (!img) return errors::Fail(errors::Errorf("image {}: {}", ref->String(), img.error()));
  resolved(*img, "registry");
  return img;
}

namespace {

std::string MemoKey(const definition::SourceOp& op) {
  return "image " + op.identifier + " " + ModeOf(op);
}

}  // namespace

errors::Result<std::string> ImageSource::Resolve(const definition::SourceOp& op,
                                                 const session::Session& s) {
  auto img = ResolveOp(op);
  if (!img) return errors::Fail(img.error());
  // Copied out first, because the image is moved into the memo below.
  std::string digest = img->manifest_descriptor.digest;
  // A session may have no memo; Load then resolves the reference itself.
  if (auto* memo = s.Memo())
    memo->Put(MemoKey(op), std::make_shared<const oci::ResolvedImage>(std::move(*img)));
  return digest;
}

errors::Result<std::string> ImageSource::Load(const definition::SourceOp& op,
                                              const session::Session& s,
                                              snapshot::Snapshotter& snapshotter) {
  // What this solve's key names: a tag may have moved since, for another solve.
  std::optional<oci::ResolvedImage> img;
  if (auto* memo = s.Memo())
    if (auto kept = memo->Get(MemoKey(op)))
      img = *static_cast<const oci::ResolvedImage*>(kept.get());
  if (!img) {
    auto r = ResolveOp(op);
    if (!r) return errors::Fail(r.error());
    img = std::move(*r);
  }
  std::string name = img->reference.String();
  auto fail = [&](const errors::Error& e) {
    return errors::Fail(errors::Errorf("image {}: {}", name, e));
  };

  // The image counts as present only if its manifest, its configuration and every layer are
  // stored. With all of them there, the registry is not asked for blobs.
  bool complete =
      store_.Has(img->manifest_descriptor.digest) && store_.Has(img->manifest.config.digest);
  for (const auto& l : img->manifest.layers) complete = complete && store_.Has(l.digest);
  if (!complete)
    if (auto st = oci::StoreImage(client_, store_, *img); !st) return errors::Fail(st.error());

  const auto& layers = img->manifest.layers;
  const auto& diff_ids = img->config.diff_ids;
  // The loop pairs layers[i] with diff_ids[i], so unequal counts would read past the end of one
  // list or leave part of the other unused.
  if (diff_ids.size() != layers.size())
    return fail(errors::Errorf("{} layers but {} diff IDs in the configuration", layers.size(),
                               diff_ids.size()));

  std::string parent, chain;
  for (size_t i = 0; i < layers.size(); ++i) {
    // Asked once per layer. Snapshots committed before a cancellation stay, and a later load finds
    // them by name.
    if (s.cancel.Cancelled()) return errors::Fail(session::ErrCancelled());
    // The chain identifies a layer together with everything below it. With diff IDs sha256:aa and
    // sha256:bb, the first chain is sha256:aa and the second is the digest of "sha256:aa
    // sha256:bb". The same layer on another base therefore gets another name.
    chain = i == 0 ? diff_ids[i] : definition::Sha256Digest(chain + " " + diff_ids[i]);
    // Drops the algorithm and its colon: sha256:aa gives layer-aa. Without a colon, find returns
    // npos, adding 1 wraps to 0, and the whole string is kept.
    std::string snap = std::string(kLayerPrefix) + chain.substr(chain.find(':') + 1);
    if (snapshotter.View(snap)) {
      // Unpacked before: used again only as it was unpacked.
      if (records_)
        if (auto st = records_->Check(snap, s); !st) return fail(st.error());
      parent = snap;
      continue;
    }
    auto compression = oci::LayerCompression(layers[i].media_type);
    if (!compression) return fail(compression.error());
    auto digest = oci::ParseDigest(layers[i].digest);
    if (!digest) return fail(digest.error());
    // Set by each run of unpack, so the commit below uses the key of the last one.
    std::string key;
    // Prepares a writable snapshot on parent and applies the layer to it. On failure it removes
    // what it prepared, and a second run starts from a fresh key with nothing left of the first
    // attempt.
    const auto unpack = [&]() -> errors::Status {
      key = snapshot::NewKey();
      auto mounts = snapshotter.Prepare(key, parent);
      if (!mounts) return errors::Fail(mounts.error());
      errors::Status applied;
      {
        // The mounted tree lives only in this block, so it is gone before the snapshot is removed
        // or committed.
        auto tree = snapshot::MountedTree::Mount(*mounts, scratch_dir_);
        if (!tree)
          applied = errors::Fail(tree.error());
        else
          applied = ApplyLayer(tree->Path(), store_.BlobPath(*digest), *compression, diff_ids[i]);
      }
      if (!applied) (void)snapshotter.Remove(key);
      return applied;
    };
    errors::Status applied = unpack();
    if (!applied) {
      // A stored layer that no longer matches its digest (damaged since it was pulled) is
      // fetched again, once; a layer that does not unpack as it came is an error.
      if (auto damaged = store_.CheckBlob(layers[i]);
          !damaged && errors::Is(damaged.error(), oci::ErrDigestMismatch)) {
        slog::Warn(
            "build engine: a stored image layer no longer matches its digest; fetching it again",
            "image", name, "layer", layers[i].digest);
        if (auto st = store_.RemoveBlob(layers[i]); !st) return fail(st.error());
        if (auto st = oci::StoreImage(client_, store_, *img); !st)
          return fail(errors::Errorf("layer {}: {}; fetching it again: {}", layers[i].digest,
                                     damaged.error(), st.error()));
        // The outcome of this second run is final.
        applied = unpack();
      }
    }
    if (!applied) return fail(errors::Errorf("layer {}: {}", layers[i].digest, applied.error()));
    // The snapshot gets its lasting name only after the layer has been applied in full, so finding
    // that name means a finished unpack.
    auto st = snapshotter.Commit(snap, key);
    if (!st) {
      // Another solve may have unpacked the same layer meanwhile; or what holds the name cannot
      // be viewed (its files are gone), and the fresh one takes its place.
      if (!snapshotter.View(snap) && snapshotter.Remove(snap)) st = snapshotter.Commit(snap, key);
      if (!st) {
        (void)snapshotter.Remove(key);
        if (!snapshotter.View(snap)) return fail(st.error());
      }
    }
    // A layer that cannot be recorded is found unrecorded when it is used again, and unpacked
    // once more then.
    if (st && records_)
      if (auto recorded = records_->Record(snap, s); !recorded)
        slog::Warn("build engine: could not record an unpacked image layer", "image", name, "layer",
                   layers[i].digest, "error", recorded.error());
    parent = snap;
  }
  // Each pass of the loop that goes on sets parent, so it is empty only when there were no layers.
  if (parent.empty()) {  // an image without layers is an empty tree
    std::string key = snapshot::NewKey();
    if (auto m = snapshotter.Prepare(key, ""); !m) return fail(m.error());
    // A new name on every load, so unlike layers, empty trees are not shared between loads.
    parent = snapshot::NewKey();
    if (auto st = snapshotter.Commit(parent, key); !st) return fail(st.error());
  }
  return parent;
}

}  // namespace platform::buildengine::source
