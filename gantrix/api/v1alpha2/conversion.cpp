// The conversions between v1alpha2 and v1alpha6 written by hand: each runs the generated one of its
// record first, then moves what the versions keep in different places.

#include "gantrix/api/v1alpha2/conversion.h"

#include <string>

namespace gantrix::api::v1alpha2 {
namespace {

namespace hub = ::gantrix::api::v1alpha6;
using ::platform::errors::Status;
using ::pkg::api::runtime::ConversionScope;

/// Moves the annotation `from` of `in` to the key `to` in `out`'s annotations (made when absent).
/// The two objects may share their annotations, in which case both show the change.
void RenameAnnotation(const ::pkg::api::meta::v1::ObjectMeta& in, ::pkg::api::meta::v1::ObjectMeta* out,
                      std::string_view from, std::string_view to) {
  // Absent annotations and a missing `from` key both end here, before `out` is touched, so no
  // empty annotation map is created for nothing.
  if (!in.annotations) return;
  auto it = in.annotations->find(std::string(from));
  if (it == in.annotations->end()) return;
  // Copied before any write, since the map that `it` points into may be the very one the next
  // lines change.
  std::string value = it->second;
  // A value already held under `to` is overwritten by the renamed one.
  if (!out->annotations) out->annotations.emplace();
  (*out->annotations)[std::string(to)] = std::move(value);
  // The old key goes last. The two keys must differ, as with equal ones this would erase the entry
  // just written.
  out->annotations->erase(std::string(from));
}

}  // namespace

// Beyond the generated conversion, this derives the hub's image reference, moves the sysprep join
// domain to the network and renames the pause annotation. These steps run after it because they
// add to the `out` it has filled. A failure there returns at once, with none of them done.
Status Convert_v1alpha2_VirtualMachine_To_v1alpha6_VirtualMachine(const VirtualMachine& in, hub::VirtualMachine* out,
                                                                  ConversionScope* s) {
  if (auto st = autoConvert_v1alpha2_VirtualMachine_To_v1alpha6_VirtualMachine(in, out, s); !st) return st;
  // At generation 0 no reference is derived. From 1 on, a status image with both kind and name
  // wins; otherwise the image name is used and the kind stays empty. For example, a status image
  // of kind "" and name "vmi" with image name "img" gives a reference to "img".
  if (in.metadata.generation > 0) {
    const auto& image = in.status.image;
    if (image && !image->kind.empty() && !image->name.empty()) {
      auto& ref = out->spec.image.emplace();
      ref.kind = image->kind;
      ref.name = image->name;
    } else if (!in.spec.image_name.empty()) {
      out->spec.image.emplace().name = in.spec.image_name;
    }
  }
  const auto& boot = in.spec.bootstrap;
  if (boot && boot->sysprep && boot->sysprep->sysprep && boot->sysprep->sysprep->identification &&
      !boot->sysprep->sysprep->identification->join_domain.empty()) {
    // Made only when absent: a fresh network here would drop the interfaces already converted.
    if (!out->spec.network) out->spec.network.emplace();
    out->spec.network->domain_name = boot->sysprep->sysprep->identification->join_domain;
  }
  RenameAnnotation(in.metadata, &out->metadata, kPauseReconcileAnnotation, kPausedAnnotation);
  return {};
}

// The way back: the hub's image reference becomes the status image, and the domain name returns to
// the sysprep identification. The image name is not set here but in the spec conversion below.
Status Convert_v1alpha6_VirtualMachine_To_v1alpha2_VirtualMachine(const hub::VirtualMachine& in, VirtualMachine* out,
                                                                  ConversionScope* s) {
  if (auto st = autoConvert_v1alpha6_VirtualMachine_To_v1alpha2_VirtualMachine(in, out, s); !st) return st;
  if (in.spec.image) {
    auto& ref = out->status.image.emplace();
    // The reference carries the hub's group and version, not those of v1alpha2, because kind and
    // name are taken from the hub record.
    ref.api_version = hub::SchemeGroupVersion().String();
    ref.kind = in.spec.image->kind;
    ref.name = in.spec.image->name;
  }
  auto& boot = out->spec.bootstrap;
  // The domain is written only into an identification that exists already. Without one it is
  // dropped here, and a later conversion to the hub can regain it only from the stored hub object.
  if (in.spec.network && !in.spec.network->domain_name.empty() && boot && boot->sysprep && boot->sysprep->sysprep &&
      boot->sysprep->sysprep->identification) {
    boot->sysprep->sysprep->identification->join_domain = in.spec.network->domain_name;
  }
  RenameAnnotation(in.metadata, &out->metadata, kPausedAnnotation, kPauseReconcileAnnotation);
  return {};
}

Status Convert_v1alpha6_VirtualMachineSpec_To_v1alpha2_VirtualMachineSpec(const hub::VirtualMachineSpec& in,
                                                                          VirtualMachineSpec* out, ConversionScope* s) {
  if (auto st = autoConvert_v1alpha6_VirtualMachineSpec_To_v1alpha2_VirtualMachineSpec(in, out, s); !st) return st;
  // An image name of its own wins over the reference: "own" with a reference to "vmi" stays "own",
  // while an empty name becomes "vmi". The reference's kind is not kept in the spec.
  if (out->image_name.empty() && in.image) out->image_name = in.image->name;
  return {};
}

Status Convert_v1alpha2_VirtualMachineStatus_To_v1alpha6_VirtualMachineStatus(const VirtualMachineStatus& in,
                                                                              hub::VirtualMachineStatus* out,
                                                                              ConversionScope* s) {
  if (auto st = autoConvert_v1alpha2_VirtualMachineStatus_To_v1alpha6_VirtualMachineStatus(in, out, s); !st) return st;
  // The generated conversion leaves node_name alone, so it is set here whatever the host holds; an
  // empty host clears it.
  out->node_name = in.host;
  return {};
}

Status Convert_v1alpha6_VirtualMachineStatus_To_v1alpha2_VirtualMachineStatus(const hub::VirtualMachineStatus& in,
                                                                              VirtualMachineStatus* out,
                                                                              ConversionScope* s) {
  if (auto st = autoConvert_v1alpha6_VirtualMachineStatus_To_v1alpha2_VirtualMachineStatus(in, out, s); !st) return st;
  // The volumes again, without the classic ones; the list stays absent when none is left.
  out->volumes.reset();
  if (in.volumes) {
    for (const auto& volume : *in.volumes) {
      // Order is kept among the rest: types Classic, Managed and empty leave the second and third.
      if (volume.type == "Classic") continue;
      // Created at the first volume kept, so a present but empty hub list also comes out absent.
      if (!out->volumes) out->volumes.emplace();
      // The reference is used only within this pass, as the next emplace_back may move the items.
      auto& item = out->volumes->emplace_back();
      if (auto st = Convert_v1alpha6_VirtualMachineVolumeStatus_To_v1alpha2_VirtualMachineVolumeStatus(volume, &item, s);
          !st)
        return st;
    }
  }
  out->host = in.node_name;
  return {};
}

Status Convert_v1alpha2_VirtualMachineVolumeStatus_To_v1alpha6_VirtualMachineVolumeStatus(
    const VirtualMachineVolumeStatus& in, hub::VirtualMachineVolumeStatus* out, ConversionScope* s) {
  if (auto st = autoConvert_v1alpha2_VirtualMachineVolumeStatus_To_v1alpha6_VirtualMachineVolumeStatus(in, out, s); !st)
    return st;
  // Tested on `out` after the generated conversion, so only a type still empty is filled in.
  if (out->type.empty()) out->type = "Managed";
  return {};
}

// Hub to v1alpha2 by the generated conversion alone: what only the hub holds is left behind.
#define OZV_FROM_HUB_GENERATED(Record)                                                                           \
  Status Convert_v1alpha6_##Record##_To_v1alpha2_##Record(const hub::Record& in, Record* out, ConversionScope* s) { \
    return autoConvert_v1alpha6_##Record##_To_v1alpha2_##Record(in, out, s);                                      \
  }
