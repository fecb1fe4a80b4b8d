/*
 * Checks that an object wrapper is a light handle: a client, the reference it was given and an
 * inventory path kept locally. The first tests look at text, names and copying, the next at the
 * constructors and at the factory that picks a wrapper by the reference's type name. The last
 * follows operations through to a task wrapper or an error. Each test makes its own bench, which
 * supplies the client, gives the prepared answers and records the requests. An answer has to be
 * set before the operation that is to meet it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "stratolink/fault/fault.h"
#include "stratolink/object/object.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/oxla25/types/records/CreateFolderBody.gen.h"
#include "stratolink/oxla25/types/records/CreateFolderResponse.gen.h"
#include "stratolink/oxla25/types/records/Destroy_TaskBody.gen.h"
#include "stratolink/oxla25/types/records/Destroy_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/InvalidArgument.gen.h"
#include "stratolink/oxla25/types/records/InvalidState.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::object {
namespace {

using testing::Answer;
using testing::Bench;
using testing::Bg;
using testing::Ref;

// The text is the type and value joined by a colon, with " @ " and the path added once a path is
// set. The name comes from the path alone, so a wrapper without a path has an empty name even
// though its reference is known.
TEST(Common, StringAndName) {
  auto bench = Bench::New();
  Common folder = NewCommon(bench->Client(), Ref("Folder", "group-d1"));
  EXPECT_EQ(folder.String(), "Folder:group-d1");
  EXPECT_EQ(folder.Name(), "");
  folder.SetInventoryPath("/dc1/vm");
  EXPECT_EQ(folder.String(), "Folder:group-d1 @ /dc1/vm");

  // The server identity is not part of the text.
  auto guid = Ref("VirtualMachine", "vm-1");
  guid.ServerGUID = "a7f3";
  EXPECT_EQ(NewCommon(bench->Client(), guid).String(), "VirtualMachine:vm-1");

  // The name is the last path element after trailing slashes are dropped: "/dc1//vm//" loses its
  // last two slashes and gives "vm". A path of slashes alone gives "/", and an empty path stays
  // empty.
  const struct {
    const char* path;
    const char* name;
  } names[] = {{"", ""}, {"/dc1/vm/web", "web"}, {"/dc1/vm/", "vm"}, {"///", "/"}, {"web", "web"}, {"/dc1//vm//", "vm"}};
  for (const auto& n : names) {
    // One wrapper serves all rows, so each name must follow the path set last and nothing may
    // linger from the row before.
    folder.SetInventoryPath(n.path);
    EXPECT_EQ(folder.Name(), n.name) << n.path;
  }
}

TEST(Common, HoldsTheClientAndACopyOfTheReference) {
  auto bench = Bench::New();
  auto ref = Ref("Datacenter", "datacenter-2");
  ref.ServerGUID = "guid";
  auto dc = NewDatacenter(bench->Client(), ref);
  // Changing the caller's reference after construction must not reach the wrapper; the checks
  // below still expect "datacenter-2".
  ref.Value = "changed";
  EXPECT_EQ(dc->Client(), bench->Client());
  EXPECT_EQ(dc->Reference().Value, "datacenter-2");
  EXPECT_EQ(dc->Reference().ServerGUID, "guid");
  EXPECT_EQ(dc->GetReference().Value, "datacenter-2");
  EXPECT_EQ(dc->InventoryPath, "");

  // Copies name the same object; each has its own path.
  Datacenter copy = *dc;
  // The path is set on the copy only, and the original must still show none.
  copy.SetInventoryPath("/dc2");
  EXPECT_EQ(dc->InventoryPath, "");
  EXPECT_EQ(copy.Reference().Value, "datacenter-2");
}

// Every constructor: the client, the reference as given (its type not checked), no path, no call.
TEST(Constructors, EveryWrapper) {
  auto bench = Bench::New();
  auto c = bench->Client();
  // No wrapper goes by this type name, so a constructor that checked the type or put its own in
  // its place would fail the text comparison below.
  const auto ref = Ref("SomethingElse", "x-1");
  // Each maker returns its wrapper as a shared pointer to Common, so a row compiles only if its
  // class converts to Common. The lambdas capture the client and the reference by reference and
  // therefore must run within this test. StoragePod and VirtualApp are checked further down
  // through the wrapper they hold.
  const std::vector<std::pair<std::string, std::function<std::shared_ptr<Common>()>>> commons = {
      {"ComputeResource", [&] { return NewComputeResource(c, ref); }},
      {"ClusterComputeResource", [&] { return NewClusterComputeResource(c, ref); }},
      {"Datacenter", [&] { return NewDatacenter(c, ref); }},
      {"Datastore", [&] { return NewDatastore(c, ref); }},
      {"HostDatastoreBrowser", [&] { return NewHostDatastoreBrowser(c, ref); }},
      {"DistributedVirtualPortgroup", [&] { return NewDistributedVirtualPortgroup(c, ref); }},
      {"DistributedVirtualSwitch", [&] { return NewDistributedVirtualSwitch(c, ref); }},
      {"EnvironmentBrowser", [&] { return NewEnvironmentBrowser(c, ref); }},
      {"Folder", [&] { return NewFolder(c, ref); }},
      {"HostSystem", [&] { return NewHostSystem(c, ref); }},
      {"HostConfigManager", [&] { return NewHostConfigManager(c, ref); }},
      {"HostNetworkSystem", [&] { return NewHostNetworkSystem(c, ref); }},
      {"HostAccountManager", [&] { return NewHostAccountManager(c, ref); }},
      {"HostDateTimeSystem", [&] { return NewHostDateTimeSystem(c, ref); }},
      {"HostFirewallSystem", [&] { return NewHostFirewallSystem(c, ref); }},
      {"HostServiceSystem", [&] { return NewHostServiceSystem(c, ref); }},
      {"HostStorageSystem", [&] { return NewHostStorageSystem(c, ref); }},
      {"HostDatastoreSystem", [&] { return NewHostDatastoreSystem(c, ref); }},
      {"HostStovraInternalSystem", [&] { return NewHostStovraInternalSystem(c, ref); }},
      {"HostStovraSystem", [&] { return NewHostStovraSystem(c, ref); }},
      {"HostVirtualNicManager", [&] { return NewHostVirtualNicManager(c, ref, Ref("HostSystem", "host-9")); }},
      {"HostCertificateManager", [&] { return NewHostCertificateManager(c, ref, Ref("HostSystem", "host-9")); }},
      {"Network", [&] { return NewNetwork(c, ref); }},
      {"OpaqueNetwork", [&] { return NewOpaqueNetwork(c, ref); }},
      {"OptionManager", [&] { return NewOptionManager(c, ref); }},
      {"ResourcePool", [&] { return NewResourcePool(c, ref); }},
      {"Task", [&] { return NewTask(c, ref); }},
      {"VirtualMachine", [&] { return NewVirtualMachine(c, ref); }},
  };
  for (const auto& [name, make] : commons) {
    auto w = make();
    // A null wrapper stops the test here, before the lines below would dereference it. The name
    // serves only to label a failure.
    ASSERT_TRUE(w) << name;
    EXPECT_EQ(w->Client(), c) << name;
    EXPECT_EQ(oxtypes::String(w->Reference()), "SomethingElse:x-1") << name;
    EXPECT_EQ(w->InventoryPath, "") << name;
  }
  // Pins the length of the table, so a row lost or added by accident shows up.
  EXPECT_EQ(commons.size(), 28u);

  // The two managers bound to a host hold a new host wrapper on the same client.
  auto nic = NewHostVirtualNicManager(c, Ref("HostVirtualNicManager", "nic-1"), Ref("HostSystem", "host-9"));
  auto cert = NewHostCertificateManager(c, Ref("HostCertificateManager", "cert-1"), Ref("HostSystem", "host-9"));
  // The same checks run over both hosts; the reference must be that of the host argument, not that
  // of the manager itself.
  for (const std::shared_ptr<HostSystem>& host : {nic->Host, cert->Host}) {
    ASSERT_TRUE(host);
    EXPECT_EQ(host->Client(), c);
    EXPECT_EQ(oxtypes::String(host->Reference()), "HostSystem:host-9");
  }
  // Shared pointers compare by address, so this holds although both hosts name host-9: each
  // manager made its own wrapper.
  EXPECT_NE(nic->Host, cert->Host);

  // Built on a shared inner wrapper: a new one each.
  auto pod = NewStoragePod(c, ref);
  // The inner folder must exist before its client is read. The outer wrapper has to report the
  // same reference it was built on.
  ASSERT_TRUE(pod->Folder());
  EXPECT_EQ(pod->Folder()->Client(), c);
  EXPECT_EQ(oxtypes::String(pod->GetReference()), "SomethingElse:x-1");
  auto vapp = NewVirtualApp(c, ref);
  ASSERT_TRUE(vapp->ResourcePool());
  EXPECT_EQ(oxtypes::String(vapp->GetReference()), "SomethingElse:x-1");
  // A copy shares it: a path set through one is seen through the other.
  StoragePod copy = *pod;
  copy.Folder()->SetInventoryPath("/dc1/datastore/pod");
  EXPECT_EQ(pod->Folder()->InventoryPath, "/dc1/datastore/pod");

  // Held by value: a copy of its own.
  ClusterComputeResource cluster = *NewClusterComputeResource(c, ref);
  // The path is set through the base class, after the copy was taken. If the two clusters shared
  // their compute resource part, the copy would show "/dc1/host/c1" instead of an empty path.
  ComputeResource& inner = cluster;
  ClusterComputeResource other = cluster;
  inner.SetInventoryPath("/dc1/host/c1");
  EXPECT_EQ(other.InventoryPath, "");

  // The managers of the service content.
  EXPECT_EQ(oxtypes::String(NewFileManager(c)->Reference()), "FileManager:FileManager");
  EXPECT_EQ(oxtypes::String(NewVirtualDiskManager(c)->Reference()), "VirtualDiskManager:virtualDiskManager");
  // A default-constructed client has no service content to name the managers. They are still
  // built, on an empty reference, whose text is only the colon between an empty type and an empty
  // value.
  auto bare = std::make_shared<oxla25::Client>();
  EXPECT_EQ(oxtypes::String(NewFileManager(bare)->Reference()), ":");
  EXPECT_EQ(oxtypes::String(NewVirtualDiskManager(bare)->Reference()), ":");

  // Stands last so that it covers every construction above on the bench's client: none of them may
  // have sent a request.
  EXPECT_TRUE(bench->Calls().empty());
}

// The factory chooses the class from the type name and must hand the reference on whole, server
// identity included.
TEST(NewReference, EachEntityGivesItsWrapperOnTheReferenceAsItIs) {
  auto bench = Bench::New();
  auto c = bench->Client();
  const struct {
    const char* type;
    // Comparing typeid asks for the exact class. A cast would also accept a derived one, for
    // instance a ClusterComputeResource given for "ComputeResource".
    std::function<bool(const Reference&)> is;
  } rows[] = {
      {"Folder", [](const Reference& r) { return typeid(r) == typeid(Folder); }},
      {"StoragePod", [](const Reference& r) { return typeid(r) == typeid(StoragePod); }},
      {"Datacenter", [](const Reference& r) { return typeid(r) == typeid(Datacenter); }},
      {"ComputeResource", [](const Reference& r) { return typeid(r) == typeid(ComputeResource); }},
      {"ClusterComputeResource", [](const Reference& r) { return typeid(r) == typeid(ClusterComputeResource); }},
      {"HostSystem", [](const Reference& r) { return typeid(r) == typeid(HostSystem); }},
      {"ResourcePool", [](const Reference& r) { return typeid(r) == typeid(ResourcePool); }},
      {"VirtualApp", [](const Reference& r) { return typeid(r) == typeid(VirtualApp); }},
      {"VirtualMachine", [](const Reference& r) { return typeid(r) == typeid(VirtualMachine); }},
      {"Datastore", [](const Reference& r) { return typeid(r) == typeid(Datastore); }},
      {"Network", [](const Reference& r) { return typeid(r) == typeid(Network); }},
      {"OpaqueNetwork", [](const Reference& r) { return typeid(r) == typeid(OpaqueNetwork); }},
      {"DistributedVirtualPortgroup",
       [](const Reference& r) { return typeid(r) == typeid(DistributedVirtualPortgroup); }},
      {"DistributedVirtualSwitch", [](const Reference& r) { return typeid(r) == typeid(DistributedVirtualSwitch); }},
      {"CorvanDistributedVirtualSwitch",
       [](const Reference& r) { return typeid(r) == typeid(CorvanDistributedVirtualSwitch); }},
  };
  for (const auto& row : rows) {
    // The value is built from the type, such as "id-Folder", so each row has a reference of its
    // own and a mix-up between rows cannot pass.
    auto ref = Ref(row.type, std::string("id-") + row.type);
    ref.ServerGUID = "guid-1";
    auto w = NewReference(c, ref);
    ASSERT_TRUE(w) << row.type;
    EXPECT_TRUE(row.is(*w)) << row.type << " gave " << typeid(*w).name();
    auto got = w->GetReference();
    EXPECT_EQ(got.Type, row.type);
    EXPECT_EQ(got.Value, std::string("id-") + row.type);
    EXPECT_EQ(got.ServerGUID, "guid-1");
    // A wrapper that is not itself a Common gives null here and skips the client and path checks;
    // its reference has been compared already.
    if (auto* common = dynamic_cast<const Common*>(w.get())) {
      EXPECT_EQ(common->Client(), c) << row.type;
      EXPECT_EQ(common->InventoryPath, "") << row.type;
    }
  }
  // Keeps the table's length fixed: a new entity in it means changing this number too.
  EXPECT_EQ(std::size(rows), 15u);

  // A datastore has no datacenter path yet; a datastore cluster answers folder operations and a
  // virtual application pool operations, on the same reference.
  EXPECT_EQ(std::dynamic_pointer_cast<Datastore>(NewReference(c, Ref("Datastore", "ds-1")))->DatacenterPath, "");
  auto pod = std::dynamic_pointer_cast<StoragePod>(NewReference(c, Ref("StoragePod", "group-p1")));
  // The reply has to be in place before CreateFolder runs, as the call is answered at once from
  // the bench.
  bench->Returns<oxtypes::CreateFolderBody>(oxtypes::CreateFolderResponse{Ref("Folder", "group-v7")});
  auto made = pod->Folder()->CreateFolder(Bg(), "inner");
  ASSERT_TRUE(made) << made.error().Message();
  // One call in total also shows that none of the wrappers made above sent anything.
  ASSERT_EQ(bench->Calls().size(), 1u);
  // The request must address the datastore cluster under its own type, StoragePod, although it
  // goes out through the inner folder wrapper.
  EXPECT_EQ(bench->Calls()[0].element,
            "<CreateFolder xmlns=\"urn:oxla25\"><_this type=\"StoragePod\">group-p1</_this><name>inner</name>"
            "</CreateFolder>");
  auto vapp = std::dynamic_pointer_cast<VirtualApp>(NewReference(c, Ref("VirtualApp", "resgroup-v1")));
  EXPECT_EQ(oxtypes::String(vapp->ResourcePool()->Reference()), "VirtualApp:resgroup-v1");
  // A switch of the platform's kind is a switch.
  auto corvan = NewReference(c, Ref("CorvanDistributedVirtualSwitch", "dvs-2"));
  // Here a cast is the right test, since the question is whether the derived switch can be used as
  // its base.
  EXPECT_NE(dynamic_cast<const DistributedVirtualSwitch*>(corvan.get()), nullptr);
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so the panic does
// not end the test run. Type names are compared exactly: "folder" in lower case is unknown, and so
// is "Task", although a Task wrapper can be built directly.
TEST(NewReferenceDeathTest, AnotherNameEndsTheProcess) {
  auto bench = Bench::New();
  auto c = bench->Client();
  EXPECT_DEATH(NewReference(c, Ref("folder", "group-d1")), "panic: Unknown managed entity: folder");
  EXPECT_DEATH(NewReference(c, Ref("Task", "task-1")), "panic: Unknown managed entity: Task");
  // The newline in the pattern matters. Without it the pattern would match the message for any
  // name; with it, nothing may stand between the colon with its space and the end of the line.
  EXPECT_DEATH(NewReference(c, Ref("", "x")), "panic: Unknown managed entity: \n");
}

// Takes operations of one virtual machine through each kind of outcome: a task, a server fault, a
// transport error and a reply without a result. The answer for a method is set anew before each
// call.
TEST(Common, TaskOperationsAndTheirFaults) {
  auto bench = Bench::New();
  auto vm = NewVirtualMachine(bench->Client(), Ref("VirtualMachine", "vm-7"));

  bench->Returns<oxtypes::Destroy_TaskBody>(oxtypes::Destroy_TaskResponse{Ref("Task", "task-1")});
  auto task = vm->Destroy(Bg());
  ASSERT_TRUE(task) << task.error().Message();
  EXPECT_EQ(oxtypes::String((*task)->Reference()), "Task:task-1");
  // The task must carry the machine's client, so that further calls on it go to the same server.
  EXPECT_EQ((*task)->Client(), bench->Client());
  EXPECT_EQ((*task)->InventoryPath, "");

  // A fault of the server is the error as the round trip gives it, and there is no task.
  oxtypes::InvalidState invalid;
  bench->On("Destroy_Task", Answer::Fault(invalid));
  auto failed = vm->Destroy(Bg());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "ServerFaultCode: InvalidState");
  // The fault is matched by its type as well as its message, and the NotFound check below shows
  // that the match does tell types apart.
  EXPECT_TRUE(fault::Is(failed.error(), fault::BaseMethodFault(oxtypes::InvalidState{})));
  EXPECT_FALSE(fault::Is(failed.error(), fault::BaseMethodFault(oxtypes::NotFound{})));

  // A transport error comes back as it is.
  auto down = errors::New("connection refused");
  bench->On("Rename_Task", Answer::Fails(down));
  auto renamed = vm->Rename(Bg(), "web-2");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), down);

  // A success without the task is an error, never a task on nothing.
  bench->On("Destroy_Task", Answer::Body(""));
  // Two shapes of empty reply are tried, a body with nothing in it and a response element without
  // a value. Both must give the same error, which begins with the method's name.
  auto none = vm->Destroy(Bg());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Destroy_Task: the reply holds no result");
  bench->On("Destroy_Task", Answer::Body("<Destroy_TaskResponse/>"));
  none = vm->Destroy(Bg());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Destroy_Task: the reply holds no result");

  // This method returns nothing, so an empty response element is a success here, while the same
  // shape is an error for Destroy_Task. The bench goes by the method's name in the request, with
  // its small first letter.
  bench->On("setCustomValue", Answer::Body("<setCustomValueResponse/>"));
  EXPECT_TRUE(vm->SetCustomValue(Bg(), "owner", "ops"));
  bench->On("setCustomValue", Answer::Fault(oxtypes::InvalidArgument{}));
  auto set = vm->SetCustomValue(Bg(), "owner", "ops");
  ASSERT_FALSE(set);
  EXPECT_TRUE(fault::Is(set.error(), fault::BaseMethodFault(oxtypes::InvalidArgument{})));
}

}  // namespace
}  // namespace stratolink::object
