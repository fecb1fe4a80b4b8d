#pragma once
// The storage system of a host: its disks, partitions and volumes. Each operation is one remote
// call; the tasks started are not waited for.

#include <memory>
#include <string_view>

#include "platform/rtype/value.h"
#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/HostDiskPartitionInfo.gen.h"
#include "stratolink/oxla25/types/records/HostDiskPartitionLayout.gen.h"
#include "stratolink/oxla25/types/records/HostDiskPartitionSpec.gen.h"
#include "stratolink/oxla25/types/records/HostUnresolvedKelfsVolume.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::object {

class HostStorageSystem : public Common {
 public:
  using Common::Common;

  /// The first partition information the host gives for the device; "no partition info" when
  /// it gives none.
  errors::Result<oxtypes::HostDiskPartitionInfo> RetrieveDiskPartitionInfo(
      const Context& ctx, std::string_view device_path) const;
  /// The partition information the layout would give (no partition format is sent).
  errors::Result<oxtypes::HostDiskPartitionInfo> ComputeDiskPartitionInfo(
      const Context& ctx, std::string_view device_path,
      const oxtypes::HostDiskPartitionLayout& layout) const;
  /// Writes the partition table (UpdateDiskPartitions).
  errors::Status UpdateDiskPartitionInfo(const Context& ctx, std::string_view device_path,
                                         const oxtypes::HostDiskPartitionSpec& spec) const;
  errors::Status RescanAllHba(const Context& ctx) const;
  errors::Status Refresh(const Context& ctx) const;
  errors::Status RescanKelfs(const Context& ctx) const;
  errors::Result<std::shared_ptr<Task>> MarkAsSsd(const Context& ctx, std::string_view uuid) const;
  errors::Result<std::shared_ptr<Task>> MarkAsNonSsd(const Context& ctx,
                                                     std::string_view uuid) const;
  errors::Result<std::shared_ptr<Task>> MarkAsLocal(const Context& ctx,
                                                    std::string_view uuid) const;
  errors::Result<std::shared_ptr<Task>> MarkAsNonLocal(const Context& ctx,
                                                       std::string_view uuid) const;
  errors::Status AttachScsiLun(const Context& ctx, std::string_view uuid) const;
  /// The copied or snapshot volumes the host sees (may be none).
  errors::Result<::platform::rtype::List<oxtypes::HostUnresolvedKelfsVolume>>
  QueryUnresolvedKelfsVolumes(const Context& ctx) const;
  errors::Status UnmountKelfsVolume(const Context& ctx, std::string_view uuid) const;
};

std::shared_ptr<HostStorageSystem> NewHostStorageSystem(ClientRef c,
                                                        const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object
