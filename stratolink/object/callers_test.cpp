// What a careless caller can hand the wrappers, against the stand-in: nulls where a wrapper or a
// host belongs, a client without its SOAP client, managers its service content does not name;
// and the wrappers that are another wrapper, which offer that wrapper's operations themselves.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "stratolink/object/compute_resource.h"
#include "stratolink/object/datacenter.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/datastore_file_manager.h"
#include "stratolink/object/file_manager.h"
#include "stratolink/object/folder.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/host_virtual_nic_manager.h"
#include "stratolink/object/resource_pool.h"
#include "stratolink/object/task.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/object/virtual_disk_manager.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/types/records/CreateResourcePoolResponse.gen.h"

namespace stratolink::object {
namespace {

namespace standin = ::stratolink::oxla25::soap::testing;
using namespace testing;  // NOLINT: the bench's vocabulary

// A wrapper built on another cannot be made without it, nor lose it afterwards.
static_assert(!std::is_constructible_v<VirtualApp, std::nullptr_t>);
// A shared pointer may be null, so even one of the right type is refused; only a reference to an
// existing pool will do.
static_assert(!std::is_constructible_v<VirtualApp, std::shared_ptr<ResourcePool>>);
static_assert(std::is_constructible_v<VirtualApp, const ResourcePool&>);
static_assert(!std::is_constructible_v<StoragePod, std::shared_ptr<Folder>>);
// The accessor hands out the inner wrapper in a form that cannot be set to null, so a caller
// cannot empty it through the returned value either.
static_assert(!std::is_assignable_v<decltype(std::declval<VirtualApp&>().ResourcePool()), std::nullptr_t>);
static_assert(!std::is_assignable_v<decltype(std::declval<StoragePod&>().Folder()), std::nullptr_t>);
// The inner parentheses make decltype treat the member as an lvalue expression. Without them it
// would give the declared type, and the assignment would be tested on a temporary.
static_assert(!std::is_assignable_v<decltype((std::declval<HostVirtualNicManager&>().Host)), std::nullptr_t>);

/// "ok", or the error as Text gives it, whatever the call returns.
template <class R>
std::string Outcome(const errors::Result<R>& r) {
  // Drops the value, so calls with different result types fit into one table of expected strings.
  return r ? "ok" : "error: " + r.error().Message();
}

/// The number of calls the stand-in took, of any method but the service content's.
int CallsOf(const Server& w) {
  // Counts the raw requests but leaves out the service content, which belongs to setting up a
  // client and not to the operation under test. A count of 0 then means that the wrappers sent
  // nothing.
  int n = 0;
  for (const auto& r : w.standin->Requests())
    if (standin::Standin::MethodOf(r.body) != "RetrieveServiceContent") ++n;
  return n;
}

TEST(CarelessCallers, NullsAreErrorsBeforeAnyCall) {
  Server w;
  auto ds = NewDatastore(w.client, Ref("Datastore", "datastore-3"));
  ds->SetInventoryPath("/dc1/datastore/ds1");
  auto cluster = NewClusterComputeResource(w.client, Ref("ClusterComputeResource", "domain-c7"));
  // A valid host to stand before the null one, so the error has to name the right position and not
  // simply the first.
  const auto host = NewHostSystem(w.client, Ref("HostSystem", "host-1"));
  // Putting a null host into a context is not an error in itself; it shows when a ticket is asked
  // for with that context.
  const Context no_host = Datastore::HostContext(Bg(), nullptr);
  // The calls are stored and run later, each under its row's trace. Hosts are counted from 0, so
  // in the list of a valid host and a null the message speaks of host 1.
  const struct {
    const char* name;
    std::function<std::string()> call;
    std::string want;
  } rows[] = {
      {"a service ticket for a null host",
       [&] { return Outcome(ds->ServiceTicket(no_host, "vm1/vm1.log", "GET")); },
       "error: service ticket: the context's host is null"},
      {"a download for a null host", [&] { return Outcome(ds->Download(no_host, "vm1/vm1.log")); },
       "error: service ticket: the context's host is null"},
      {"moving a null host into a cluster", [&] { return Text(cluster->MoveInto(Bg(), {host, nullptr})); },
       "error: MoveInto_Task: host 1 of the list is null"},
      {"moving no host into a cluster", [&] { return Text(cluster->MoveInto(Bg(), {})); },
       "error: MoveInto_Task: no host to move"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.want);
  }
  // Checked once after all rows: not even the list with one valid host led to a request.
  EXPECT_EQ(CallsOf(w), 0);
}

// An API client without its SOAP client (one restored from a saved form without one, say) has no
// endpoint: a datastore's URLs have no host, and its transfers fail.
TEST(CarelessCallers, AClientWithoutSoapClient) {
  auto bare = std::make_shared<oxla25::Client>();
  auto ds = NewDatastore(bare, Ref("Datastore", "datastore-3"));
  ds->SetInventoryPath("/dc1/datastore/ds1");
  // Building a URL has no way to fail, so the missing endpoint shows as an empty host; the calls
  // below report it as an error.
  EXPECT_EQ(ds->NewURL("vm1/vm1.log").host, "");
  const std::string want = "service ticket: the API client has no SOAP client";
  EXPECT_EQ(ds->ServiceTicket(Bg(), "vm1/vm1.log", "GET").error().Message(), want);
  EXPECT_EQ(ds->Download(Bg(), "vm1/vm1.log").error().Message(), want);
  EXPECT_EQ(ds->DownloadFile(Bg(), "vm1/vm1.log", "/nonexistent/out").error().Message(), want);
  // Neither local path exists, yet the message is about the client: the transfer fails on it
  // before a missing file could become the error.
  EXPECT_EQ(ds->UploadFile(Bg(), "/nonexistent/in", "vm1/vm1.log").error().Message(), want);
}

// A wrapper made on no client at all has one that carries no call: every operation fails.
TEST(CarelessCallers, WrappersOnNoClient) {
  // One text for all wrappers, whatever their type: the call fails in the shared client layer and
  // not in the operation.
  const std::string no_call = "error: oxla25: the client has no round tripper";
  auto folder = NewFolder(nullptr, Ref("Folder", "group-v3"));
  auto app = NewVirtualApp(nullptr, Ref("VirtualApp", "resgroup-v2"));
  auto ds = NewDatastore(nullptr, Ref("Datastore", "datastore-3"));
  auto dc = NewDatacenter(nullptr, Ref("Datacenter", "datacenter-2"));
  // Even a wrapper made from null has a client object, so code that follows the pointer does not
  // crash; the failure comes when a call is made.
  ASSERT_TRUE(folder->Client());
  EXPECT_NE(folder->Client(), app->Client()) << "each a client of its own";
  EXPECT_EQ(Text(folder->CreateFolder(Bg(), "web")), no_call);
  EXPECT_EQ(Text(folder->Rename(Bg(), "web")), no_call);
  EXPECT_EQ(Outcome(folder->ObjectName(Bg())), no_call);
  EXPECT_EQ(Text(app->PowerOn(Bg())), no_call);
  EXPECT_EQ(Outcome(dc->Folders(Bg())), no_call);
  EXPECT_EQ(Outcome(ds->Browser(Bg())), no_call);
  EXPECT_EQ(Outcome(dc->PowerOnVM(Bg(), {Ref("VirtualMachine", "vm-1")})), no_call);
  EXPECT_EQ(ds->NewURL("a.log").host, "");
  EXPECT_EQ(Outcome(ds->Download(Bg(), "a.log")), "error: service ticket: the API client has no SOAP client");
  // Fails a step earlier than the others: the manager's reference is looked up in the service
  // content, which is empty here, before any call is tried.
  EXPECT_EQ(Text(NewFileManager(nullptr)->MakeDirectory(Bg(), "[ds1] d", nullptr, true)),
            "error: the service content names no file manager");
  // A wrapper that was only default-constructed behaves like one made on a null client.
  Folder unmade;
  EXPECT_EQ(Text(unmade.Destroy(Bg())), no_call);
}

// A datastore file manager put together by hand, without its managers: each operation that needs
// one fails.
TEST(CarelessCallers, ADatastoreFileManagerWithoutItsManagers) {
  // Delete, Copy and Move pick a manager by the path's extension: "d.vmdk" needs the virtual disk
  // manager, "a.log" the file manager. The message names the one that was needed, so these rows
  // check the choice as well.
  DatastoreFileManager m;
  const std::string no_fm = "error: datastore file manager: it holds no file manager";
  const std::string no_vdm = "error: datastore file manager: it holds no virtual disk manager";
  EXPECT_EQ(Text(m.Delete(Bg(), "a.log")), no_fm);
  EXPECT_EQ(Text(m.CopyFile(Bg(), "a.log", "b.log")), no_fm);
  EXPECT_EQ(Text(m.MoveFile(Bg(), "a.log", "b.log")), no_fm);
  EXPECT_EQ(Text(m.Copy(Bg(), "a.log", "b.log")), no_fm);
  EXPECT_EQ(Text(m.Delete(Bg(), "d.vmdk")), no_vdm);
  EXPECT_EQ(Text(m.Copy(Bg(), "d.vmdk", "e.vmdk")), no_vdm);
  EXPECT_EQ(Text(m.Move(Bg(), "d.vmdk", "e.vmdk")), no_vdm);
}

// The stand-in's service content names neither a file manager nor a virtual disk manager: every
// operation of either fails so, and nothing is sent.
TEST(CarelessCallers, ManagersTheServiceContentLacks) {
  Server w;
  ASSERT_FALSE(w.client->ServiceContent.FileManager);
  ASSERT_FALSE(w.client->ServiceContent.VirtualDiskManager);
  auto fm = NewFileManager(w.client);
  auto vdm = NewVirtualDiskManager(w.client);
  // Taken from the datastore, so its operations go through managers that it made itself. They
  // exist but have no reference, hence the service content's message and not the one about holding
  // no manager.
  auto dfm = NewDatastore(w.client, Ref("Datastore", "datastore-3"))->NewFileManager(nullptr, false);
  const std::string no_fm = "error: the service content names no file manager";
  const std::string no_vdm = "error: the service content names no virtual disk manager";
  const struct {
    const char* name;
    std::function<std::string()> call;
    std::string want;
  } rows[] = {
      {"copy", [&] { return Text(fm->CopyDatastoreFile(Bg(), "[ds1] a", nullptr, "[ds1] b", nullptr, false)); }, no_fm},
      {"move", [&] { return Text(fm->MoveDatastoreFile(Bg(), "[ds1] a", nullptr, "[ds1] b", nullptr, true)); }, no_fm},
      {"delete", [&] { return Text(fm->DeleteDatastoreFile(Bg(), "[ds1] a", nullptr)); }, no_fm},
      {"make a folder", [&] { return Text(fm->MakeDirectory(Bg(), "[ds1] d", nullptr, true)); }, no_fm},
      {"the datastore's delete", [&] { return Text(dfm->DeleteFile(Bg(), "a.log")); }, no_fm},
      {"the datastore's copy", [&] { return Text(dfm->CopyFile(Bg(), "a.log", "b.log")); }, no_fm},
      {"delete a disk", [&] { return Text(vdm->DeleteVirtualDisk(Bg(), "[ds1] d.vmdk", nullptr)); }, no_vdm},
      {"the datastore's disk delete", [&] { return Text(dfm->DeleteVirtualDisk(Bg(), "d.vmdk")); }, no_vdm},
  };
  // The direct managers and the datastore's own must give the same text, so the error passes
  // through the outer one unchanged.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.want);
  }
  // A missing reference has to be noticed on the client's side; a request without a valid target
  // would show up in this count.
  EXPECT_EQ(CallsOf(w), 0);
}

// A datastore cluster is a folder and a virtual application a resource pool: each offers the
// operations of every wrapper and those of the one it is, on its own reference.
TEST(WrappersBuiltOnOthers, OfferTheInnerWrappersOperations) {
  Server w;
  // Kept by name because each serves three times: to make the wrapper, to key the objects served
  // below, and to be looked for in the requests.
  const auto pod_ref = Ref("StoragePod", "group-p1");
  const auto app_ref = Ref("VirtualApp", "resgroup-v2");
  auto pod = NewStoragePod(w.client, pod_ref);
  auto app = NewVirtualApp(w.client, app_ref);
  // Set on the outer wrapper only. The inner folder must show the same path, as checked below, so
  // the two cannot drift apart.
  pod->SetInventoryPath("/dc1/datastore/pod1");
  app->SetInventoryPath("/dc1/host/c1/Resources/app1");
  // The text is the type, the id and the path; the name is the last part of the path and needs no
  // call.
  EXPECT_EQ(pod->String(), "StoragePod:group-p1 @ /dc1/datastore/pod1");
  EXPECT_EQ(pod->Name(), "pod1");
  EXPECT_EQ(pod->Folder()->InventoryPath, "/dc1/datastore/pod1");
  EXPECT_EQ(app->String(), "VirtualApp:resgroup-v2 @ /dc1/host/c1/Resources/app1");
  EXPECT_EQ(app->Name(), "app1");
  EXPECT_EQ(app->Client(), w.client);
  EXPECT_EQ(oxtypes::String(app->Reference()), "VirtualApp:resgroup-v2");

  // The names served here answer the ObjectName rows, and the single child entity answers the rows
  // for properties and children.
  ServeObjects(*w.standin, {Object(pod_ref, {{"name", Value(std::string("pod1"))},
                                             {"childEntity", Value(References({Ref("Datastore", "datastore-3")}))}}),
                            Object(app_ref, {{"name", Value(std::string("app1"))}})});
  // One task stands in for the result of all four task methods, so these rows share one expected
  // text. Which method was called is checked separately.
  const auto task = w.collector->NewTask(oxtypes::TaskInfo{});
  // The reply's element is the method's name followed by "Response", so "Rename_Task" is answered
  // with "Rename_TaskResponse"; a method missing from this list would get no such reply.
  for (const char* m : {"Rename_Task", "Destroy_Task", "MoveIntoFolder_Task", "PowerOnPelbo_Task"})
    w.standin->OnMethod(m, standin::Reply{.body = standin::Standin::Envelope(
                               std::string("<") + m + "Response xmlns=\"urn:oxla25\"><returnval type=\"Task\">" +
                               task.Value + "</returnval></" + m + "Response>")});
  // An operation that returns nothing is answered with an empty response element.
  w.standin->OnMethod("setCustomValue", standin::Reply{.body = standin::Standin::Envelope(
                                            "<setCustomValueResponse xmlns=\"urn:oxla25\"/>")});
  w.standin->OnMethod("CreateFolder", standin::ResponseReply(oxtypes::CreateFolderResponse{Ref("Folder", "group-v7")}));
  w.standin->OnMethod("CreateResourcePool",
                      standin::ResponseReply(oxtypes::CreateResourcePoolResponse{Ref("ResourcePool", "resgroup-9")}));
  w.standin->OnMethod("UpdatePelboConfig", standin::Reply{.body = standin::Standin::Envelope(
                                               "<UpdatePelboConfigResponse xmlns=\"urn:oxla25\"/>")});
  const auto task_text = "Task:" + task.Value;
  // A generic lambda because pod and app are of unrelated types; its parameter hides the server of
  // the same name.
  const auto name_of = [](const auto& w) {
    auto n = w->ObjectName(Bg());
    return n ? *n : "error: " + n.error().Message();
  };
  // Uses the property call that all wrappers share, with the pod's own reference, and reports the
  // number of objects that came back.
  const auto children = [&] {
    rt::List<oxtypes::ObjectContent> got;
    auto st = pod->Properties(Bg(), pod_ref, {"childEntity"}, &got);
    if (!st) return "error: " + st.error().Message();
    return std::to_string(got.size()) + " object";
  };
  // Where this_ref is given it has the form type">id, the middle part of the request's _this
  // element. It is empty for property reads, whose target is not checked.
  const struct {
    const char* name;
    std::function<std::string()> call;
    std::string method;  // the one call made
    std::string this_ref;
    std::string want;
  } rows[] = {
      {"pod: name", [&] { return name_of(pod); }, "RetrievePropertiesEx", "", "pod1"},
      {"pod: properties", children, "RetrievePropertiesEx", "", "1 object"},
      {"pod: rename", [&] { return Text(pod->Rename(Bg(), "pod2")); }, "Rename_Task", "StoragePod\">group-p1", task_text},
      {"pod: custom value", [&] { return Text(pod->SetCustomValue(Bg(), "owner", "ops")); }, "setCustomValue",
       "StoragePod\">group-p1", "ok"},
      {"pod: destroy", [&] { return Text(pod->Destroy(Bg())); }, "Destroy_Task", "StoragePod\">group-p1", task_text},
      {"pod: a folder's creation", [&] { return Text(pod->CreateFolder(Bg(), "inner")); }, "CreateFolder",
       "StoragePod\">group-p1", "Folder:group-v7"},
      {"pod: a folder's children",
       [&] {
         auto c = pod->Children(Bg());
         return c ? std::to_string(c->size()) + " child" : "error: " + c.error().Message();
       },
       "RetrievePropertiesEx", "", "1 child"},
      {"pod: a folder's move", [&] { return Text(pod->MoveInto(Bg(), {Ref("Datastore", "datastore-3")})); },
       "MoveIntoFolder_Task", "StoragePod\">group-p1", task_text},
      {"app: name", [&] { return name_of(app); }, "RetrievePropertiesEx", "", "app1"},
      {"app: rename", [&] { return Text(app->Rename(Bg(), "app2")); }, "Rename_Task", "VirtualApp\">resgroup-v2", task_text},
      {"app: custom value", [&] { return Text(app->SetCustomValue(Bg(), "owner", "ops")); }, "setCustomValue",
       "VirtualApp\">resgroup-v2", "ok"},
      {"app: a pool's creation", [&] { return Text(app->Create(Bg(), "child", {})); }, "CreateResourcePool",
       "VirtualApp\">resgroup-v2", "ResourcePool:resgroup-9"},
      {"app: its own configuration", [&] { return Text(app->UpdateConfig(Bg(), oxtypes::PelboConfigSpec{})); },
       "UpdatePelboConfig", "VirtualApp\">resgroup-v2", "ok"},
      {"app: power on", [&] { return Text(app->PowerOn(Bg())); }, "PowerOnPelbo_Task", "VirtualApp\">resgroup-v2", task_text},
      {"app: destroy", [&] { return Text(app->Destroy(Bg())); }, "Destroy_Task", "VirtualApp\">resgroup-v2", task_text},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = w.standin->Requests().size();
    EXPECT_EQ(row.call(), row.want);
    const auto requests = w.standin->Requests();
    // One operation makes exactly one request. The check must stop the test, since the last
    // request is read next and would otherwise belong to an earlier row.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(standin::Standin::MethodOf(requests.back().body), row.method);
    if (!row.this_ref.empty()) {
      // The outer type has to appear: a folder operation on the pod goes out as StoragePod and not
      // as Folder, and a pool operation on the app as VirtualApp.
      EXPECT_NE(requests.back().body.find("<_this type=\"" + row.this_ref + "</_this>"), std::string::npos)
          << requests.back().body;
    }
  }
}

}  // namespace
}  // namespace stratolink::object
