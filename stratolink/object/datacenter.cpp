/*
 * Reads a datacenter's four folder references and wraps them with inventory paths, and powers on a
 * list of machines either through one server task or one by one. Both methods work from the
 * wrapper's client and reference and leave the wrapper itself unchanged. Callers of the power-on
 * must test the returned pointer as well as the error, because the one-by-one route succeeds with
 * a null task.
 */
#include "stratolink/object/datacenter.h"

#include <string_view>
#include <utility>

#include "platform/gocompat/path.h"
#include "stratolink/fault/fault.h"
#include "stratolink/object/calls.h"
#include "stratolink/object/task.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/InvalidPowerState.gen.h"
#include "stratolink/oxla25/types/records/PowerOnMultiVM_Task.gen.h"
#include "stratolink/oxla25/types/records/PowerOnMultiVM_TaskResponse.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace rt = ::platform::rtype;

errors::Result<DatacenterFolders> Datacenter::Folders(const Context& ctx) const {
  ::stratolink::oxla25::mo::Datacenter dc;
  if (auto st = detail::ReadObject(c_, ctx, r_,
                                   {"name",
                                    {"vmFolder", "Folder"},
                                    {"hostFolder", "Folder"},
                                    {"datastoreFolder", "Folder"},
                                    {"networkFolder", "Folder"}},
                                   detail::Need::kObject, &dc);
      !st)
    return errors::Fail(st.error());
  const std::pair<const oxtypes::ManagedObjectReference*, std::string_view> refs[] = {
      {&dc.VmFolder, "vmFolder"}, {&dc.HostFolder, "hostFolder"}, {&dc.DatastoreFolder, "datastoreFolder"},
      {&dc.NetworkFolder, "networkFolder"}};
  // One empty reference fails the whole call, so a returned DatacenterFolders was built from four
  // filled references.
  for (const auto& [ref, property] : refs)
    if (detail::Empty(*ref)) return errors::Fail(errors::Errorf("{}: the reply holds no {}", ::stratolink::oxla25::mo::Shown(r_), property));
  // The name is checked only when it is about to become a path element; with InventoryPath set it
  // is not used.
  if (InventoryPath.empty())
    if (auto st = detail::PathElement(dc.ManagedEntity.Name, r_); !st) return errors::Fail(std::move(st.error()));
  // A datacenter named dc1 without a path gives "/dc1", so its machines' folder becomes "/dc1/vm";
  // with InventoryPath "/east/dc1" that is "/east/dc1/vm".
  const std::string path = InventoryPath.empty() ? "/" + dc.ManagedEntity.Name : InventoryPath;
  auto folder = [&](const oxtypes::ManagedObjectReference& ref, std::string_view under) {
    auto f = NewFolder(c_, ref);
    f->SetInventoryPath(::platform::gocompat::JoinPath({path, under}));
    return f;
  };
  return DatacenterFolders{folder(dc.VmFolder, "vm"), folder(dc.HostFolder, "host"),
                           folder(dc.DatastoreFolder, "datastore"), folder(dc.NetworkFolder, "network")};
}

errors::Result<std::shared_ptr<Task>> Datacenter::PowerOnVM(const Context& ctx,
                                                           const rt::List<oxtypes::ManagedObjectReference>& vms,
                                                           const rt::List<rt::Iface<oxtypes::OptionValue>>& options) const {
  if (c_->IsBrixa()) {
    oxtypes::PowerOnMultiVM_Task req;
    req.This = r_;
    req.Vm = vms;
    req.Option = options;
    return detail::Started(c_, methods::PowerOnMultiVM_Task(ctx, *c_, req), "PowerOnMultiVM_Task");
  }
  // A host powers one machine on at a time; one that is on already is passed over.
  for (const auto& ref : vms) {
    // Waiting before the next start means a failure on the second of three machines leaves the
    // first powered on and the third never asked.
    auto task = NewVirtualMachine(c_, ref)->PowerOn(ctx);
    if (!task) return errors::Fail(std::move(task.error()));
    if (auto waited = (*task)->Wait(ctx); !waited) {
      if (::stratolink::fault::Is(waited.error(), ::stratolink::fault::BaseMethodFault(oxtypes::InvalidPowerState{})))
        continue;
      return errors::Fail(std::move(waited.error()));
    }
  }
  // No single task stands for the whole loop, and each has already been waited for. An empty list
  // also ends here, without a remote call.
  return std::shared_ptr<Task>();
}

}  // namespace stratolink::object
