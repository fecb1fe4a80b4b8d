// The machine's snapshots: made, removed and reverted to on the server; found on the client in
// the tree read once per look-up.
#include <map>
#include <vector>

#include "platform/gocompat/path.h"
#include "platform/gocompat/strconv.h"
#include "stratolink/object/calls.h"
#include "stratolink/object/task.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/CreateSnapshotEx_Task.gen.h"
#include "stratolink/oxla25/types/records/CreateSnapshotEx_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateSnapshot_Task.gen.h"
#include "stratolink/oxla25/types/records/CreateSnapshot_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/RemoveAllSnapshots_Task.gen.h"
#include "stratolink/oxla25/types/records/RemoveAllSnapshots_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/RemoveSnapshot_Task.gen.h"
#include "stratolink/oxla25/types/records/RemoveSnapshot_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/RevertToCurrentSnapshot_Task.gen.h"
#include "stratolink/oxla25/types/records/RevertToCurrentSnapshot_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/RevertToSnapshot_Task.gen.h"
#include "stratolink/oxla25/types/records/RevertToSnapshot_TaskResponse.gen.h"

namespace stratolink::object {

namespace {

namespace snap_methods = ::stratolink::oxla25::methods;
namespace snap_mo = ::stratolink::oxla25::mo;
namespace snap_go = ::platform::gocompat;

/// Every way of naming the snapshots of one tree: by name, by reference value and, below a root,
/// by the path of names from the root. A key may name several snapshots.
class snapshotMap {
 public:
  /// Enters the nodes and their descendants, depth first; parent is the path of the nodes'
  /// parent (empty for the roots). A tree whose paths together exceed kMaxPathBytes is refused:
  /// a path repeats every name above it, so a deep tree of long names would otherwise ask for
  /// memory that grows with the square of its size.
  errors::Status add(const std::string& parent,
                     const ::platform::rtype::List<oxtypes::VirtualMachineSnapshotTree>& nodes) {
    // Each node is entered before its children, and the first error stops the walk. The map is
    // then only partly filled, so a caller must not search it after a failure.
    for (const auto& node : nodes) {
      // For a root the path is just its name; it is passed down so that the children can build
      // theirs on it.
      std::string path = node.Name;
      Enter(node.Name, node.Snapshot);
      Enter(node.Snapshot.Value, node.Snapshot);
      // A root gets no path entry. Its path equals its name, and entering it again would put one
      // snapshot under the same key twice and make it look ambiguous. Below a root "base", a child
      // "patched" is entered as "patched", by its reference value, and as "base/patched".
      if (!parent.empty()) {
        path = snap_go::JoinPath({parent, node.Name});
        path_bytes_ += path.size();
        // The check comes before Enter, so the path that goes over the limit is not stored. The
        // sum runs over the whole tree, not per branch, and a total exactly at the limit still
        // passes.
        if (path_bytes_ > kMaxPathBytes) return errors::Fail(errors::New("snapshot tree too large to index"));
        Enter(path, node.Snapshot);
      }
      if (auto st = add(path, node.ChildSnapshotList); !st) return st;
    }
    return {};
  }

  // Gives null for an unknown key. A list that is found has at least one entry, since keys are
  // made only by Enter, which adds a reference at once. The pointer leads into the map and must
  // not outlive it.
  const std::vector<oxtypes::ManagedObjectReference>* Find(std::string_view key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? nullptr : &it->second;
  }

  // 64 << 20 is 67,108,864 bytes. A single chain of 1000 snapshots with 100-byte names needs about
  // 50 million bytes of paths and passes; a chain of 2000 needs about 200 million and is refused.
  static constexpr std::size_t kMaxPathBytes = std::size_t{64} << 20;

 private:
  // A repeated key adds to its list instead of replacing it, which is how FindSnapshot can tell
  // that a name is ambiguous.
  void Enter(const std::string& key, const oxtypes::ManagedObjectReference& ref) { keys_[key].push_back(ref); }

