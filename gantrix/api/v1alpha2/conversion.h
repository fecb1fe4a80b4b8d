#pragma once
// Conversions of v1alpha2 records to the hub (v1alpha6) and back: the generated ones
// (conversion.gen.h, which also declares those written by hand in conversion.cpp) and the steps
// that put back what only the hub holds from a stored hub object.

#include "gantrix/api/v1alpha2/conversion.gen.h"
#include "gantrix/api/v1alpha2/types.h"
#include "gantrix/api/v1alpha6/types.h"

namespace gantrix::api::v1alpha2 {

/// Annotation of a v1alpha2 machine whose reconciliation is paused; v1alpha6 names it
/// kPausedAnnotation.
inline constexpr std::string_view kPauseReconcileAnnotation = "gantrix.corvan.com/pause-reconcile";
inline constexpr std::string_view kPausedAnnotation = "gantrix.corvan.com/paused";

/// A step that puts back into the hub machine being built (`dst`) what the stored hub machine
/// (`src`) held and v1alpha2 cannot; records taken from `src` are shared with it, not copied.
using VirtualMachineRestoreStep = void (*)(::gantrix::api::v1alpha6::VirtualMachine* dst,
                                           const ::gantrix::api::v1alpha6::VirtualMachine& src);

void restore_v1alpha6_VirtualMachineImage(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineInstanceUUID(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineBiosUUID(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineBootstrapCloudInitInstanceID(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineBootstrapCloudInitWaitOnNetwork(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineBootstrapLinuxPrep(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineBootstrapSysprep(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineBootstrapDisabled(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineSpecNetworkDomainName(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineGuestID(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachinePromoteDisksMode(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineBootOptions(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineVolumes(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineHardware(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachinePolicies(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineCryptoVTPM(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineAffinity(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineVolumeAttributesClassName(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineNetworkVLANs(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineAdvanced(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineNetworkInterfaces(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineCurrentSnapshotName(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineResources(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineCPUAdvanced(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
void restore_v1alpha6_VirtualMachineMemoryAdvanced(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);
/// The whole status becomes the stored one.
void restore_v1alpha6_VirtualMachineStatus(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);

/// The restore steps of a machine in the order they run, the status last.
extern const VirtualMachineRestoreStep kVirtualMachineRestoreSteps[26];
/// Runs kVirtualMachineRestoreSteps in order.
void RestoreVirtualMachine(::gantrix::api::v1alpha6::VirtualMachine* dst, const ::gantrix::api::v1alpha6::VirtualMachine& src);

/// The backoff limit of the stored publish request.
void restoreV1alpha6VirtualMachinePublishRequestBackoffLimit(::gantrix::api::v1alpha6::VirtualMachinePublishRequest* dst,
                                                             const ::gantrix::api::v1alpha6::VirtualMachinePublishRequest& src);
/// The IP families and their policy of the stored service, absent ones included.
void restoreV1alpha6VirtualMachineServiceIPFamilies(::gantrix::api::v1alpha6::VirtualMachineService* dst,
                                                    const ::gantrix::api::v1alpha6::VirtualMachineService& src);
/// The whole status of the stored service.
void restoreV1alpha6VirtualMachineServiceStatus(::gantrix::api::v1alpha6::VirtualMachineService* dst,
                                                const ::gantrix::api::v1alpha6::VirtualMachineService& src);
/// The publish request's step.
void RestoreVirtualMachinePublishRequest(::gantrix::api::v1alpha6::VirtualMachinePublishRequest* dst,
                                         const ::gantrix::api::v1alpha6::VirtualMachinePublishRequest& src);
/// The service's two steps in order: IP families, then status.
void RestoreVirtualMachineService(::gantrix::api::v1alpha6::VirtualMachineService* dst,
                                  const ::gantrix::api::v1alpha6::VirtualMachineService& src);

}  // namespace gantrix::api::v1alpha2
