// Resource pools and virtual applications: their requests, the entity rule of UpdateConfig, the
// owner through the factory, and a virtual application answering as the pool it holds.
#include "stratolink/object/resource_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stratolink/nfc/lease.h"
#include "stratolink/object/compute_resource.h"
#include "stratolink/object/folder.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/task.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/oxla25/types/records/VirtualMachineImportSpec.gen.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;
using namespace testing;  // NOLINT: the bench's vocabulary

// The expected _this element for a pool made on resgroup-8. The rows compare whole request texts,
// so this has to match the reference used in the test.
const char* const kThisPool = "<_this type=\"ResourcePool\">resgroup-8</_this>";
// The type attribute is VirtualApp although the requests go through a held pool, because the pool
// keeps the reference it was given.
const char* const kThisApp = "<_this type=\"VirtualApp\">vapp-3</_this>";
// Both allocation elements are expected, empty, even though the tests' specs never set them; every
// expected resource spec therefore has to include this text after changeVersion.
const char* const kAllocations =
    "<cpuAllocation></cpuAllocation><memoryAllocation></memoryAllocation>";
const char* const kLeaseReturned = "<returnval type=\"HttpNfcLease\">session[1]lease-4</returnval>";
// The spec parameter is an interface value, so the element must name its concrete type in a type
// attribute for the receiver to know which record it holds.
const char* const kImportSpec =
    "<spec xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "_XMLSchema-instance:type=\"VirtualMachineImportSpec\">"
    "<configSpec><name>web</name></configSpec></spec>";

oxtypes::VirtualMachineImportSpec ImportOf(std::string name) {
  oxtypes::VirtualMachineImportSpec spec;
  spec.ConfigSpec.Name = std::move(name);
  return spec;
}

/// The lease a call gave, or what went wrong: its text form when it is on the client.
std::string LeaseOn(const ClientRef& c, const errors::Result<nfc::Lease>& lease) {
  // A failed result skips the client check by short circuit and goes on to Text, so the row shows
  // the actual error instead of a misleading remark about clients.
  if (lease && lease->Client() != c) return "a lease on another client";
  return Text(lease);
}

