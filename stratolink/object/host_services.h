#pragma once
// A host's account, date and time, firewall and service managers.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

/// The local user accounts of a host.
class HostAccountManager : public Common {
 public:
  using Common::Common;
};

std::shared_ptr<HostAccountManager> NewHostAccountManager(ClientRef c, const oxtypes::ManagedObjectReference& ref);

/// The clock and time service settings of a host.
class HostDateTimeSystem : public Common {
 public:
  using Common::Common;
};

std::shared_ptr<HostDateTimeSystem> NewHostDateTimeSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref);

/// The firewall rule sets of a host.
class HostFirewallSystem : public Common {
 public:
  using Common::Common;
};

std::shared_ptr<HostFirewallSystem> NewHostFirewallSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref);

/// The services running on a host.
class HostServiceSystem : public Common {
 public:
  using Common::Common;
};

std::shared_ptr<HostServiceSystem> NewHostServiceSystem(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object
