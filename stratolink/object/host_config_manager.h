#pragma once
// The configuration manager of a host: the way to the host's sub-managers. Each accessor reads
// the one reference the host publishes under "configManager." and wraps it; nothing is cached.

#include <initializer_list>
#include <memory>
#include <string_view>

#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::object {

class HostAccountManager;
class HostCertificateManager;
class HostDatastoreSystem;
class HostDateTimeSystem;
class HostFirewallSystem;
class HostNetworkSystem;
class HostServiceSystem;
class HostStorageSystem;
class HostStovraInternalSystem;
class HostStovraSystem;
class HostVirtualNicManager;
class OptionManager;

/// Its reference is the host's own. A sub-manager the host does not publish gives
/// "<host> configManager.<name> is nil", or ErrUnsupportedFeature itself for the ones that only
/// some products and versions have (the storage-cluster systems, accounts and certificates).
class HostConfigManager : public Common {
 public:
  using Common::Common;

  errors::Result<std::shared_ptr<HostDatastoreSystem>> DatastoreSystem(const Context& ctx) const;
  errors::Result<std::shared_ptr<HostNetworkSystem>> NetworkSystem(const Context& ctx) const;
  errors::Result<std::shared_ptr<HostFirewallSystem>> FirewallSystem(const Context& ctx) const;
  errors::Result<std::shared_ptr<HostStorageSystem>> StorageSystem(const Context& ctx) const;
  /// The manager, with the host as its Host.
  errors::Result<std::shared_ptr<HostVirtualNicManager>> VirtualNicManager(
      const Context& ctx) const;
  errors::Result<std::shared_ptr<HostStovraSystem>> StovraSystem(const Context& ctx) const;
  errors::Result<std::shared_ptr<HostStovraInternalSystem>> StovraInternalSystem(
      const Context& ctx) const;
  /// The host's account manager, else the one the client's service content names.
  errors::Result<std::shared_ptr<HostAccountManager>> AccountManager(const Context& ctx) const;
  /// The host's advanced options (read from "advancedOption").
  errors::Result<std::shared_ptr<object::OptionManager>> OptionManager(const Context& ctx) const;
  errors::Result<std::shared_ptr<HostServiceSystem>> ServiceSystem(const Context& ctx) const;
  /// The manager, with the host as its Host.
  errors::Result<std::shared_ptr<HostCertificateManager>> CertificateManager(
      const Context& ctx) const;
  errors::Result<std::shared_ptr<HostDateTimeSystem>> DateTimeSystem(const Context& ctx) const;

 private:
  /// The reference of the host's property "configManager.<name>", which must name a manager of
  /// kind (an entry holding another type than a reference is passed over). Without one:
  /// ErrUnsupportedFeature when flags is exactly {true}, otherwise the missing-reference error. A
  /// read error passes unchanged.
  errors::Result<oxtypes::ManagedObjectReference> reference(
      const Context& ctx, std::string_view name, std::string_view kind,
      std::initializer_list<bool> flags = {}) const;
};

std::shared_ptr<HostConfigManager> NewHostConfigManager(ClientRef c,
                                                        const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object
