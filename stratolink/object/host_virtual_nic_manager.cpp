/*
 * Reads a host's virtual NIC manager and changes which virtual NIC carries a kind of traffic.
 * Selecting and deselecting share one split: the storage-cluster type goes through stovraVnic to
 * another system of the same host, and other types become one request on this manager's own
 * reference.
 */
#include "stratolink/object/host_virtual_nic_manager.h"

#include "stratolink/object/calls.h"
#include "stratolink/object/host_config_manager.h"
#include "stratolink/object/host_stovra_system.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/DeselectVnicForNicType.gen.h"
#include "stratolink/oxla25/types/records/DeselectVnicForNicTypeResponse.gen.h"
#include "stratolink/oxla25/types/records/SelectVnicForNicType.gen.h"
#include "stratolink/oxla25/types/records/SelectVnicForNicTypeResponse.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace mo = ::stratolink::oxla25::mo;
using detail::StatusOf;

namespace {

/// Storage-cluster traffic is chosen through the host's storage-cluster system, not this manager.
constexpr std::string_view kStovraNicType = "stovra";

}  // namespace

errors::Result<oxtypes::HostVirtualNicManagerInfo> HostVirtualNicManager::Info(
    const Context& ctx) const {
  auto m = detail::Read<mo::HostVirtualNicManager>(*this, ctx, "info", detail::Need::kValues);
  if (!m) return errors::Fail(std::move(m.error()));
  // Moved out, since the record read is local to this call.
  return std::move(m->Info);
}

errors::Status HostVirtualNicManager::stovraVnic(const Context& ctx, std::string_view device,
                                                 bool enable) const {
  // Starts from the host's reference, because r_ names the NIC manager itself. The system is
  // looked up anew on each call, and a failed lookup is returned before any update.
  auto sys = NewHostConfigManager(c_, Host->Reference())->StovraSystem(ctx);
  if (!sys) return errors::Fail(std::move(sys.error()));
  return (*sys)->updateVnic(ctx, device, enable);
}

errors::Status HostVirtualNicManager::SelectVnic(const Context& ctx, std::string_view nic_type,
                                                 std::string_view device) const {
  // The match is exact, so "Stovra" would be sent to the server as an ordinary type.
  if (nic_type == kStovraNicType) return stovraVnic(ctx, device, true);
  oxtypes::SelectVnicForNicType req;
  req.This = r_;
  req.NicType = nic_type;
  req.Device = device;
  return StatusOf(methods::SelectVnicForNicType(ctx, *c_, req));
}

errors::Status HostVirtualNicManager::DeselectVnic(const Context& ctx, std::string_view nic_type,
                                                   std::string_view device) const {
  // Takes the same split as SelectVnic, so that a storage-cluster selection is removed where it
  // was made.
  if (nic_type == kStovraNicType) return stovraVnic(ctx, device, false);
  oxtypes::DeselectVnicForNicType req;
  req.This = r_;
  req.NicType = nic_type;
  req.Device = device;
  return StatusOf(methods::DeselectVnicForNicType(ctx, *c_, req));
}

}  // namespace stratolink::object