// Each row gives a name, the method to answer, the canned reply, the call, the exact request
// expected and the text of the result. The calls capture the locals by reference, so the specs and
// wrappers must stay alive until CheckRequests returns.
TEST(ResourcePoolRequests, EveryOperation) {
  auto bench = Bench::New();
  auto pool = NewResourcePool(bench->Client(), Ref("ResourcePool", "resgroup-8"));
  // Owned here for the whole test, since the calls below receive only raw pointers from get().
  auto folder = NewFolder(bench->Client(), Ref("Folder", "group-v3"));
  auto host = NewHostSystem(bench->Client(), Ref("HostSystem", "host-12"));
  oxtypes::ResourceConfigSpec spec;
  spec.ChangeVersion = "12";
  // Copied before the entity is set, so spec stays without one and the two cover both branches of
  // the entity rule in UpdateConfig.
  oxtypes::ResourceConfigSpec other = spec;
  other.Entity = Ref("ResourcePool", "resgroup-99");
  oxtypes::PelboConfigSpec pelbo;
  pelbo.Annotation = "web tier";
  CheckRequests(
      *bench,
      {
          {"ImportPelbo without folder and host", "ImportPelbo", kLeaseReturned,
           [&] { return LeaseOn(bench->Client(), pool->ImportPelbo(Bg(), ImportOf("web"))); },
           Open("ImportPelbo") + kThisPool + kImportSpec + "</ImportPelbo>",
           "HttpNfcLease:session[1]lease-4"},
          {"ImportPelbo into a folder on a host", "ImportPelbo", kLeaseReturned,
           [&] {
             return LeaseOn(bench->Client(),
                            pool->ImportPelbo(Bg(), ImportOf("web"), folder.get(), host.get()));
           },
           Open("ImportPelbo") + kThisPool + kImportSpec +
               "<folder type=\"Folder\">group-v3</folder><host type=\"HostSystem\">host-12</host>"
               "</ImportPelbo>",
           "HttpNfcLease:session[1]lease-4"},
          {"Create", "CreateResourcePool",
           "<returnval type=\"ResourcePool\">resgroup-9</returnval>",
           [&] {
             // A child made from a bare reference should have an empty inventory path. If it has
             // one, the row returns "a path", which cannot equal the expected
             // "ResourcePool:resgroup-9", and so fails.
             auto child = pool->Create(Bg(), "child", spec);
             return child && !(*child)->InventoryPath.empty() ? "a path" : Text(child);
           },
           Open("CreateResourcePool") + kThisPool +
               "<name>child</name><spec><changeVersion>12</changeVersion>" + kAllocations +
               "</spec></CreateResourcePool>",
           "ResourcePool:resgroup-9"},
          {"CreatePelbo without folder", "CreatePelbo",
           "<returnval type=\"VirtualApp\">vapp-4</returnval>",
           [&] { return Text(pool->CreatePelbo(Bg(), "app", spec, pelbo)); },
           Open("CreatePelbo") + kThisPool +
               "<name>app</name><resSpec><changeVersion>12</changeVersion>" + kAllocations +
               "</resSpec><configSpec><annotation>web tier</annotation></configSpec></CreatePelbo>",
           "VirtualApp:vapp-4"},
          {"CreatePelbo in a folder", "CreatePelbo",
           "<returnval type=\"VirtualApp\">vapp-4</returnval>",
           [&] { return Text(pool->CreatePelbo(Bg(), "app", spec, pelbo, folder.get())); },
           Open("CreatePelbo") + kThisPool +
               "<name>app</name><resSpec><changeVersion>12</changeVersion>" + kAllocations +
               "</resSpec><configSpec><annotation>web tier</annotation></configSpec>"
               "<vmFolder type=\"Folder\">group-v3</vmFolder></CreatePelbo>",
           "VirtualApp:vapp-4"},
          {"UpdateConfig with an empty name and no spec sends only _this", "UpdateConfig", "",
           [&] { return Text(pool->UpdateConfig(Bg(), "")); },
           Open("UpdateConfig") + kThisPool + "</UpdateConfig>", "ok"},
          {"UpdateConfig of a spec without entity sends the pool's", "UpdateConfig", "",
           [&] {
             // Checks the caller's spec right after the call: had UpdateConfig written the entity
             // into it and not into its own copy, the row would return the message instead of
             // "ok".
             auto st = pool->UpdateConfig(Bg(), "renamed", spec);
             return spec.Entity ? std::string("the caller's spec changed") : Text(st);
           },
           Open("UpdateConfig") + kThisPool +
               "<name>renamed</name><config><entity type=\"ResourcePool\">resgroup-8</entity>"
               "<changeVersion>12</changeVersion>" +
               kAllocations + "</config></UpdateConfig>",
           "ok"},
          {"UpdateConfig of a spec with an entity sends it unchanged", "UpdateConfig", "",
           [&] { return Text(pool->UpdateConfig(Bg(), "", other)); },
           Open("UpdateConfig") + kThisPool +
               "<config><entity type=\"ResourcePool\">resgroup-99</entity>"
               "<changeVersion>12</changeVersion>" +
               kAllocations + "</config></UpdateConfig>",
           "ok"},
          {"DestroyChildren", "DestroyChildren", "",
           [&] { return Text(pool->DestroyChildren(Bg())); },
           Open("DestroyChildren") + kThisPool + "</DestroyChildren>", "ok"},
          {"Destroy", "Destroy_Task", kTaskReturned, [&] { return Text(pool->Destroy(Bg())); },
           Open("Destroy_Task") + kThisPool + "</Destroy_Task>", "Task:task-1"},
      });
  // Repeats the check once all rows have run, so a change made by a later row is caught too.
  EXPECT_FALSE(spec.Entity);
}

