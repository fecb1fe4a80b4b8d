// Operations that wait for the property collector; they come with it.
#include "stratolink/object/network.h"

namespace stratolink::object {

namespace {
// The operations below ignore their context and return this error without sending a request, so a
// caller gets a failed Result to check, not a null backing or summary.
errors::Error Pending() { return errors::New("not available yet: needs the property collector"); }
}  // namespace

errors::Result<BackingInfoSlot> Network::EthernetCardBackingInfo(const Context&) const { return errors::Fail(Pending()); }
errors::Result<std::shared_ptr<oxtypes::OpaqueNetworkSummary>> OpaqueNetwork::Summary(const Context&) const {
  return errors::Fail(Pending());
}
errors::Result<BackingInfoSlot> OpaqueNetwork::EthernetCardBackingInfo(const Context&) const {
  return errors::Fail(Pending());
}
errors::Result<BackingInfoSlot> DistributedVirtualPortgroup::EthernetCardBackingInfo(const Context&) const {
  return errors::Fail(Pending());
}

}  // namespace stratolink::object
