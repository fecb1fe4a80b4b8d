// Replies of the wrong shape, against the stand-in: a property read answers for the object asked
// or fails, a started call names a task, and the hosts of a compute resource are the ones asked
// for, each under its own name.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stratolink/fault/fault.h"
#include "stratolink/nfc/lease.h"
#include "stratolink/object/compute_resource.h"
#include "stratolink/object/datacenter.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/folder.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/task.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/soap/testing/retrieval.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesEx.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"

namespace stratolink::object {
namespace {

namespace standin = ::stratolink::oxla25::soap::testing;
namespace server = ::platform::testing::server;
using namespace testing;  // NOLINT: the bench's vocabulary

const oxtypes::ManagedObjectReference kVm{"VirtualMachine", "vm-1", ""};
const oxtypes::ManagedObjectReference kDc{"Datacenter", "datacenter-2", ""};
const oxtypes::ManagedObjectReference kDs{"Datastore", "datastore-3", ""};

oxtypes::VirtualMachinePowerState On() {
  oxtypes::VirtualMachinePowerState s;
  s.value = "poweredOn";
  return s;
}

/// A text result, or the error as Text gives it.
std::string Said(const errors::Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

/// A property the server could not read and gave no fault for.
oxtypes::ObjectContent Unreadable(const oxtypes::ManagedObjectReference& obj, std::string path) {
  auto o = Object(obj);
  oxtypes::MissingProperty m;
  m.Path = std::move(path);
  o.MissingSet.push_back(m);
  return o;
}

// Each row: what the retrieval answers (served whatever the request names), one read, and what
// it gives.
TEST(PropertyReplies, AReadAnswersForTheObjectAskedOrFails) {
  Server w;
  auto vm = NewVirtualMachine(w.client, kVm);
  auto dc = NewDatacenter(w.client, kDc);
  auto ds = NewDatastore(w.client, kDs);
  const auto power = [&] {
    auto s = vm->PowerState(Bg());
    return s ? s->value : "error: " + s.error().Message();
  };
  const auto folders = [&] {
    auto f = dc->Folders(Bg());
    return f ? f->VmFolder->InventoryPath : "error: " + f.error().Message();
  };
  const auto folders_with = [](std::string name, bool with_folders) {
    std::vector<Property> props{{"name", Value(std::move(name))}};
    if (with_folders)
      for (const char* p : {"vmFolder", "hostFolder", "datastoreFolder", "networkFolder"})
        props.push_back({p, Value(Ref("Folder", std::string("group-") + p))});
    return Object(kDc, props);
  };
  const struct {
    const char* name;
    std::vector<oxtypes::ObjectContent> reply;
    std::function<std::string()> read;
    std::string want;
  } rows[] = {
      {"power state", {Object(kVm, {{"summary.runtime.powerState", Value(On())}})}, power, "poweredOn"},
      {"power state, empty reply", {}, power, "error: VirtualMachine:vm-1: the reply holds nothing of the object"},
      {"power state, another machine",
       {Object(Ref("VirtualMachine", "vm-999"), {{"summary.runtime.powerState", Value(On())}})},
       power,
       "error: VirtualMachine:vm-1: the reply is about VirtualMachine:vm-999"},
      {"power state, the machine and another",
       {Object(kVm, {{"summary.runtime.powerState", Value(On())}}),
        Object(Ref("VirtualMachine", "vm-999"), {{"summary.runtime.powerState", Value(On())}})},
       power,
       "error: VirtualMachine:vm-1: the reply is about VirtualMachine:vm-999"},
      {"power state, the machine twice",
       {Object(kVm, {{"summary.runtime.powerState", Value(On())}}),
        Object(kVm, {{"summary.runtime.powerState", Value(On())}})},
       power,
       "error: VirtualMachine:vm-1: the reply holds the object 2 times"},
      {"power state, no property", {Object(kVm)}, power,
       "error: VirtualMachine:vm-1: the reply holds no summary.runtime.powerState"},
      {"power state, unreadable without fault", {Unreadable(kVm, "summary.runtime.powerState")}, power,
       "error: property \"summary.runtime.powerState\" could not be read (no fault given)"},
      {"template flag, no property", {Object(kVm)}, [&] { return Text(vm->IsTemplate(Bg())); },
       "error: VirtualMachine:vm-1: the reply holds no summary.config.template"},
      {"template flag, empty reply", {}, [&] { return Text(vm->IsTemplate(Bg())); },
       "error: VirtualMachine:vm-1: the reply holds nothing of the object"},
      {"environment browser, no property", {Object(kVm)}, [&] { return Text(vm->EnvironmentBrowser(Bg())); },
       "error: VirtualMachine:vm-1: the reply holds no environmentBrowser"},
      // A machine's missing environment browser is no fault of the reply, but still no browser.
      {"environment browser, reported missing", {Unreadable(kVm, "environmentBrowser")},
       [&] { return Text(vm->EnvironmentBrowser(Bg())); },
       "error: VirtualMachine:vm-1: the reply holds no environmentBrowser"},
      {"host, another machine", {Object(Ref("VirtualMachine", "vm-999"), {{"summary.runtime.host", Value(Ref("HostSystem", "host-1"))}})},
       [&] { return Text(vm->HostSystem(Bg())); }, "error: VirtualMachine:vm-1: the reply is about VirtualMachine:vm-999"},
      {"folders", {folders_with("DC", true)}, folders, "/DC/vm"},
      {"folders, a name but no folder references", {folders_with("DC", false)}, folders,
       "error: Datacenter:datacenter-2: the reply holds no vmFolder"},
      {"folders, empty reply", {}, folders, "error: Datacenter:datacenter-2: the reply holds nothing of the object"},
      {"folders, a name that climbs", {folders_with("../etc", true)}, folders,
       "error: Datacenter:datacenter-2: the name \"../etc\" is not one element of an inventory path"},
      {"folders, no name", {folders_with("", true)}, folders,
       "error: Datacenter:datacenter-2: the name \"\" is not one element of an inventory path"},
      {"datastore browser, no property", {Object(kDs)}, [&] { return Text(ds->Browser(Bg())); },
       "error: Datastore:datastore-3: the reply holds no browser"},
      {"datastore type, empty reply", {}, [&] { auto t = ds->Type(Bg()); return t ? t->value : "error: " + t.error().Message(); },
       "error: Datastore:datastore-3: the reply holds nothing of the object"},
      {"object name, empty reply", {}, [&] { return Said(vm->ObjectName(Bg())); },
       "error: VirtualMachine:vm-1: the reply holds nothing of the object"},
      {"object name, another machine", {Object(Ref("VirtualMachine", "vm-999"), {{"name", Value(std::string("web"))}})},
       [&] { return Said(vm->ObjectName(Bg())); }, "error: VirtualMachine:vm-1: the reply is about VirtualMachine:vm-999"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    standin::ServeRetrieval(*w.standin, RetrievalOf(row.reply));
    EXPECT_EQ(row.read(), row.want);
  }
}

// A started call whose reply names anything but a task (or a lease where one is made, or an
// object of another kind than the one created) fails at once, before any wait.
TEST(StartedReplies, AReplyNamingAnotherKindIsAnError) {
  Server w;
  auto vm = NewVirtualMachine(w.client, kVm);
  auto folder = NewFolder(w.client, Ref("Folder", "group-v3"));
  const auto reply = [&](const std::string& method, const std::string& returnval) {
    w.standin->OnMethod(method, standin::Reply{.body = standin::Standin::Envelope(
                                                   "<" + method + "Response xmlns=\"urn:oxla25\">" + returnval +
                                                   "</" + method + "Response>")});
  };
  const struct {
    const char* name;
    std::string method, returnval;
    std::function<std::string()> call;
    std::string want;
  } rows[] = {
      {"a task", "PowerOnVM_Task", "<returnval type=\"Task\">task-1</returnval>",
       [&] { return Text(vm->PowerOn(Bg())); }, "Task:task-1"},
      {"a machine for a task", "PowerOnVM_Task", "<returnval type=\"VirtualMachine\">vm-2</returnval>",
       [&] { return Text(vm->PowerOn(Bg())); }, "error: PowerOnVM_Task: the reply names VirtualMachine:vm-2, not a Task"},
      {"a number for a task", "Destroy_Task", "<returnval xsi:type=\"xsd:int\">5</returnval>",
       [&] { return Text(vm->Destroy(Bg())); }, "error"},
      {"a task for a lease", "ExportVm", "<returnval type=\"Task\">task-1</returnval>",
       [&] { return Text(vm->Export(Bg())); }, "error: ExportVm: the reply names Task:task-1, not a HttpNfcLease"},
      {"a machine for a folder", "CreateFolder", "<returnval type=\"VirtualMachine\">vm-2</returnval>",
       [&] { return Text(folder->CreateFolder(Bg(), "web")); },
       "error: CreateFolder: the reply names VirtualMachine:vm-2, not a Folder"},
      {"a folder for a datacenter", "CreateDatacenter", "<returnval type=\"Folder\">group-v9</returnval>",
       [&] { return Text(folder->CreateDatacenter(Bg(), "dc")); },
       "error: CreateDatacenter: the reply names Folder:group-v9, not a Datacenter"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reply(row.method, row.returnval);
    const std::string got = row.call();
    // Whatever the decoder makes of a number where a reference belongs, no task comes of it.
    if (row.want == "error")
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    else
      EXPECT_EQ(got, row.want);
  }
  EXPECT_EQ(w.Calls("CreatePropertyCollector"), 0);
  EXPECT_EQ(w.Calls("WaitForUpdatesEx"), 0);
}

// The hosts of a cluster: the ones its "host" property names, each once, in the reply's order,
// each at its name below the cluster's path; anything else in the reply is left out, and a host
// the reply lacks, one without a name or with a name that is not one path element is an error.
TEST(HostsReplies, OnlyTheHostsAskedForEachUnderItsOwnName) {
  Server w;
  const auto cluster_ref = Ref("ClusterComputeResource", "domain-c7");
  const auto h1 = Ref("HostSystem", "host-1");
  const auto h2 = Ref("HostSystem", "host-2");
  std::vector<oxtypes::ObjectContent> hosts;
  std::vector<std::string> asked;
  w.standin->OnMethod("RetrievePropertiesEx", [&](const server::HttpRequest& req) {
    auto r = standin::DecodeRequest<oxtypes::RetrievePropertiesEx>(req.body);
    oxtypes::RetrievePropertiesExResponse res;
    std::vector<oxtypes::ObjectContent> objects;
    if (r && r->SpecSet[0].ObjectSet[0].Obj == cluster_ref) {
      objects.push_back(Object(cluster_ref, {{"host", Value(References({h1, h2}))}}));
    } else {
      objects = hosts;
      if (r)
        for (const auto& os : r->SpecSet[0].ObjectSet) asked.push_back(os.Obj.Value);
    }
    if (!objects.empty()) {
      res.Returnval.emplace(oxtypes::RetrieveResult{});
      for (auto& o : objects) res.Returnval->Objects.push_back(std::move(o));
    }
    return standin::ResponseReply(res);
  });
  auto cluster = NewClusterComputeResource(w.client, cluster_ref);
  cluster->SetInventoryPath("/dc/host/c1");
  const auto named = [](const oxtypes::ManagedObjectReference& h, auto name) {
    return Object(h, {{"name", Value(name)}});
  };
  const auto paths = [&]() -> std::string {
    auto got = cluster->Hosts(Bg());
    if (!got) return "error: " + got.error().Message();
    std::string out;
    for (const auto& h : *got) out += (out.empty() ? "" : " ") + h->String();
    return out;
  };
  oxtypes::ObjectContent denied = Object(h2);
  denied.MissingSet.push_back(Missing("name", oxtypes::NoPermission{}));
  const struct {
    const char* name;
    std::vector<oxtypes::ObjectContent> reply;
    std::string want;
  } rows[] = {
      {"both, in the reply's order", {named(h2, std::string("node2")), named(h1, std::string("node1"))},
       "HostSystem:host-2 @ /dc/host/c1/node2 HostSystem:host-1 @ /dc/host/c1/node1"},
      {"a host not asked for is left out",
       {named(h1, std::string("node1")), named(Ref("HostSystem", "host-9"), std::string("intruder")),
        named(h2, std::string("node2"))},
       "HostSystem:host-1 @ /dc/host/c1/node1 HostSystem:host-2 @ /dc/host/c1/node2"},
      {"a host twice, under two names",
       {named(h1, std::string("node1")), named(h2, std::string("node2")), named(h1, std::string("again"))},
       "error: HostSystem:host-1: the reply holds the object 2 times"},
      {"an empty reply", {}, "error: ClusterComputeResource:domain-c7: the reply holds nothing of HostSystem:host-1"},
      {"a host missing", {named(h1, std::string("node1"))},
       "error: ClusterComputeResource:domain-c7: the reply holds nothing of HostSystem:host-2"},
      {"a host missing, another in its place", {named(h1, std::string("node1")), named(Ref("HostSystem", "host-9"), std::string("x"))},
       "error: ClusterComputeResource:domain-c7: the reply holds nothing of HostSystem:host-2"},
      {"no name", {named(h1, std::string("node1")), Object(h2)},
       "error: ClusterComputeResource:domain-c7: the reply holds no name of HostSystem:host-2"},
      {"a name that is no text", {named(h1, std::string("node1")), named(h2, std::int32_t{2})},
       "error: ClusterComputeResource:domain-c7: the reply holds no name of HostSystem:host-2"},
      {"a name that climbs", {named(h1, std::string("../../../etc")), named(h2, std::string("node2"))},
       "error: HostSystem:host-1: the name \"../../../etc\" is not one element of an inventory path"},
      {"a name with a slash", {named(h1, std::string("rack/node1")), named(h2, std::string("node2"))},
       "error: HostSystem:host-1: the name \"rack/node1\" is not one element of an inventory path"},
      {"a dot", {named(h1, std::string(".")), named(h2, std::string("node2"))},
       "error: HostSystem:host-1: the name \".\" is not one element of an inventory path"},
      {"two dots", {named(h1, std::string("node1")), named(h2, std::string(".."))},
       "error: HostSystem:host-2: the name \"..\" is not one element of an inventory path"},
      {"an empty name", {named(h1, std::string("")), named(h2, std::string("node2"))},
       "error: HostSystem:host-1: the name \"\" is not one element of an inventory path"},
      {"a name the server could not read", {named(h1, std::string("node1")), denied},
       "error: ClusterComputeResource:domain-c7: the name of HostSystem:host-2 could not be read: NoPermission"},
      // Names that only look like paths are names.
      {"dots within a name", {named(h1, std::string("..node1")), named(h2, std::string("node2.."))},
       "HostSystem:host-1 @ /dc/host/c1/..node1 HostSystem:host-2 @ /dc/host/c1/node2.."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hosts = row.reply;
    asked.clear();
    EXPECT_EQ(paths(), row.want);
    EXPECT_EQ(asked, (std::vector<std::string>{"host-1", "host-2"}));
  }
  // A denied name keeps its fault.
  hosts = {named(h1, std::string("node1")), denied};
  auto err = cluster->Hosts(Bg());
  ASSERT_FALSE(err);
  EXPECT_TRUE(fault::Is(err.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
}

// The datastore's inventory path is made of its ancestors' names, each one element.
TEST(HostsReplies, ADatastoresAncestorsNamesAreOnePathElementEach) {
  Server w;
  const auto root = Ref("Folder", "group-d1");
  const auto ds_folder = Ref("Folder", "group-s5");
  const auto entity = [](const oxtypes::ManagedObjectReference& ref, const std::string& name,
                         const oxtypes::ManagedObjectReference* parent) {
    std::vector<Property> props{{"name", Value(name)}};
    if (parent) props.push_back({"parent", Value(*parent)});
    return Object(ref, props);
  };
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"dc1", "/dc1/datastore/ds1"},
           {"..", "error: Datacenter:datacenter-2: the name \"..\" is not one element of an inventory path"},
           {"a/b", "error: Datacenter:datacenter-2: the name \"a/b\" is not one element of an inventory path"}}) {
    SCOPED_TRACE(name);
    standin::ServeRetrieval(*w.standin, RetrievalOf({entity(kDs, "ds1", &ds_folder), entity(ds_folder, "datastore", &kDc),
                                                     entity(kDc, name, &root), entity(root, "Datacenters", nullptr)}));
    auto ds = NewDatastore(w.client, kDs);
    auto st = ds->FindInventoryPath(Bg());
    EXPECT_EQ(st ? ds->InventoryPath : "error: " + st.error().Message(), want);
  }
}

}  // namespace
}  // namespace stratolink::object
