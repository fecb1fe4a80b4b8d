/*
 * Reaches a host's sub-managers through the reference properties that the host publishes. An
 * accessor has reference() read one property of r_, the host's own reference, and hands the
 * outcome to the factory of the wanted wrapper. WrapSubManager joins the two steps where the
 * factory takes just a client and a reference; accessors that also need the host, or have a second
 * source, do it by hand. Each call reads anew, and a read error reaches the caller as it came.
 */
#include "stratolink/object/host_config_manager.h"

#include <string>

#include "stratolink/object/calls.h"
#include "stratolink/object/errors.h"
#include "stratolink/object/host_certificate_manager.h"
#include "stratolink/object/host_datastore_system.h"
#include "stratolink/object/host_network_system.h"
#include "stratolink/object/host_services.h"
#include "stratolink/object/host_storage_system.h"
#include "stratolink/object/host_stovra_system.h"
#include "stratolink/object/host_virtual_nic_manager.h"
#include "stratolink/object/option_manager.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/mo/kind.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::object {

namespace rt = ::platform::rtype;

errors::Result<oxtypes::ManagedObjectReference> HostConfigManager::reference(
    const Context& ctx, std::string_view name, std::string_view kind,
    std::initializer_list<bool> flags) const {
  // For the name "networkSystem" this is "configManager.networkSystem". The same string is asked
  // for, compared with the reply and put in the error text, so the three cannot drift apart.
  const std::string path = "configManager." + std::string(name);
  rt::List<oxtypes::ObjectContent> content;
  if (auto st = detail::ReadObject(c_, ctx, r_, {{path, kind}}, detail::Need::kObject, &content);
      !st)
    return errors::Fail(st.error());
  // The entry is matched by name, not by position, so other properties in the reply do no harm.
  // The first match that holds a reference wins.
  for (const auto& o : content)
    for (const auto& p : o.PropSet)
      if (p.Name == path)
        if (const auto* ref = p.Val.As<oxtypes::ManagedObjectReference>()) return *ref;
  // Just the one-element list {true} selects the shared error: {}, {false} and {true, true} all go
  // on to the "is nil" text below.
  if (flags.size() == 1 && *flags.begin()) return errors::Fail(ErrUnsupportedFeature);
  return errors::Fail(errors::Errorf("{} {} is nil", ::stratolink::oxla25::mo::Shown(r_), path));
}

namespace {

/// The wrapper make gives for the reference, or the error of the look-up.
template <class W>
errors::Result<std::shared_ptr<W>> WrapSubManager(
    const ClientRef& c, errors::Result<oxtypes::ManagedObjectReference> ref,
    std::shared_ptr<W> (*make)(ClientRef, const oxtypes::ManagedObjectReference&)) {
  // ref was taken by value, so its error can be moved out without touching anything of the
  // caller's.
  if (!ref) return errors::Fail(std::move(ref.error()));
  return make(c, *ref);
}

}  // namespace

errors::Result<std::shared_ptr<HostDatastoreSystem>> HostConfigManager::DatastoreSystem(
    const Context& ctx) const {
  return WrapSubManager(c_, reference(ctx, "datastoreSystem", "HostDatastoreSystem"),
                        &NewHostDatastoreSystem);
}

errors::Result<std::shared_ptr<HostNetworkSystem>> HostConfigManager::NetworkSystem(
    const Context& ctx) const {
  return WrapSubManager(c_, reference(ctx, "networkSystem", "HostNetworkSystem"),
                        &NewHostNetworkSystem);
}

errors::Result<std::shared_ptr<HostFirewallSystem>> HostConfigManager::FirewallSystem(
    const Context& ctx) const {
  return WrapSubManager(c_, reference(ctx, "firewallSystem", "HostFirewallSystem"),
                        &NewHostFirewallSystem);
}

errors::Result<std::shared_ptr<HostStorageSystem>> HostConfigManager::StorageSystem(
    const Context& ctx) const {
  return WrapSubManager(c_, reference(ctx, "storageSystem", "HostStorageSystem"),
                        &NewHostStorageSystem);
}

errors::Result<std::shared_ptr<HostVirtualNicManager>> HostConfigManager::VirtualNicManager(
    const Context& ctx) const {
  // WrapSubManager accepts factories of two arguments only. This one takes r_ as a third, so that
  // the manager knows its host, and the error check is written out here.
  auto ref = reference(ctx, "virtualNicManager", "HostVirtualNicManager");
  if (!ref) return errors::Fail(std::move(ref.error()));
  return NewHostVirtualNicManager(c_, *ref, r_);
}

errors::Result<std::shared_ptr<HostStovraSystem>> HostConfigManager::StovraSystem(
    const Context& ctx) const {
  return WrapSubManager(c_, reference(ctx, "stovraSystem", "HostStovraSystem", {true}),
                        &NewHostStovraSystem);
}

errors::Result<std::shared_ptr<HostStovraInternalSystem>> HostConfigManager::StovraInternalSystem(
    const Context& ctx) const {
  return WrapSubManager(c_,
                        reference(ctx, "stovraInternalSystem", "HostStovraInternalSystem", {true}),
                        &NewHostStovraInternalSystem);
}

errors::Result<std::shared_ptr<HostAccountManager>> HostConfigManager::AccountManager(
    const Context& ctx) const {
  auto ref = reference(ctx, "accountManager", "HostLocalAccountManager", {true});
  // The host's own manager wins, even when the service content names one too. The fallback below
  // depends on {true} above, since a missing entry would otherwise give another error and never
  // match.
  if (ref) return NewHostAccountManager(c_, *ref);
  // A management server keeps the accounts itself: its service content names the manager.
  if (ref.error() == ErrUnsupportedFeature && c_->ServiceContent.AccountManager)
    return NewHostAccountManager(c_, *c_->ServiceContent.AccountManager);
  // Reached when neither source has a manager, and also for a failed read, which must not be
  // hidden behind the server's accounts.
  return errors::Fail(std::move(ref.error()));
}

errors::Result<std::shared_ptr<object::OptionManager>> HostConfigManager::OptionManager(
    const Context& ctx) const {
  // The property is called "advancedOption", unlike the accessor and the kind.
  return WrapSubManager(c_, reference(ctx, "advancedOption", "OptionManager"), &NewOptionManager);
}

errors::Result<std::shared_ptr<HostServiceSystem>> HostConfigManager::ServiceSystem(
    const Context& ctx) const {
  return WrapSubManager(c_, reference(ctx, "serviceSystem", "HostServiceSystem"),
                        &NewHostServiceSystem);
}

errors::Result<std::shared_ptr<HostCertificateManager>> HostConfigManager::CertificateManager(
    const Context& ctx) const {
  auto ref = reference(ctx, "certificateManager", "HostCertificateManager", {true});
  if (!ref) return errors::Fail(std::move(ref.error()));
  return NewHostCertificateManager(c_, *ref, r_);
}

errors::Result<std::shared_ptr<HostDateTimeSystem>> HostConfigManager::DateTimeSystem(
    const Context& ctx) const {
  return WrapSubManager(c_, reference(ctx, "dateTimeSystem", "HostDateTimeSystem"),
                        &NewHostDateTimeSystem);
}

}  // namespace stratolink::object
