#pragma once
// The storage-cluster systems of a host: the cluster's own settings and its objects.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtype/value.h"
#include "stratolink/object/common.h"
#include "stratolink/object/stovra_obj_ext_attrs.h"
#include "stratolink/oxla25/types/records/HostStovraInternalSystemDeleteStovraObjectsResult.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/StovraHostConfigInfo.gen.h"
#include "stratolink/oxla25/types/records/StovraHostConfigInfoNetworkInfoPortConfig.gen.h"

namespace stratolink::object {

/// The cluster's storage objects as the host sees them.
class HostStovraInternalSystem : public Common {
 public:
  using Common::Common;

  /// The identifiers the filter selects: uuids (none sent when empty), limit (always sent, 0
  /// too) and version (not sent when 0).
  errors::Result<::platform::rtype::List<std::string>> QueryStovraObjectUuidsByFilter(
      const Context& ctx, const ::platform::rtype::List<std::string>& uuids, std::int32_t limit,
      std::int32_t version) const;
  /// The descriptions of the objects, read from the JSON text of the reply (see
  /// DecodeStovraObjExtAttrs); the text null gives a nil map.
  errors::Result<StovraObjExtAttrsMap> GetStovraObjExtAttrs(
      const Context& ctx, const ::platform::rtype::List<std::string>& uuids) const;
  /// Deletes the objects; an absent force is not sent.
  errors::Result<
      ::platform::rtype::List<oxtypes::HostStovraInternalSystemDeleteStovraObjectsResult>>
  DeleteStovraObjects(const Context& ctx, const ::platform::rtype::List<std::string>& uuids,
                      const ::platform::rtype::Opt<bool>& force) const;
};

std::shared_ptr<HostStovraInternalSystem> NewHostStovraInternalSystem(
    ClientRef c, const oxtypes::ManagedObjectReference& ref);

class HostVirtualNicManager;

/// The host's part in the cluster.
class HostStovraSystem : public Common {
 public:
  using Common::Common;

  /// Starts updating the host's cluster configuration; not waited for.
  errors::Result<std::shared_ptr<Task>> Update(const Context& ctx,
                                               const oxtypes::StovraHostConfigInfo& config) const;

 private:
  friend class HostVirtualNicManager;
  /// Reads the cluster port list, drops every entry of device, appends one (without IP
  /// configuration) when enabling, applies the network information alone and waits for the
  /// task. A configuration without network information is an error, and nothing is updated.
  errors::Status updateVnic(const Context& ctx, std::string_view device, bool enable) const;
};

std::shared_ptr<HostStovraSystem> NewHostStovraSystem(ClientRef c,
                                                      const oxtypes::ManagedObjectReference& ref);

namespace detail {

/// The ports without any of device, followed, when enabling, by one of device alone.
::platform::rtype::List<oxtypes::StovraHostConfigInfoNetworkInfoPortConfig> StovraPortsWith(
    const ::platform::rtype::List<oxtypes::StovraHostConfigInfoNetworkInfoPortConfig>& ports,
    std::string_view device, bool enable);

}  // namespace detail

}  // namespace stratolink::object
