#pragma once
// A host's account, date and time, firewall and service managers. Each operation is one remote
// call or one property read; the host checks the arguments.

#include <memory>
#include <string_view>

#include "platform/rtype/value.h"
#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/HostAccountSpec.gen.h"
#include "stratolink/oxla25/types/records/HostDateTimeConfig.gen.h"
#include "stratolink/oxla25/types/records/HostFirewallInfo.gen.h"
#include "stratolink/oxla25/types/records/HostService.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::object {

/// The local user accounts of a host.
class HostAccountManager : public Common {
 public:
  using Common::Common;

  /// The user element names the type HostAccountSpec.
  errors::Status Create(const Context& ctx, const oxtypes::HostAccountSpec& user) const;
  errors::Status Update(const Context& ctx, const oxtypes::HostAccountSpec& user) const;
  errors::Status Remove(const Context& ctx, std::string_view name) const;
};

std::shared_ptr<HostAccountManager> NewHostAccountManager(
    ClientRef c, const oxtypes::ManagedObjectReference& ref);

/// The clock and time service settings of a host.
class HostDateTimeSystem : public Common {
 public:
  using Common::Common;

  errors::Status UpdateConfig(const Context& ctx, const oxtypes::HostDateTimeConfig& config) const;
  /// Sets the host's clock.
  errors::Status Update(const Context& ctx, const ::platform::rtype::Time& date) const;
  /// The host's clock.
  errors::Result<::platform::rtype::Time> Query(const Context& ctx) const;
};

std::shared_ptr<HostDateTimeSystem> NewHostDateTimeSystem(
    ClientRef c, const oxtypes::ManagedObjectReference& ref);

/// The firewall rule sets of a host.
class HostFirewallSystem : public Common {
 public:
  using Common::Common;

  errors::Status DisableRuleset(const Context& ctx, std::string_view id) const;
  errors::Status EnableRuleset(const Context& ctx, std::string_view id) const;
  errors::Status Refresh(const Context& ctx) const;
  /// The host's "firewallInfo", its rule sets in the server's order; absent (and no error) when
  /// the host reports none.
  errors::Result<::platform::rtype::Opt<oxtypes::HostFirewallInfo>> Info(const Context& ctx) const;
};

std::shared_ptr<HostFirewallSystem> NewHostFirewallSystem(
    ClientRef c, const oxtypes::ManagedObjectReference& ref);

/// The services running on a host.
class HostServiceSystem : public Common {
 public:
  using Common::Common;

  errors::Status Start(const Context& ctx, std::string_view id) const;
  errors::Status Stop(const Context& ctx, std::string_view id) const;
  errors::Status Restart(const Context& ctx, std::string_view id) const;
  /// Sends the policy text as it is ("on", "automatic", "off" or anything else).
  errors::Status UpdatePolicy(const Context& ctx, std::string_view id,
                              std::string_view policy) const;
  /// The host's services ("serviceInfo.service") in the server's order; none is no error.
  errors::Result<::platform::rtype::List<oxtypes::HostService>> Service(const Context& ctx) const;
};

std::shared_ptr<HostServiceSystem> NewHostServiceSystem(ClientRef c,
                                                        const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object