// Covers the operations that the application sends itself, each expected to name vapp-3 in _this.
// The operations it shares with the pool are compared in the next test.
TEST(VirtualAppRequests, ItsOwnOperations) {
  auto bench = Bench::New();
  auto app = NewVirtualApp(bench->Client(), Ref("VirtualApp", "vapp-3"));
  auto host = NewHostSystem(bench->Client(), Ref("HostSystem", "host-12"));
  oxtypes::VirtualMachineConfigSpec config;
  config.Name = "web";
  oxtypes::PelboConfigSpec pelbo;
  pelbo.Annotation = "web tier";
  oxtypes::PelboCloneSpec clone;
  // Set on the clone spec as a reference, so the expected text has location with a type attribute,
  // followed by provisioning as plain text.
  clone.Location = Ref("Datastore", "datastore-1");
  clone.Provisioning = "thin";
  CheckRequests(
      *bench,
      {
          {"CreateChildVM without host", "CreateChildVM_Task", kTaskReturned,
           [&] { return Text(app->CreateChildVM(Bg(), config)); },
           Open("CreateChildVM_Task") + kThisApp +
               "<config><name>web</name></config></CreateChildVM_Task>",
           "Task:task-1"},
          {"CreateChildVM on a host", "CreateChildVM_Task", kTaskReturned,
           [&] { return Text(app->CreateChildVM(Bg(), config, host.get())); },
           Open("CreateChildVM_Task") + kThisApp +
               "<config><name>web</name></config><host "
               "type=\"HostSystem\">host-12</host></CreateChildVM_Task>",
           "Task:task-1"},
          {"UpdateConfig sends UpdatePelboConfig", "UpdatePelboConfig", "",
           [&] { return Text(app->UpdateConfig(Bg(), pelbo)); },
           Open("UpdatePelboConfig") + kThisApp +
               "<spec><annotation>web tier</annotation></spec></UpdatePelboConfig>",
           "ok"},
          {"PowerOn", "PowerOnPelbo_Task", kTaskReturned, [&] { return Text(app->PowerOn(Bg())); },
           Open("PowerOnPelbo_Task") + kThisApp + "</PowerOnPelbo_Task>", "Task:task-1"},
          {"PowerOff with force false sends it", "PowerOffPelbo_Task", kTaskReturned,
           [&] { return Text(app->PowerOff(Bg(), false)); },
           Open("PowerOffPelbo_Task") + kThisApp + "<force>false</force></PowerOffPelbo_Task>",
           "Task:task-1"},
          {"Suspend", "SuspendPelbo_Task", kTaskReturned, [&] { return Text(app->Suspend(Bg())); },
           Open("SuspendPelbo_Task") + kThisApp + "</SuspendPelbo_Task>", "Task:task-1"},
          {"Clone", "ClonePelbo_Task", kTaskReturned,
           [&] {
             // The target is given as a pool reference here, and its own type, ResourcePool, must
             // appear in the request beside a _this of type VirtualApp.
             return Text(app->Clone(Bg(), "app-2", Ref("ResourcePool", "resgroup-8"), clone));
           },
           Open("ClonePelbo_Task") + kThisApp +
               "<name>app-2</name><target type=\"ResourcePool\">resgroup-8</target><spec>"
               "<location "
               "type=\"Datastore\">datastore-1</location><provisioning>thin</provisioning></spec></"
               "ClonePelbo_Task>",
           "Task:task-1"},
      });
}