// These give the generated conversions the names that other conversions call, as the status
// conversion above does for its volumes. A record that needs a step by hand must leave this list,
// or its function would be defined twice.
OZV_FROM_HUB_GENERATED(VirtualMachineVolume)
OZV_FROM_HUB_GENERATED(PersistentVolumeClaimVolumeSource)
OZV_FROM_HUB_GENERATED(VirtualMachineBootstrapSpec)
OZV_FROM_HUB_GENERATED(VirtualMachineBootstrapCloudInitSpec)
OZV_FROM_HUB_GENERATED(VirtualMachineBootstrapLinuxPrepSpec)
OZV_FROM_HUB_GENERATED(VirtualMachineBootstrapSysprepSpec)
OZV_FROM_HUB_GENERATED(VirtualMachineNetworkConfigDNSStatus)
OZV_FROM_HUB_GENERATED(VirtualMachineNetworkSpec)
OZV_FROM_HUB_GENERATED(VirtualMachineAdvancedSpec)
OZV_FROM_HUB_GENERATED(VirtualMachineNetworkInterfaceSpec)
OZV_FROM_HUB_GENERATED(VirtualMachineVolumeStatus)
OZV_FROM_HUB_GENERATED(VirtualMachineCryptoSpec)
OZV_FROM_HUB_GENERATED(VirtualMachineImageStatus)
OZV_FROM_HUB_GENERATED(VirtualMachinePublishRequestSpec)
OZV_FROM_HUB_GENERATED(VirtualMachineServiceSpec)
#undef OZV_FROM_HUB_GENERATED

}  // namespace gantrix::api::v1alpha2
