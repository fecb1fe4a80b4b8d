#pragma once
// The server's virtual disk manager: works on virtual disk files by name. Names are the bracket
// texts of datastore paths ("[ds1] vm1/disk.vmdk"), sent as they are; each comes with an optional
// datacenter, whose reference is sent when one is given and left out otherwise. The operations
// that start a server task return it without waiting, except QueryVirtualDiskInfo.
//
//   auto vdm = NewVirtualDiskManager(client);
//   auto task = vdm->CopyVirtualDisk(ctx, "[ds1] a.vmdk", dc, "[ds1] b.vmdk", dc, nullptr, false);
//   auto st = (*task)->Wait(ctx);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/VirtualDiskSpec.gen.h"

namespace stratolink::internal {
struct VirtualDiskInfo;
}  // namespace stratolink::internal

namespace stratolink::object {

class Datacenter;

class VirtualDiskManager : public Common {
 public:
  using Common::Common;

  errors::Result<std::shared_ptr<Task>> CreateVirtualDisk(
      const Context& ctx, std::string_view name, const Datacenter* dc,
      const ::platform::rtype::Iface<oxtypes::VirtualDiskSpec>& spec) const;
  /// spec: none (not sent) or the destination's disk spec; force is always sent.
  errors::Result<std::shared_ptr<Task>> CopyVirtualDisk(
      const Context& ctx, std::string_view source_name, const Datacenter* source_dc,
      std::string_view dest_name, const Datacenter* dest_dc,
      const ::platform::rtype::Iface<oxtypes::VirtualDiskSpec>& spec, bool force) const;
  /// Never sends a profile.
  errors::Result<std::shared_ptr<Task>> MoveVirtualDisk(
      const Context& ctx, std::string_view source_name, const Datacenter* source_dc,
      std::string_view dest_name, const Datacenter* dest_dc, bool force) const;
  /// eager_zero: sent only when given (false too).
  errors::Result<std::shared_ptr<Task>> ExtendVirtualDisk(const Context& ctx, std::string_view name,
                                                          const Datacenter* dc,
                                                          std::int64_t capacity_kb,
                                                          std::optional<bool> eager_zero) const;
  errors::Result<std::shared_ptr<Task>> DeleteVirtualDisk(const Context& ctx, std::string_view name,
                                                          const Datacenter* dc) const;
  errors::Result<std::shared_ptr<Task>> InflateVirtualDisk(const Context& ctx,
                                                           std::string_view name,
                                                           const Datacenter* dc) const;
  /// copy: sent only when given.
  errors::Result<std::shared_ptr<Task>> ShrinkVirtualDisk(const Context& ctx, std::string_view name,
                                                          const Datacenter* dc,
                                                          std::optional<bool> copy) const;
  /// The disk's UUID; empty, and no error, when the reply holds none.
  errors::Result<std::string> QueryVirtualDiskUuid(const Context& ctx, std::string_view name,
                                                   const Datacenter* dc) const;
  errors::Status SetVirtualDiskUuid(const Context& ctx, std::string_view name, const Datacenter* dc,
                                    std::string_view uuid) const;

  /// The disk and, with include_parents, the disks of its chain: the internal query's task,
  /// waited for here without progress. A task whose result is not a list of disk information is
  /// an error.
  errors::Result<std::vector<::stratolink::internal::VirtualDiskInfo>> QueryVirtualDiskInfo(
      const Context& ctx, std::string_view name, const Datacenter* dc, bool include_parents) const;
  /// Starts making a child disk of the parent (the internal method CreateChildDisk_Task); a
  /// linked clone shares the parent's data.
  errors::Result<std::shared_ptr<Task>> CreateChildDisk(
      const Context& ctx, std::string_view parent_name, const Datacenter* parent_dc,
      std::string_view child_name, const Datacenter* child_dc, bool linked_clone) const;
};

/// The disk manager that the client's service content names. A service content without one
/// gives a wrapper on an empty reference, whose operations fail without a call ("the service
/// content names no virtual disk manager").
std::shared_ptr<VirtualDiskManager> NewVirtualDiskManager(ClientRef c);

}  // namespace stratolink::object
