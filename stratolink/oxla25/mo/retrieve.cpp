#include "stratolink/oxla25/mo/retrieve.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/gocompat/strconv.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/kind.h"
#include "stratolink/oxla25/types/records/ContinueRetrievePropertiesEx.gen.h"
#include "stratolink/oxla25/types/records/ContinueRetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/SelectionSpec.gen.h"
#include "stratolink/oxla25/types/records/TraversalSpec.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::oxla25::mo {

namespace rt = ::platform::rtype;
using ::platform::context::Context;

errors::Status CheckObjectSet(const types::PropertyFilterSpec& spec, std::string_view what) {
  for (const auto& os : spec.ObjectSet)
    if (IsEmpty(os.Obj))
      return errors::Fail(errors::Errorf("{} {}", what, Shown(os.Obj)));
  return {};
}

errors::Result<rt::List<types::ObjectContent>> RetrievePropertiesEx(
    const Context& ctx, soap::RoundTripper& r, const types::RetrievePropertiesEx& req) {
  for (const auto& spec : req.SpecSet)
    if (auto st = CheckObjectSet(spec, "RetrievePropertiesEx: no retrieval of"); !st)
      return errors::Fail(st.error());
  auto first = methods::RetrievePropertiesEx(ctx, r, req);
  if (!first) return errors::Fail(first.error());
  rt::List<types::ObjectContent> objects;
  // A reply that holds no response at all is read as one without a result.
  if (!first->has_value() || !(*first)->Returnval) return objects;
  objects = std::move((*first)->Returnval->Objects);
  std::string token = std::move((*first)->Returnval->Token);
  // A server that hands out a token again would keep the loop going for ever, gathering the same
  // pages each round; one that hands out a new token each time, gathering without end.
  std::unordered_set<std::string> seen;
  for (std::size_t pages = 1; !token.empty(); ++pages) {
    if (!seen.insert(token).second)
      return errors::Fail(errors::New(
          "ContinueRetrievePropertiesEx: the server handed out a token it had handed out before"));
    if (pages >= kMaxRetrievalPages)
      return errors::Fail(errors::Errorf(
          "ContinueRetrievePropertiesEx: the server handed out more than {} pages", kMaxRetrievalPages));
    auto next = methods::ContinueRetrievePropertiesEx(
        ctx, r, types::ContinueRetrievePropertiesEx{req.This, token});
    if (!next) return errors::Fail(next.error());
    if (!next->has_value())
      return errors::Fail(errors::New("ContinueRetrievePropertiesEx: the reply holds no result"));
    // Appended one by one, so that the list grows by halves: a reservation of the exact size
    // would move everything gathered once per page.
    for (auto& o : (*next)->Returnval.Objects) objects.push_back(std::move(o));
    token = std::move((*next)->Returnval.Token);
  }
  return objects;
}

errors::Status RetrievePropertiesForRequest(const Context& ctx, soap::RoundTripper& r,
                                            const types::RetrieveProperties& req, rt::Type dst_type,
                                            void* dst) {
  types::RetrievePropertiesEx ex;
  ex.This = req.This;
  ex.SpecSet = req.SpecSet;
  auto objects = RetrievePropertiesEx(ctx, r, ex);
  if (!objects) return errors::Fail(objects.error());
  return LoadObjectContent(*objects, dst_type, dst);
}