// A virtual application made by NewVirtualApp answers the pool's operations exactly as a pool on
// the same reference does: same request, same result.
TEST(VirtualAppRequests, ThePoolsOperationsAsAPoolOnTheSameReference) {
  auto bench = Bench::New();
  const auto ref = Ref("VirtualApp", "vapp-3");
  // The pool is deliberately made on a VirtualApp reference, so that any difference between the
  // two sides comes from the wrapper and not from the reference.
  auto pool = NewResourcePool(bench->Client(), ref);
  auto app = NewVirtualApp(bench->Client(), ref);
  EXPECT_EQ(app->ResourcePool()->Client(), bench->Client());
  EXPECT_EQ(oxtypes::String(app->GetReference()), "VirtualApp:vapp-3");
  // Both Owner calls read this same answer; a cluster is used, so the wrapper has to pass the kind
  // check for compute resources.
  bench->OnProperties(
      {Object(ref, {{"owner", Value(Ref("ClusterComputeResource", "domain-c7"))}})});
  // One generic reply serves every method. Its type, X, matches no wrapper asked for, which does
  // not matter here: each row compares the pool's text with the application's, so an error counts
  // as agreement when both give the same one.
  for (const char* m : {"CreateResourcePool", "CreatePelbo", "ImportPelbo", "DestroyChildren",
                        "Destroy_Task", "UpdateConfig"})
    bench->On(m, Response(m, std::string("<returnval type=\"X\">x-1</returnval>")));
  oxtypes::ResourceConfigSpec spec;
  const struct {
    const char* name;
    // The two calls of a row must take the same arguments, as their results and the methods they
    // send are compared directly.
    std::function<std::string()> on_pool, on_app;
  } rows[] = {
      {"Owner", [&] { return Text(pool->Owner(Bg())); }, [&] { return Text(app->Owner(Bg())); }},
      {"Create", [&] { return Text(pool->Create(Bg(), "c", spec)); },
       [&] { return Text(app->Create(Bg(), "c", spec)); }},
      {"CreatePelbo", [&] { return Text(pool->CreatePelbo(Bg(), "p", spec, {})); },
       [&] { return Text(app->CreatePelbo(Bg(), "p", spec, {})); }},
      {"ImportPelbo", [&] { return Text(pool->ImportPelbo(Bg(), ImportOf("web"))); },
       [&] { return Text(app->ImportPelbo(Bg(), ImportOf("web"))); }},
      {"DestroyChildren", [&] { return Text(pool->DestroyChildren(Bg())); },
       [&] { return Text(app->DestroyChildren(Bg())); }},
      {"Destroy", [&] { return Text(pool->Destroy(Bg())); },
       [&] { return Text(app->Destroy(Bg())); }},
      {"the pool's UpdateConfig through the held pool",
       [&] { return Text(pool->UpdateConfig(Bg(), "n", spec)); },
       [&] { return Text(app->ResourcePool()->UpdateConfig(Bg(), "n", spec)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what earlier rows or the setup recorded, so the list read below holds only the pool's
    // calls.
    bench->ClearCalls();
    const std::string by_pool = row.on_pool();
    // A copy, since auto drops any reference; the list has to outlast the ClearCalls that follows.
    const auto pool_calls = bench->Calls();
    bench->ClearCalls();
    EXPECT_EQ(row.on_app(), by_pool);
    const auto app_calls = bench->Calls();
    // Equal lengths are asserted, not just expected, because the loop below indexes both lists
    // with the same counter.
    ASSERT_EQ(app_calls.size(), pool_calls.size());
    // Two empty lists would agree without proving anything, so at least one request must have been
    // sent.
    ASSERT_FALSE(app_calls.empty());
    for (std::size_t i = 0; i < app_calls.size(); ++i)
      EXPECT_EQ(app_calls[i].element, pool_calls[i].element);
  }
}

// Runs Owner against one property answer per row. Success rows also check the dynamic type of the
// wrapper; error rows check the whole message, including the pool's name in front.
TEST(ResourcePoolOwner, TheFactorysWrapperOrAnError) {
  auto bench = Bench::New();
  const auto ref = Ref("ResourcePool", "resgroup-8");
  auto pool = NewResourcePool(bench->Client(), ref);
  const struct {
    const char* name;
    // Holds the owner property or nothing; the row "none" leaves it empty to produce the nil owner
    // error.
    std::vector<Property> props;
    std::string result;
    // The expected class of the wrapper, empty for error rows, where the loop moves on before
    // reading it.
    const char* wrapper;
  } rows[] = {
      {"a compute resource",
       {{"owner", Value(Ref("ComputeResource", "domain-s7"))}},
       "ComputeResource:domain-s7",
       "ComputeResource"},
      {"a cluster",
       {{"owner", Value(Ref("ClusterComputeResource", "domain-c7"))}},
       "ClusterComputeResource:domain-c7",
       "ClusterComputeResource"},
      {"none", {}, "error: ResourcePool:resgroup-8: nil owner", ""},
      // The factory would end the process for these: the server's answer is checked first.
      {"a type without wrapper",
       {{"owner", Value(Ref("Task", "task-1"))}},
       "error: ResourcePool:resgroup-8: unknown owner type: Task",
       ""},
      {"a type that differs in letter case",
       {{"owner", Value(Ref("computeResource", "domain-s7"))}},
       "error: ResourcePool:resgroup-8: unknown owner type: computeResource",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    oxtypes::ObjectContent o = Object(ref);
    // Starts from an object without properties and rebuilds it with the row's property. Each pass
    // replaces the object instead of adding to it, which suits rows of at most one property.
    for (const auto& p : row.props) o = Object(ref, {p});
    bench->OnProperties({o});
    auto owner = pool->Owner(Bg());
    EXPECT_EQ(Text(owner), row.result);
    // For an error row the message compared above is the whole check, and there is no wrapper to
    // look into.
    if (!owner) continue;
    // Compares two truth values, so it fails both when a cluster comes back as a plain compute
    // resource and when a plain one comes back as a cluster.
    EXPECT_EQ(dynamic_cast<ClusterComputeResource*>(owner->get()) != nullptr,
              std::string(row.wrapper) == "ClusterComputeResource");
    // Applies to the cluster row as well, so the cluster wrapper must also be usable as a
    // ComputeResource. The assertion stops the test before the pointer is used.
    auto* cr = dynamic_cast<ComputeResource*>(owner->get());
    ASSERT_NE(cr, nullptr);
    // The owner was built from a reference alone, so no inventory path is known; the client, by
    // contrast, must be the pool's own.
    EXPECT_EQ(cr->InventoryPath, "");
    EXPECT_EQ(cr->Client(), bench->Client());
  }
}

}  // namespace
}  // namespace stratolink::object
