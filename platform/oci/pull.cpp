#include "platform/oci/pull.h"

namespace platform::oci {

errors::Result<ResolvedImage> ResolveLocal(const ContentStore& store, const Reference& ref,
                                           const Platform& platform) {
  auto root = store.GetReference(ref);
  if (!root) return errors::Fail(root.error());
  ResolvedImage img;
  img.reference = ref;
  img.root = *root;
  Descriptor manifest_desc = *root;
  if (media::IsIndex(root->media_type)) {
    auto bytes = store.ReadBlob(*root);
    if (!bytes) return errors::Fail(errors::Errorf("{}: {}", ref.String(), bytes.error()));
    auto index = ParseIndex(*bytes);
    if (!index) return errors::Fail(errors::Errorf("{}: {}", ref.String(), index.error()));
    auto chosen = SelectManifest(*index, platform);
    if (!chosen)
      return errors::Fail(errors::Errorf("{}: {}: {}", ref.String(), ErrNotFound, chosen.error()));
    img.index = *index;
    img.index_json = *bytes;
    manifest_desc = *chosen;
  }
  if (!media::IsManifest(manifest_desc.media_type))
    return errors::Fail(errors::Errorf("{}: {}: no {} manifest in the content store", ref.String(),
                                       ErrNotFound, PlatformString(platform)));
  auto manifest_json = store.ReadBlob(manifest_desc);
  if (!manifest_json)
    return errors::Fail(errors::Errorf("{}: {}", ref.String(), manifest_json.error()));
  auto manifest = ParseManifest(*manifest_json);
  if (!manifest) return errors::Fail(errors::Errorf("{}: {}", ref.String(), manifest.error()));
  auto config_json = store.ReadBlob(manifest->config);
  if (!config_json)
    return errors::Fail(errors::Errorf("{}: {}", ref.String(), config_json.error()));
  auto config = ParseImageConfig(*config_json);
  if (!config) return errors::Fail(errors::Errorf("{}: {}", ref.String(), config.error()));
  for (const auto& layer : manifest->layers)
    if (!store.Has(layer.digest))
      return errors::Fail(errors::Errorf("{}: layer {}: {} in the content store", ref.String(),
                                         layer.digest, ErrNotFound));
  img.manifest_descriptor = manifest_desc;
  img.manifest = *manifest;
  img.manifest_json = *manifest_json;
  img.config = *config;
  return img;
}

errors::Result<ResolvedImage> Pull(RegistryClient& client, const ContentStore& store,
                                   const Reference& ref, const PullOptions& options) {
  if (options.prefer_local) {
    if (auto local = ResolveLocal(store, ref, options.platform); local) return local;
  }
  auto img = client.ResolveImage(ref, options.platform);
  if (!img) return errors::Fail(img.error());
  if (auto s = StoreImage(client, store, *img); !s) return errors::Fail(s.error());
  return img;
}

errors::Status StoreImage(RegistryClient& client, const ContentStore& store, const ResolvedImage& img) {
  const Reference& ref = img.reference;
  auto fail = [&](const errors::Error& e) {
    return errors::Fail(errors::Errorf("pulling {}: {}", ref.String(), e));
  };
  if (img.index)
    if (auto s = store.WriteBlob(img.root, img.index_json); !s) return fail(s.error());
  if (auto s = store.WriteBlob(img.manifest_descriptor, img.manifest_json); !s)
    return fail(s.error());
  if (auto s = store.WriteBlob(img.manifest.config, img.config.raw); !s) return fail(s.error());
  for (const auto& layer : img.manifest.layers) {
    if (store.Has(layer.digest)) continue;
    auto w = store.Writer(layer);
    if (!w) return fail(w.error());
    auto s = client.FetchBlob(ref, layer, [&](std::string_view d) { return w->Write(d); });
    if (!s) return fail(s.error());
    if (auto c = w->Commit(); !c) return fail(c.error());
  }
  if (auto s = store.SetReference(ref, img.root); !s) return fail(s.error());
  return {};
}

}  // namespace platform::oci