namespace {

// One retrieval of the object and every entity above it, by parent and, for a virtual machine
// in a virtual application, by the application.
types::RetrieveProperties AncestorsRequest(const types::ManagedObjectReference& pc,
                                           const types::ManagedObjectReference& obj) {
  auto traversal = [](std::string name, std::string type, std::string path) {
    types::TraversalSpec ts;
    ts.SelectionSpec.Name = std::move(name);
    ts.Type = std::move(type);
    ts.Path = std::move(path);
    ts.Skip = types::NewBool(false);
    types::SelectionSpec again;
    again.Name = "traverseParent";
    ts.SelectSet.push_back(again);
    return ts;
  };
  types::ObjectSpec os;
  os.Obj = obj;
  os.Skip = types::NewBool(false);
  os.SelectSet.push_back(traversal("traverseParent", "ManagedEntity", "parent"));
  os.SelectSet.push_back(traversal("", "VirtualMachine", "parentPelbo"));
  types::PropertySpec entity, vm;
  entity.Type = "ManagedEntity";
  entity.PathSet = {"name", "parent"};
  vm.Type = "VirtualMachine";
  vm.PathSet = {"parentPelbo"};
  types::PropertyFilterSpec filter;
  filter.PropSet = {entity, vm};
  filter.ObjectSet = {os};
  types::RetrieveProperties req;
  req.This = pc;
  req.SpecSet = {filter};
  return req;
}

// Go's %#v of a reference.
std::string GoSyntax(const types::ManagedObjectReference& ref) {
  using ::platform::gocompat::Quote;
  return fmt::format("types.ManagedObjectReference{{Type:{}, Value:{}, ServerGUID:{}}}",
                     Quote(ref.Type, kShownTextBytes), Quote(ref.Value, kShownTextBytes),
                     Quote(ref.ServerGUID, kShownTextBytes));
}

// The entity of one result with its name and parent as the chain shows them.
errors::Result<ManagedEntity> ChainEntity(const rt::Any& result) {
  const ManagedEntity* part = ManagedEntityPart(result.type(), result.get());
  if (!part)
    return errors::Fail(
        errors::New(fmt::format("{} is not a managed entity", result.type().String())));
  ManagedEntity me = *part;
  if (me.Name.empty()) {
    if (const auto* n = result.As<Network>()) {
      me.Name = n->Name;
    } else if (const auto* pg = result.As<DistributedVirtualPortgroup>()) {
      me.Name = pg->Network.Name;
    } else if (const auto* on = result.As<OpaqueNetwork>()) {
      me.Name = on->Network.Name;
    } else if (!result.As<DistributedVirtualSwitch>()) {
      return errors::Fail(errors::New(fmt::format("{} Name is empty", GoSyntax(me.Reference()))));
    }
  }
  if (!me.Parent)
    if (const auto* vm = result.As<VirtualMachine>()) me.Parent = vm->ParentPelbo;
  return me;
}

}  // namespace

errors::Result<rt::List<ManagedEntity>> Ancestors(const Context& ctx, soap::RoundTripper& r,
                                                  const types::ManagedObjectReference& pc,
                                                  const types::ManagedObjectReference& obj) {
  rt::List<rt::Any> results;
  if (auto st = RetrievePropertiesForRequest(ctx, r, AncestorsRequest(pc, obj), &results); !st)
    return errors::Fail(st.error());
  // Every result must be an entity of the chain; then the chain runs from the object up through
  // the parents, whatever order the server listed them in, and is turned round. Results off the
  // chain (a second branch of parents) are left out.
  std::vector<ManagedEntity> entities;
  entities.reserve(results.size());
  std::unordered_map<types::ManagedObjectReference, std::size_t> index;
  for (const auto& result : results) {
    auto me = ChainEntity(result);
    if (!me) return errors::Fail(me.error());
    index.try_emplace(me->Reference(), entities.size());
    entities.push_back(std::move(*me));
  }
  rt::List<ManagedEntity> out;
  types::ManagedObjectReference at = obj;
  for (;;) {
    auto it = index.find(at);
    if (it == index.end())
      return errors::Fail(errors::New(fmt::format("ancestors: {} is not among the results", GoSyntax(at))));
    // A chain longer than the results runs in a circle.
    if (out.size() == entities.size())
      return errors::Fail(errors::New("ancestors: no entity without a parent among the results"));
    const ManagedEntity& me = entities[it->second];
    out.push_back(me);
    if (!me.Parent) break;
    at = *me.Parent;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace stratolink::oxla25::mo
