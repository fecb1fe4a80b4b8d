#pragma once
// The datastore system of a host: the datastores it mounts. New datastores come back as
// wrappers with no inventory or datacenter path; tasks are not waited for.

#include <memory>
#include <string>
#include <string_view>

#include "platform/rtype/value.h"
#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/HostNasVolumeSpec.gen.h"
#include "stratolink/oxla25/types/records/HostScsiDisk.gen.h"
#include "stratolink/oxla25/types/records/KelfsDatastoreCreateSpec.gen.h"
#include "stratolink/oxla25/types/records/KelfsDatastoreOption.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::object {

class Datastore;

class HostDatastoreSystem : public Common {
 public:
  using Common::Common;

  errors::Result<std::shared_ptr<Datastore>> CreateLocalDatastore(const Context& ctx,
                                                                  std::string_view name,
                                                                  std::string_view path) const;
  errors::Result<std::shared_ptr<Datastore>> CreateNasDatastore(
      const Context& ctx, const oxtypes::HostNasVolumeSpec& spec) const;
  errors::Result<std::shared_ptr<Datastore>> CreateKelfsDatastore(
      const Context& ctx, const oxtypes::KelfsDatastoreCreateSpec& spec) const;
  /// Removes the datastore from the host.
  errors::Status Remove(const Context& ctx, const Datastore& ds) const;
  /// The disks a cluster file-system datastore may be made on (no datastore is sent).
  errors::Result<::platform::rtype::List<oxtypes::HostScsiDisk>> QueryAvailableDisksForKelfs(
      const Context& ctx) const;
  /// The creation options for the device (no file-system major version is sent).
  errors::Result<::platform::rtype::List<oxtypes::KelfsDatastoreOption>>
  QueryKelfsDatastoreCreateOptions(const Context& ctx, std::string_view device_path) const;
  /// Starts re-signaturing the volume of the extents.
  errors::Result<std::shared_ptr<Task>> ResignatureUnresolvedKelfsVolumes(
      const Context& ctx, const ::platform::rtype::List<std::string>& extent_device_paths) const;
};

std::shared_ptr<HostDatastoreSystem> NewHostDatastoreSystem(
    ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object
