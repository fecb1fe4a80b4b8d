// The steps that put back, into a hub object converted from v1alpha2, what the stored hub object
// held and v1alpha2 has no place for. Records are taken from the stored object by sharing its
// storage: the stored object is thrown away afterwards.

#include <map>
#include <string>

#include "gantrix/api/v1alpha2/conversion.h"

namespace gantrix::api::v1alpha2 {
namespace {

namespace hub = ::gantrix::api::v1alpha6;

/// The last entry of each name in `items`.
template <typename T>
std::map<std::string_view, const T*> LastOfName(const ::pkg::api::runtime::SharedList<T>& items) {
  // Both the keys and the pointers refer into the storage of `items`, so the map is good only
  // while that storage is held and left unchanged.
  std::map<std::string_view, const T*> out;
  // For the names a, b, a the map ends with a at index 2 and b at index 1, as a later assignment
  // replaces the earlier pointer. A null list gives an empty map.
  if (items)
    for (const auto& item : *items) out[item.name] = &item;
  return out;
}

/// Gives `holder` storage of its own when it shares it with `other`: a step that writes into
/// what it holds must not write into the stored object.
template <typename T>
void Unshare(::pkg::api::runtime::Shared<T>& holder, const ::pkg::api::runtime::Shared<T>& other) {
  // A null holder stays null, and storage that is already separate is kept. The assignment drops
  // only this holder's reference, so `other` keeps the old storage.
  if (holder && holder.SharesWith(other)) holder = holder.Clone();
}

/// Gives each item of `list` what `put` takes from the last item of the same name in `from`;
/// `list` first gets storage of its own when it shares it with `from`.
template <typename T, typename Put>
void RestoreByName(::pkg::api::runtime::SharedList<T>& list, const ::pkg::api::runtime::SharedList<T>& from, Put put) {
  // Held here: `list` may be `from`, and unsharing would then release what `stored` points into.
  const auto held = from;
  // Points into `held`, which the writes below never reach, so `put` reads stored values even when
  // `list` started out as `from` itself.
  const auto stored = LastOfName(held);
  Unshare(list, held);
  // `list` must not be null here; both callers check that first. If `list` holds a, c and `from`
  // holds a, b, a, then a takes from the last stored a, c keeps what the conversion gave it, and b
  // is not added.
  for (auto& item : *list)
    if (auto it = stored.find(item.name); it != stored.end()) put(item, *it->second);
}

}  // namespace

// Overwrites without a test, as the other plain assignments among these steps do: an empty stored
// value replaces whatever `dst` had.
void restore_v1alpha6_VirtualMachineImage(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.image = src.spec.image;
  dst->spec.image_name = src.spec.image_name;
}

void restore_v1alpha6_VirtualMachineInstanceUUID(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.instance_uuid = src.spec.instance_uuid;
}

void restore_v1alpha6_VirtualMachineBiosUUID(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.bios_uuid = src.spec.bios_uuid;
}

// Creates the bootstrap and cloud-init records when `dst` lacks them, so a stored instance ID
// comes back even if the converted object has no bootstrap. An empty stored ID ends the step
// before a record is made.
void restore_v1alpha6_VirtualMachineBootstrapCloudInitInstanceID(hub::VirtualMachine* dst,
                                                                  const hub::VirtualMachine& src) {
  const auto& boot = src.spec.bootstrap;
  if (!boot || !boot->cloud_init || boot->cloud_init->instance_id.empty()) return;
  auto& out = dst->spec.bootstrap;
  if (!out) out.emplace();
  if (!out->cloud_init) out->cloud_init.emplace();
  out->cloud_init->instance_id = boot->cloud_init->instance_id;
}

// Fills only an existing cloud-init record. With no bootstrap in `dst` but an instance ID stored,
// the step before has just made that record and the flags land in it; with no ID stored there is
// no record, and the flags are dropped.
void restore_v1alpha6_VirtualMachineBootstrapCloudInitWaitOnNetwork(hub::VirtualMachine* dst,
                                                                     const hub::VirtualMachine& src) {
  const auto& boot = src.spec.bootstrap;
  // One of the two flags is enough to go on, and then both are copied, so the other is overwritten
  // with its stored state too.
  if (!boot || !boot->cloud_init || (!boot->cloud_init->wait_on_network4 && !boot->cloud_init->wait_on_network6))
    return;
  auto& out = dst->spec.bootstrap;
  if (!out || !out->cloud_init) return;
  out->cloud_init->wait_on_network4 = boot->cloud_init->wait_on_network4;
  out->cloud_init->wait_on_network6 = boot->cloud_init->wait_on_network6;
}

void restore_v1alpha6_VirtualMachineBootstrapLinuxPrep(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  const auto& boot = src.spec.bootstrap;
  auto& out = dst->spec.bootstrap;
  // Both sides need a Linux prep record: one that the converted object does not have is not
  // brought back from the stored one.
  if (!boot || !boot->linux_prep || !out || !out->linux_prep) return;
  const auto& from = *boot->linux_prep;
  auto& to = *out->linux_prep;
  to.expire_password_after_next_login = from.expire_password_after_next_login;
  to.password = from.password;
  to.script_text = from.script_text;
  to.customize_at_next_power_on = from.customize_at_next_power_on;
}

void restore_v1alpha6_VirtualMachineBootstrapSysprep(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  const auto& boot = src.spec.bootstrap;
  auto& out = dst->spec.bootstrap;
  if (!boot || !boot->sysprep || !out || !out->sysprep) return;
  const auto& from = *boot->sysprep;
  auto& to = *out->sysprep;
  // The inner record needs a test of its own, since the outer one may be there without it.
  // `customize_at_next_power_on` lies outside this test and is copied either way.
  if (from.sysprep && to.sysprep) {
    to.sysprep->expire_password_after_next_login = from.sysprep->expire_password_after_next_login;
    to.sysprep->script_text = from.sysprep->script_text;
  }
  to.customize_at_next_power_on = from.customize_at_next_power_on;
}

// Turns the flag on and never off: when the stored flag is not set, the step returns with `dst`
// untouched.
void restore_v1alpha6_VirtualMachineBootstrapDisabled(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  if (!src.spec.bootstrap || !src.spec.bootstrap->disabled) return;
  if (!dst->spec.bootstrap) dst->spec.bootstrap.emplace();
  dst->spec.bootstrap->disabled = true;
}

void restore_v1alpha6_VirtualMachineSpecNetworkDomainName(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  const auto& net = dst->spec.network;
  // A name already in `dst` wins: with "alpha" in `dst` and "beta" stored, "alpha" stays. The
  // stored name only fills a gap.
  if (net && !net->domain_name.empty()) return;
  if (!src.spec.network || src.spec.network->domain_name.empty()) return;
  if (!dst->spec.network) dst->spec.network.emplace();
  dst->spec.network->domain_name = src.spec.network->domain_name;
}

void restore_v1alpha6_VirtualMachineGuestID(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.guest_id = src.spec.guest_id;
}

void restore_v1alpha6_VirtualMachinePromoteDisksMode(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.promote_disks_mode = src.spec.promote_disks_mode;
}

void restore_v1alpha6_VirtualMachineBootOptions(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.boot_options = src.spec.boot_options;
}

void restore_v1alpha6_VirtualMachineVolumes(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  // `RestoreByName` dereferences the list, so a null one has to stop here. Null stored volumes
  // need no test, as they only give an empty lookup.
  if (!dst->spec.volumes) return;
  // A volume whose name is not among the stored ones keeps its converted values; for the others
  // these fields are overwritten together, unset values included.
  RestoreByName(dst->spec.volumes, src.spec.volumes, [](auto& volume, const auto& from) {
    volume.removable = from.removable;
    volume.application_type = from.application_type;
    volume.controller_bus_number = from.controller_bus_number;
    volume.controller_type = from.controller_type;
    volume.disk_mode = from.disk_mode;
    volume.sharing_mode = from.sharing_mode;
    volume.unit_number = from.unit_number;
  });
}

void restore_v1alpha6_VirtualMachineHardware(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.hardware = src.spec.hardware;
}

void restore_v1alpha6_VirtualMachinePolicies(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.policies = src.spec.policies;
}

void restore_v1alpha6_VirtualMachineCryptoVTPM(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  // The mode goes only into an existing record, so the step never adds a crypto section to `dst`.
  if (!dst->spec.crypto || !src.spec.crypto) return;
  dst->spec.crypto->vtpm_mode = src.spec.crypto->vtpm_mode;
}

void restore_v1alpha6_VirtualMachineAffinity(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.affinity = src.spec.affinity;
}

void restore_v1alpha6_VirtualMachineVolumeAttributesClassName(hub::VirtualMachine* dst,
                                                               const hub::VirtualMachine& src) {
  if (src.spec.volume_attributes_class_name.empty()) return;
  dst->spec.volume_attributes_class_name = src.spec.volume_attributes_class_name;
}

void restore_v1alpha6_VirtualMachineNetworkVLANs(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  // Null and empty stored lists count alike as nothing to restore, and neither clears what `dst`
  // holds.
  if (!src.spec.network || !src.spec.network->vla_ns || src.spec.network->vla_ns->empty()) return;
  if (!dst->spec.network) dst->spec.network.emplace();
  dst->spec.network->vla_ns = src.spec.network->vla_ns;
}

void restore_v1alpha6_VirtualMachineAdvanced(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  if (!src.spec.advanced) return;
  // The fields go one by one into the record of `dst`, new or existing, so anything else in it
  // stays as converted. Those assigned below are overwritten even where the stored value is unset.
  if (!dst->spec.advanced) dst->spec.advanced.emplace();
  const auto& from = *src.spec.advanced;
  auto& to = *dst->spec.advanced;
  to.prefer_ht_enabled = from.prefer_ht_enabled;
  to.huge_pages_1g_enabled = from.huge_pages_1g_enabled;
  to.time_tracker_low_latency_enabled = from.time_tracker_low_latency_enabled;
  to.cpu_affinity_exclusive_no_stats_enabled = from.cpu_affinity_exclusive_no_stats_enabled;
  to.dravo_swap_enabled = from.dravo_swap_enabled;
  to.pnuma_node_affinity = from.pnuma_node_affinity;
  to.extra_config = from.extra_config;
}

void restore_v1alpha6_VirtualMachineNetworkInterfaces(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  // Held here: `dst` may be `src`, and unsharing would then release the stored network.
  const auto from = src.spec.network;
  auto& to = dst->spec.network;
  if (!from || !from->interfaces || from->interfaces->empty()) return;
  // Interfaces are amended, never added. A network that an earlier step made just for the domain
  // name or the VLANs has none and ends here.
  if (!to || !to->interfaces || to->interfaces->empty()) return;
  // The network record must be separated before its list: `RestoreByName` may assign a new list to
  // `to->interfaces`, and on a shared record that would change the stored network as well. The
  // list is then tested for sharing on its own, as a cloned record may still hold the same one.
  Unshare(to, from);
  RestoreByName(to->interfaces, from->interfaces, [](auto& nic, const auto& old) {
    nic.ipam_modes = old.ipam_modes;
    nic.type = old.type;
    nic.vnuma_node_id = old.vnuma_node_id;
    nic.kovnic3 = old.kovnic3;
    nic.advanced_properties = old.advanced_properties;
  });
}

void restore_v1alpha6_VirtualMachineCurrentSnapshotName(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.current_snapshot_name = src.spec.current_snapshot_name;
}

void restore_v1alpha6_VirtualMachineResources(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.resources = src.spec.resources;
}

void restore_v1alpha6_VirtualMachineCPUAdvanced(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.cpu_advanced = src.spec.cpu_advanced;
}

void restore_v1alpha6_VirtualMachineMemoryAdvanced(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->spec.memory_advanced = src.spec.memory_advanced;
}

// Takes the whole status from the stored object, so nothing of the converted status survives. The
// steps before it write only to the spec.
void restore_v1alpha6_VirtualMachineStatus(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  dst->status = src.status;
}

// The cloud-init instance ID has to come before the network waits, which need the record it may
// create. Keep the size equal to the number of entries: too many do not compile, while too few
// leave null pointers at the end that `RestoreVirtualMachine` would call.
const VirtualMachineRestoreStep kVirtualMachineRestoreSteps[26] = {
    &restore_v1alpha6_VirtualMachineImage,
    &restore_v1alpha6_VirtualMachineInstanceUUID,
    &restore_v1alpha6_VirtualMachineBiosUUID,
    &restore_v1alpha6_VirtualMachineBootstrapCloudInitInstanceID,
    &restore_v1alpha6_VirtualMachineBootstrapCloudInitWaitOnNetwork,
    &restore_v1alpha6_VirtualMachineBootstrapLinuxPrep,
    &restore_v1alpha6_VirtualMachineBootstrapSysprep,
    &restore_v1alpha6_VirtualMachineBootstrapDisabled,
    &restore_v1alpha6_VirtualMachineSpecNetworkDomainName,
    &restore_v1alpha6_VirtualMachineGuestID,
    &restore_v1alpha6_VirtualMachinePromoteDisksMode,
    &restore_v1alpha6_VirtualMachineBootOptions,
    &restore_v1alpha6_VirtualMachineVolumes,
    &restore_v1alpha6_VirtualMachineHardware,
    &restore_v1alpha6_VirtualMachinePolicies,
    &restore_v1alpha6_VirtualMachineCryptoVTPM,
    &restore_v1alpha6_VirtualMachineAffinity,
    &restore_v1alpha6_VirtualMachineVolumeAttributesClassName,
    &restore_v1alpha6_VirtualMachineNetworkVLANs,
    &restore_v1alpha6_VirtualMachineAdvanced,
    &restore_v1alpha6_VirtualMachineNetworkInterfaces,
    &restore_v1alpha6_VirtualMachineCurrentSnapshotName,
    &restore_v1alpha6_VirtualMachineResources,
    &restore_v1alpha6_VirtualMachineCPUAdvanced,
    &restore_v1alpha6_VirtualMachineMemoryAdvanced,
    &restore_v1alpha6_VirtualMachineStatus,
};

// Runs the whole table with no early end; a step with nothing to do returns on its own. `dst` must
// not be null, as the steps dereference it untested.
void RestoreVirtualMachine(hub::VirtualMachine* dst, const hub::VirtualMachine& src) {
  for (auto step : kVirtualMachineRestoreSteps) step(dst, src);
}

void restoreV1alpha6VirtualMachinePublishRequestBackoffLimit(hub::VirtualMachinePublishRequest* dst,
                                                             const hub::VirtualMachinePublishRequest& src) {
  dst->spec.backoff_limit = src.spec.backoff_limit;
}

void restoreV1alpha6VirtualMachineServiceIPFamilies(hub::VirtualMachineService* dst,
                                                    const hub::VirtualMachineService& src) {
  dst->spec.ip_families = src.spec.ip_families;
  dst->spec.ip_family_policy = src.spec.ip_family_policy;
}

void restoreV1alpha6VirtualMachineServiceStatus(hub::VirtualMachineService* dst, const hub::VirtualMachineService& src) {
  dst->status = src.status;
}

void RestoreVirtualMachinePublishRequest(hub::VirtualMachinePublishRequest* dst,
                                         const hub::VirtualMachinePublishRequest& src) {
  restoreV1alpha6VirtualMachinePublishRequestBackoffLimit(dst, src);
}

// The two steps write to separate parts, spec and status, so their order does not matter.
void RestoreVirtualMachineService(hub::VirtualMachineService* dst, const hub::VirtualMachineService& src) {
  restoreV1alpha6VirtualMachineServiceIPFamilies(dst, src);
  restoreV1alpha6VirtualMachineServiceStatus(dst, src);
}

}  // namespace gantrix::api::v1alpha2