  // std::less<> lets Find search with a string_view without first making a std::string.
  std::map<std::string, std::vector<oxtypes::ManagedObjectReference>, std::less<>> keys_;
  std::size_t path_bytes_ = 0;
};

}  // namespace

// Returns as soon as the task has started. Unlike the device changes, the snapshot calls don't
// wait, so success here means only that the server accepted the request; the caller must wait on
// the task for the outcome.
errors::Result<std::shared_ptr<Task>> VirtualMachine::CreateSnapshot(const Context& ctx, std::string_view name,
                                                                     std::string_view description, bool memory,
                                                                     bool quiesce) const {
  oxtypes::CreateSnapshot_Task req;
  req.This = r_;
  req.Name = std::string(name);
  req.Description = std::string(description);
  req.Memory = memory;
  req.Quiesce = quiesce;
  return detail::Started(c_, snap_methods::CreateSnapshot_Task(ctx, *c_, req), "CreateSnapshot_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::CreateSnapshotEx(
    const Context& ctx, std::string_view name, std::string_view description, bool memory,
    const ::platform::rtype::Iface<oxtypes::VirtualMachineGuestQuiesceSpec>& quiesce) const {
  oxtypes::CreateSnapshotEx_Task req;
  req.This = r_;
  req.Name = std::string(name);
  req.Description = std::string(description);
  req.Memory = memory;
  // The quiesce settings go as a whole spec here, where CreateSnapshot sends a plain yes or no.
  req.QuiesceSpec = quiesce;
  return detail::Started(c_, snap_methods::CreateSnapshotEx_Task(ctx, *c_, req), "CreateSnapshotEx_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::RemoveAllSnapshot(const Context& ctx,
                                                                        std::optional<bool> consolidate) const {
  oxtypes::RemoveAllSnapshots_Task req;
  // The request is addressed to the machine itself, so no look-up in the tree is needed.
  req.This = r_;
  // Left unset when the caller gives no value, so that "not given" and an explicit false stay
  // different in the request.
  if (consolidate) req.Consolidate = *consolidate;
  return detail::Started(c_, snap_methods::RemoveAllSnapshots_Task(ctx, *c_, req), "RemoveAllSnapshots_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::RevertToCurrentSnapshot(const Context& ctx,
                                                                              bool suppress_power_on) const {
  oxtypes::RevertToCurrentSnapshot_Task req;
  req.This = r_;
  // Acts on the machine's current snapshot, so no name is taken and the tree is not read.
  req.SuppressPowerOn = suppress_power_on;
  return detail::Started(c_, snap_methods::RevertToCurrentSnapshot_Task(ctx, *c_, req),
                         "RevertToCurrentSnapshot_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::RemoveSnapshot(const Context& ctx, std::string_view name,
                                                                     bool remove_children,
                                                                     std::optional<bool> consolidate) const {
  // The name may be anything FindSnapshot accepts: a name, a reference value or a path. The tree
  // is read anew on each call, and a failed look-up ends here, before anything is removed.
  auto snapshot = FindSnapshot(ctx, name);
  if (!snapshot) return errors::Fail(std::move(snapshot.error()));
  oxtypes::RemoveSnapshot_Task req;
  // The target is the snapshot that was found, not the machine; r_ plays its part only in the
  // look-up.
  req.This = std::move(*snapshot);
  req.RemoveChildren = remove_children;
  if (consolidate) req.Consolidate = *consolidate;
  return detail::Started(c_, snap_methods::RemoveSnapshot_Task(ctx, *c_, req), "RemoveSnapshot_Task");
}

errors::Result<std::shared_ptr<Task>> VirtualMachine::RevertToSnapshot(const Context& ctx, std::string_view name,
                                                                       bool suppress_power_on) const {
  // Same order as RemoveSnapshot: an unknown or ambiguous name returns its error before any revert
  // is asked for.
  auto snapshot = FindSnapshot(ctx, name);
  if (!snapshot) return errors::Fail(std::move(snapshot.error()));
  oxtypes::RevertToSnapshot_Task req;
  req.This = std::move(*snapshot);
  req.SuppressPowerOn = suppress_power_on;
  return detail::Started(c_, snap_methods::RevertToSnapshot_Task(ctx, *c_, req), "RevertToSnapshot_Task");
}

// Resolves a name to exactly one snapshot or fails. No snapshots, no match and several matches
// each have their own message, so a caller can tell them apart.
errors::Result<oxtypes::ManagedObjectReference> VirtualMachine::FindSnapshot(const Context& ctx,
                                                                            std::string_view name) const {
  auto vm = detail::Read<snap_mo::VirtualMachine>(*this, ctx, "snapshot");
  if (!vm) return errors::Fail(std::move(vm.error()));
  // A missing snapshot property and an empty root list are treated alike. Testing the pointer
  // first is what makes the second test valid.
  if (!vm->Snapshot || vm->Snapshot->RootSnapshotList.empty())
    return errors::Fail(errors::New("no snapshots for this VM"));
  // The index lives only for this call, so it can't go stale between look-ups.
  snapshotMap m;
  if (auto st = m.add("", vm->Snapshot->RootSnapshotList); !st) return errors::Fail(std::move(st.error()));
  const auto* found = m.Find(name);
  if (!found) return errors::Fail(errors::Errorf("snapshot {} not found", snap_go::Quote(name)));
  // Picking one of several would risk removing or reverting to the wrong snapshot. Two snapshots
  // named "nightly" give the error that "nightly" resolves to 2 snapshots; the caller can then use
  // a path or the reference value.
  if (found->size() != 1)
    return errors::Fail(errors::Errorf("{} resolves to {} snapshots", snap_go::Quote(name), found->size()));
  // The reference came from the server's reply and will become the target of a later call, so its
  // kind is checked first. The text names the machine and the snapshot for the error.
  if (auto st = snap_mo::OfKind(found->front(), "VirtualMachineSnapshot",
                                snap_mo::Shown(r_) + ": snapshot " + snap_go::Quote(name));
      !st)
    return errors::Fail(std::move(st.error()));
  // Returned by value, because found points into the local index, which is gone once this method
  // returns.
  return found->front();
}

}  // namespace stratolink::object
