#pragma once
// The conversions of the older release shape (one repository, a flat list of named images, one
// node-image reference) to and from the release hub, written once for the spoke versions, whose
// records have the same members. Each spoke package instantiates them with its own records and
// its generated object conversions.

#include <utility>

#include "apis/run/util/conversion/conversion.h"
#include "apis/run/util/version/version.h"

namespace apis::run::util::conversion {

/// Spoke spec into hub spec: versions gain their "v", the four known images become the hub's
/// components (a later image of a name replaces an earlier one; others are dropped), the node
/// image becomes the only OS image. The hub's bootstrap packages are left alone.
template <typename SpokeSpec, typename HubSpec>
void ReleaseSpecToHub(const SpokeSpec& in, HubSpec* out) {
  out->version = version::WithV(in.version);
  out->kubernetes.version = version::WithV(in.kubernetes_version);
  out->kubernetes.image_repository = in.repository;
  if (in.node_image_ref) {
    using Ref = typename std::remove_reference_t<decltype(*out->os_images)>::value_type;
    Ref ref;
    ref.name = in.node_image_ref->name;
    out->os_images.emplace(1, std::move(ref));
  }
  if (!in.images) return;
  for (const auto& image : *in.images) {
    auto* component = image.name == "etcd"      ? &out->kubernetes.etcd
                      : image.name == "pause"   ? &out->kubernetes.pause
                      : image.name == "coredns" ? &out->kubernetes.coredns
                      : image.name == "kube-vip" ? &out->kubernetes.kube_vip
                                                 : nullptr;
    if (!component) continue;
    component->emplace();
    (*component)->image_repository = image.repository;
    (*component)->image_tag = image.tag;
  }
}

/// Hub spec into spoke spec, but for the version (the generated part): the Kubernetes version and
/// repository as they are, the first OS image as the node image, one image per present
/// component appended in the order etcd, coredns, pause, kube-vip.
template <typename HubSpec, typename SpokeSpec>
void ReleaseSpecFromHub(const HubSpec& in, SpokeSpec* out) {
  out->kubernetes_version = in.kubernetes.version;
  out->repository = in.kubernetes.image_repository;
  if (in.os_images && !in.os_images->empty()) {
    out->node_image_ref.emplace();
    out->node_image_ref->name = in.os_images->front().name;
  }
  const std::pair<const char*, const decltype(in.kubernetes.etcd)*> components[] = {
      {"etcd", &in.kubernetes.etcd},
      {"coredns", &in.kubernetes.coredns},
      {"pause", &in.kubernetes.pause},
      {"kube-vip", &in.kubernetes.kube_vip},
  };
  for (const auto& [name, component] : components) {
    if (!*component) continue;
    if (!out->images) out->images.emplace();
    auto& image = out->images->emplace_back();
    image.name = name;
    image.repository = (*component)->image_repository;
    image.tag = (*component)->image_tag;
  }
}

/// ConvertTo of a spoke release: the object conversion, then what the conversion data of an
/// earlier conversion restores (the hub's OS images and bootstrap packages, whole), then this
/// spoke's own form as the hub's conversion data.
///
/// The object conversion carries the metadata over as a Go assignment does, sharing its lists and
/// maps; the destination is given storage of its own, so that source and destination keep their
/// own annotations (the destination's conversion data does not show on the source).
template <typename HubRelease, typename SpokeRelease, typename ObjectToHub>
errors::Status ReleaseConvertTo(SpokeRelease& spoke, HubRelease* hub, ObjectToHub to_hub) {
  if (auto st = to_hub(spoke, hub); !st) return st;
  hub->metadata.DeepCopyInto(&hub->metadata);
  HubRelease restored;
  auto ok = UnmarshalData(spoke, restored);
  if (!ok) return errors::Fail(ok.error());
  if (*ok) {
    hub->spec.os_images = std::move(restored.spec.os_images);
    hub->spec.bootstrap_packages = std::move(restored.spec.bootstrap_packages);
  }
  return MarshalData(spoke, *hub);
}

/// ConvertFrom of a spoke release: the object conversion, then what the conversion data of an
/// earlier conversion restores (versions and node image whole; the images when the data held a
/// list), then the hub's form as this spoke's conversion data.
/// The destination's metadata gets storage of its own, as in ReleaseConvertTo.
template <typename SpokeRelease, typename HubRelease, typename ObjectFromHub>
errors::Status ReleaseConvertFrom(SpokeRelease* spoke, HubRelease& hub, ObjectFromHub from_hub) {
  if (auto st = from_hub(hub, spoke); !st) return st;
  spoke->metadata.DeepCopyInto(&spoke->metadata);
  SpokeRelease restored;
  auto ok = UnmarshalData(hub, restored);
  if (!ok) return errors::Fail(ok.error());
  if (*ok) {
    spoke->spec.version = std::move(restored.spec.version);
    spoke->spec.kubernetes_version = std::move(restored.spec.kubernetes_version);
    spoke->spec.node_image_ref = std::move(restored.spec.node_image_ref);
    if (restored.spec.images) spoke->spec.images = std::move(restored.spec.images);
  }
  return MarshalData(hub, *spoke);
}

}  // namespace apis::run::util::conversion
