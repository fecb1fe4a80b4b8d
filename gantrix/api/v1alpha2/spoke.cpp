/*
 * Converts v1alpha2 objects to and from the v1alpha6 hub. Three kinds go through the two
 * templates: FromHub runs the record conversion and then packs the hub object into an annotation
 * of the spoke, and ToHub runs the opposite conversion, unpacks that object and hands it to the
 * kind's restore function. The function pointers passed in are all that differs between these
 * kinds. The remaining kinds get their pair of functions from a macro and run the record
 * conversion alone.
 */
#include "gantrix/api/v1alpha2/spoke.h"

#include <string>

#include "gantrix/api/utilconversion/conversion.h"

namespace gantrix::api::v1alpha2 {

namespace {

namespace errors = ::platform::errors;
namespace utilconversion = ::gantrix::api::utilconversion;

// The record conversion into the hub, then, when the spoke holds conversion data, the kind's
// restore steps from the hub object it holds. The hub got the spoke's annotations with the
// conversion data; where the two do not share them, the data is taken out of the hub's as well.
template <typename Spoke, typename Hub>
errors::Status ToHub(Spoke& spoke, Hub* hub, errors::Status (*convert)(const Spoke&, Hub*, ::pkg::api::runtime::ConversionScope*),
                     void (*restore)(Hub*, const Hub&)) {
  if (auto st = convert(spoke, hub, nullptr); !st) return st;
  Hub stored;
  auto found = utilconversion::UnmarshalData(spoke, stored);
  // On this failure `hub` already holds the plain conversion, but nothing has been restored into
  // it.
  if (!found) return errors::Fail(found.error());
  if (!*found) return {};
  // The record conversion ran before the data was read, so a copied annotation map still has the
  // entry. With a shared map the entry is already gone and the erase does nothing.
  if (auto& annotations = hub->metadata.annotations) annotations->erase(std::string(utilconversion::kDataAnnotation));
  restore(hub, stored);
  return {};
}

template <typename Spoke, typename Hub>
errors::Status FromHub(Spoke* spoke, const Hub& hub,
                       errors::Status (*convert)(const Hub&, Spoke*, ::pkg::api::runtime::ConversionScope*)) {
  if (auto st = convert(hub, spoke, nullptr); !st) return st;
  // The data is written last, into the annotations that the record conversion has just filled. If
  // encoding the hub fails, the spoke stays converted but carries no data.
  return utilconversion::MarshalData(hub, *spoke);
}

}  // namespace

errors::Status ConvertTo(VirtualMachine& spoke, spoke_hub::VirtualMachine* hub) {
  return ToHub(spoke, hub, &Convert_v1alpha2_VirtualMachine_To_v1alpha6_VirtualMachine, &RestoreVirtualMachine);
}
errors::Status ConvertFrom(VirtualMachine* spoke, const spoke_hub::VirtualMachine& hub) {
  return FromHub(spoke, hub, &Convert_v1alpha6_VirtualMachine_To_v1alpha2_VirtualMachine);
}
errors::Status ConvertTo(VirtualMachinePublishRequest& spoke, spoke_hub::VirtualMachinePublishRequest* hub) {
  return ToHub(spoke, hub, &Convert_v1alpha2_VirtualMachinePublishRequest_To_v1alpha6_VirtualMachinePublishRequest,
               &RestoreVirtualMachinePublishRequest);
}
errors::Status ConvertFrom(VirtualMachinePublishRequest* spoke, const spoke_hub::VirtualMachinePublishRequest& hub) {
  return FromHub(spoke, hub, &Convert_v1alpha6_VirtualMachinePublishRequest_To_v1alpha2_VirtualMachinePublishRequest);
}
errors::Status ConvertTo(VirtualMachineService& spoke, spoke_hub::VirtualMachineService* hub) {
  return ToHub(spoke, hub, &Convert_v1alpha2_VirtualMachineService_To_v1alpha6_VirtualMachineService,
               &RestoreVirtualMachineService);
}
errors::Status ConvertFrom(VirtualMachineService* spoke, const spoke_hub::VirtualMachineService& hub) {
  return FromHub(spoke, hub, &Convert_v1alpha6_VirtualMachineService_To_v1alpha2_VirtualMachineService);
}

// The kind's name is pasted into both converter names, so VirtualMachineClass calls
// Convert_v1alpha2_VirtualMachineClass_To_v1alpha6_VirtualMachineClass. The spoke can be const
// here because no annotation is taken out of it.
#define OZV_SPOKE(T)                                                          \
  errors::Status ConvertTo(const T& spoke, spoke_hub::T* hub) {              \
    return Convert_v1alpha2_##T##_To_v1alpha6_##T(spoke, hub, nullptr);      \
  }                                                                           \
  errors::Status ConvertFrom(T* spoke, const spoke_hub::T& hub) {            \
    return Convert_v1alpha6_##T##_To_v1alpha2_##T(hub, spoke, nullptr);      \
  }
OZV_PLAIN_SPOKES(OZV_SPOKE)
#undef OZV_SPOKE

}  // namespace gantrix::api::v1alpha2
