#pragma once
// A virtual machine's or compute resource's environment browser: the configuration options and
// targets the hosts offer.

#include <memory>

#include "platform/rtype/value.h"
#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/ConfigTarget.gen.h"
#include "stratolink/oxla25/types/records/EnvironmentBrowserConfigOptionQuerySpec.gen.h"
#include "stratolink/oxla25/types/records/HostCapability.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConfigOption.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConfigOptionDescriptor.gen.h"

namespace stratolink::object {

class HostSystem;

class EnvironmentBrowser : public Common {
 public:
  using Common::Common;

  /// What a machine may use on the browser's hosts, or on the host when one is given (datastores,
  /// networks, devices, limits); null when the server returns none.
  errors::Result<std::shared_ptr<oxtypes::ConfigTarget>> QueryConfigTarget(
      const Context& ctx, const HostSystem* host = nullptr) const;
  /// The capabilities of the browser's hosts, or of the host when one is given; null when the
  /// server returns none.
  errors::Result<std::shared_ptr<oxtypes::HostCapability>> QueryTargetCapabilities(
      const Context& ctx, const HostSystem* host = nullptr) const;
  /// The configuration option the spec selects (QueryConfigOptionEx; the server's default without
  /// one); null when the server returns none.
  errors::Result<std::shared_ptr<oxtypes::VirtualMachineConfigOption>> QueryConfigOption(
      const Context& ctx,
      const ::platform::rtype::Opt<oxtypes::EnvironmentBrowserConfigOptionQuerySpec>& spec = {})
      const;
  /// The configuration options there are, possibly none.
  errors::Result<::platform::rtype::List<oxtypes::VirtualMachineConfigOptionDescriptor>>
  QueryConfigOptionDescriptor(const Context& ctx) const;
};

std::shared_ptr<EnvironmentBrowser> NewEnvironmentBrowser(
    ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object
