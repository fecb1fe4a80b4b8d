// Replies of the wrong shape, against the stand-in: a property read answers for the object asked
// or fails, a started call names a task, and the hosts of a compute resource are the ones asked
// for, each under its own name.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "stratolink/fault/fault.h"
#include "stratolink/nfc/lease.h"
#include "stratolink/object/compute_resource.h"
#include "stratolink/object/datacenter.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/folder.h"
#include "stratolink/object/host_config_manager.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/network.h"
#include "stratolink/object/resource_pool.h"
#include "stratolink/object/task.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/soap/testing/protocols.h"
#include "stratolink/oxla25/soap/testing/retrieval.h"
#include "stratolink/oxla25/types/records/AcquireGenericServiceTicketResponse.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfDatastoreHostMount.gen.h"
#include "stratolink/oxla25/types/records/CreateFilterResponse.gen.h"
#include "stratolink/oxla25/types/records/CreatePropertyCollectorResponse.gen.h"
#include "stratolink/oxla25/types/records/PowerOnVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesEx.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"
#include "stratolink/oxla25/types/records/SessionManagerHttpServiceRequestSpec.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineSnapshotInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineSnapshotTree.gen.h"
#include "stratolink/property/collector.h"
#include "stratolink/session/manager.h"

namespace stratolink::object {
namespace {

namespace standin = ::stratolink::oxla25::soap::testing;
namespace server = ::platform::testing::server;
namespace rt = ::platform::rtype;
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
  auto served = w.standin->OnMethod("RetrievePropertiesEx", [&](const server::HttpRequest& req) {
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

// ---- Every reference and property a reply hands back, in both protocols of the endpoint.

/// The stand-in and an API client of it in one protocol.
struct Peer {
  explicit Peer(standin::Protocol p) : protocol(p), s(standin::StartStandin()) {
    auto c = standin::ApiClientIn(*s, p, standin::StandinServiceContent());
    if (!c) throw std::runtime_error("no API client of the stand-in: " + c.error().Message());
    client = std::move(*c);
  }
  /// RetrievePropertiesEx answers for these of the objects that a request names.
  void Objects(std::vector<oxtypes::ObjectContent> objects) const {
    standin::ServeObjects(*s, protocol, std::move(objects));
  }
  template <class R>
  void Answer(const std::string& method, const R& response) const {
    standin::Answer(*s, protocol, method, response);
  }

  standin::Protocol protocol;
  std::unique_ptr<standin::Standin> s;
  std::shared_ptr<oxla25::Client> client;
};

struct EntryRow {
  const char* name;
  /// What the server answers; the call, its outcome as Text gives it.
  std::function<void(const Peer&)> serve;
  std::function<std::string(const Peer&)> call;
  std::string want;
};

/// Runs the rows in each protocol.
void CheckEntries(const std::vector<EntryRow>& rows) {
  for (standin::Protocol protocol : standin::kProtocols) {
    // One stand-in for the rows: each serves what its call reads.
    Peer p(protocol);
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(standin::Name(protocol)) + ": " + row.name);
      if (row.serve) row.serve(p);
      EXPECT_EQ(row.call(p), row.want);
    }
  }
}

const oxtypes::ManagedObjectReference kCluster{"ClusterComputeResource", "domain-c7", ""};
const oxtypes::ManagedObjectReference kHost1{"HostSystem", "host-1", ""};
const oxtypes::ManagedObjectReference kHost2{"HostSystem", "host-2", ""};

/// The cluster at /dc/host/c1 whose "host" property holds hosts, and the hosts' contents.
std::function<void(const Peer&)> ClusterOf(std::vector<oxtypes::ManagedObjectReference> hosts,
                                           std::vector<oxtypes::ObjectContent> contents = {}) {
  return [hosts = std::move(hosts), contents = std::move(contents)](const Peer& p) {
    oxtypes::ArrayOfManagedObjectReference list;
    for (const auto& h : hosts) list.ManagedObjectReference.push_back(h);
    std::vector<oxtypes::ObjectContent> all{Object(kCluster, {{"host", Value(list)}})};
    all.insert(all.end(), contents.begin(), contents.end());
    p.Objects(std::move(all));
  };
}

std::string HostPaths(const Peer& p) {
  auto cluster = NewClusterComputeResource(p.client, kCluster);
  cluster->SetInventoryPath("/dc/host/c1");
  auto got = cluster->Hosts(Bg());
  if (!got) return "error: " + got.error().Message();
  std::string out;
  for (const auto& h : *got) out += (out.empty() ? "" : " ") + h->String();
  return out;
}

oxtypes::ObjectContent Named(const oxtypes::ManagedObjectReference& obj,
                             std::vector<std::string> names) {
  std::vector<Property> props;
  for (auto& n : names) props.push_back({"name", Value(std::move(n))});
  return Object(obj, props);
}

/// A reply of the one object with the one property.
std::function<void(const Peer&)> Holding(const oxtypes::ManagedObjectReference& obj,
                                         std::string path, rt::Any value) {
  return [obj, path = std::move(path), value = std::move(value)](const Peer& p) {
    p.Objects({Object(obj, {{path, value}})});
  };
}

// A reference read from a property names an object of the kind its slot takes (or one built on
// it), and not an empty one; a wrong one is an error that names the property and what it held.
TEST(EntryChecks, APropertysReferenceIsOfItsSlotsKind) {
  const auto vm = [](const Peer& p) { return NewVirtualMachine(p.client, kVm); };
  const auto cr = [](const Peer& p) {
    return NewComputeResource(p.client, Ref("ComputeResource", "domain-s7"));
  };
  const auto ds = kDs;
  const auto pg = Ref("DistributedVirtualPortgroup", "dvportgroup-1");
  oxtypes::ArrayOfDatastoreHostMount mounts;
  mounts.DatastoreHostMount.push_back(
      oxtypes::DatastoreHostMount{.Key = Ref("VirtualMachine", "vm-1")});
  oxtypes::VirtualMachineSnapshotInfo snapshots;
  snapshots.RootSnapshotList.push_back(
      oxtypes::VirtualMachineSnapshotTree{.Snapshot = Ref("Folder", "group-v1"), .Name = "s1"});
  const auto empty_host = Ref("HostSystem", "");
  CheckEntries({
      {"a machine's host", Holding(kVm, "summary.runtime.host", Value(Ref("HostSystem", "host-1"))),
       [&](const Peer& p) { return Text(vm(p)->HostSystem(Bg())); }, "HostSystem:host-1"},
      {"a machine's host, a datastore", Holding(kVm, "summary.runtime.host", Value(ds)),
       [&](const Peer& p) { return Text(vm(p)->HostSystem(Bg())); },
       "error: VirtualMachine:vm-1: summary.runtime.host names Datastore:datastore-3, not a "
       "HostSystem"},
      {"a machine's host, empty", Holding(kVm, "summary.runtime.host", Value(empty_host)),
       [&](const Peer& p) { return Text(vm(p)->HostSystem(Bg())); },
       "error: VirtualMachine:vm-1: summary.runtime.host names an empty reference of type "
       "HostSystem, not a "
       "HostSystem"},
      {"a machine's pool, a virtual application (built on a pool)",
       Holding(kVm, "resourcePool", Value(Ref("VirtualApp", "resgroup-v2"))),
       [&](const Peer& p) { return Text(vm(p)->ResourcePool(Bg())); }, "VirtualApp:resgroup-v2"},
      {"a machine's pool, a machine", Holding(kVm, "resourcePool", Value(kVm)),
       [&](const Peer& p) { return Text(vm(p)->ResourcePool(Bg())); },
       "error: VirtualMachine:vm-1: resourcePool names VirtualMachine:vm-1, not a ResourcePool"},
      {"a machine's environment browser, a folder",
       Holding(kVm, "environmentBrowser", Value(Ref("Folder", "f"))),
       [&](const Peer& p) { return Text(vm(p)->EnvironmentBrowser(Bg())); },
       "error: VirtualMachine:vm-1: environmentBrowser names Folder:f, not a EnvironmentBrowser"},
      {"a datastore's browser, a folder", Holding(ds, "browser", Value(Ref("Folder", "group-s5"))),
       [&](const Peer& p) { return Text(NewDatastore(p.client, ds)->Browser(Bg())); },
       "error: Datastore:datastore-3: browser names Folder:group-s5, not a HostDatastoreBrowser"},
      {"a datastore's mount, a machine", Holding(ds, "host", Value(mounts)),
       [&](const Peer& p) {
         auto got = NewDatastore(p.client, ds)->AttachedHosts(Bg());
         return got ? std::to_string(got->size()) : "error: " + got.error().Message();
       },
       "error: Datastore:datastore-3: host names VirtualMachine:vm-1, not a HostSystem"},
      {"a compute resource's pool, empty",
       Holding(Ref("ComputeResource", "domain-s7"), "resourcePool", Value(Ref("ResourcePool", ""))),
       [&](const Peer& p) { return Text(cr(p)->ResourcePool(Bg())); },
       "error: ComputeResource:domain-s7: resourcePool names an empty reference of type "
       "ResourcePool, not a "
       "ResourcePool"},
      {"a compute resource's pool, a machine",
       Holding(Ref("ComputeResource", "domain-s7"), "resourcePool", Value(kVm)),
       [&](const Peer& p) { return Text(cr(p)->ResourcePool(Bg())); },
       "error: ComputeResource:domain-s7: resourcePool names VirtualMachine:vm-1, not a "
       "ResourcePool"},
      {"a compute resource's environment browser, empty",
       Holding(Ref("ComputeResource", "domain-s7"), "environmentBrowser", Value(Ref("", ""))),
       [&](const Peer& p) { return Text(cr(p)->EnvironmentBrowser(Bg())); },
       "error: ComputeResource:domain-s7: environmentBrowser names an empty reference, not a "
       "EnvironmentBrowser"},
      {"a compute resource's datastores, one a machine",
       Holding(Ref("ComputeResource", "domain-s7"), "datastore", Value(References({ds, kVm}))),
       [&](const Peer& p) {
         auto got = cr(p)->Datastores(Bg());
         return got ? std::to_string(got->size()) : "error: " + got.error().Message();
       },
       "error: ComputeResource:domain-s7: datastore names VirtualMachine:vm-1, not a Datastore"},
      {"a cluster's hosts", ClusterOf({kHost1}, {Named(kHost1, {"node1"})}), HostPaths,
       "HostSystem:host-1 @ /dc/host/c1/node1"},
      {"a cluster's host, a machine",
       ClusterOf({kHost1, kVm}, {Named(kHost1, {"node1"}), Named(kVm, {"z"})}), HostPaths,
       "error: ClusterComputeResource:domain-c7: host names VirtualMachine:vm-1, not a HostSystem"},
      {"a cluster's host, empty", ClusterOf({kHost1, empty_host}, {Named(kHost1, {"node1"})}),
       HostPaths,
       "error: ClusterComputeResource:domain-c7: host names an empty reference of type HostSystem, "
       "not a "
       "HostSystem"},
      {"a datacenter's folder, a datastore",
       [&](const Peer& p) {
         p.Objects({Object(kDc, {{"name", Value(std::string("DC"))},
                                 {"vmFolder", Value(ds)},
                                 {"hostFolder", Value(Ref("Folder", "h"))},
                                 {"datastoreFolder", Value(Ref("Folder", "d"))},
                                 {"networkFolder", Value(Ref("Folder", "n"))}})});
       },
       [&](const Peer& p) {
         auto f = NewDatacenter(p.client, kDc)->Folders(Bg());
         return f ? f->VmFolder->String() : "error: " + f.error().Message();
       },
       "error: Datacenter:datacenter-2: vmFolder names Datastore:datastore-3, not a Folder"},
      {"a host's parent, empty", Holding(kHost1, "parent", Value(Ref("ComputeResource", ""))),
       [&](const Peer& p) { return Text(NewHostSystem(p.client, kHost1)->ResourcePool(Bg())); },
       "error: HostSystem:host-1: parent names an empty reference of type ComputeResource, not a "
       "ComputeResource"},
      {"a pool's owner, a machine", Holding(Ref("ResourcePool", "resgroup-8"), "owner", Value(kVm)),
       [&](const Peer& p) {
         auto owner = NewResourcePool(p.client, Ref("ResourcePool", "resgroup-8"))->Owner(Bg());
         return owner ? oxtypes::String((*owner)->GetReference())
                      : "error: " + owner.error().Message();
       },
       "error: ResourcePool:resgroup-8: owner names VirtualMachine:vm-1, not a ComputeResource"},
      {"a folder's child, empty",
       Holding(Ref("Folder", "group-v3"), "childEntity",
               Value(References({kVm, Ref("VirtualMachine", "")}))),
       [&](const Peer& p) {
         auto got = NewFolder(p.client, Ref("Folder", "group-v3"))->Children(Bg());
         return got ? std::to_string(got->size()) : "error: " + got.error().Message();
       },
       "error: Folder:group-v3: childEntity names an empty reference of type VirtualMachine, not a "
       "ManagedEntity"},
      {"a port group's switch, a folder",
       [&](const Peer& p) {
         p.Objects(
             {Object(pg, {{"key", Value(std::string("dvportgroup-1"))},
                          {"config.distributedVirtualSwitch", Value(Ref("Folder", "group-n1"))}})});
       },
       [&](const Peer& p) {
         auto b = NewDistributedVirtualPortgroup(p.client, pg)->EthernetCardBackingInfo(Bg());
         return b ? "ok" : "error: " + b.error().Message();
       },
       "error: DistributedVirtualPortgroup:dvportgroup-1: config.distributedVirtualSwitch names "
       "Folder:group-n1, "
       "not a DistributedVirtualSwitch"},
      {"a host's network system, a folder",
       Holding(kHost1, "configManager.networkSystem", Value(Ref("Folder", "f"))),
       [&](const Peer& p) {
         return Text(NewHostConfigManager(p.client, kHost1)->NetworkSystem(Bg()));
       },
       "error: HostSystem:host-1: configManager.networkSystem names Folder:f, not a "
       "HostNetworkSystem"},
      // A value that is no reference is not taken for a manager the host does not have.
      {"a host's account manager, a text",
       Holding(kHost1, "configManager.accountManager", Value(std::string("x"))),
       [&](const Peer& p) {
         return Text(NewHostConfigManager(p.client, kHost1)->AccountManager(Bg()));
       },
       "error: HostSystem:host-1: configManager.accountManager is of type string, not a "
       "reference to a HostLocalAccountManager"},
      {"a machine's snapshot, a folder", Holding(kVm, "snapshot", Value(snapshots)),
       [&](const Peer& p) { return Text(vm(p)->RevertToSnapshot(Bg(), "s1", false)); },
       "error: VirtualMachine:vm-1: snapshot \"s1\" names Folder:group-v1, not a "
       "VirtualMachineSnapshot"},
      // The collector's own objects.
      {"a private collector, a machine",
       [](const Peer& p) {
         p.Answer("CreatePropertyCollector",
                  oxtypes::CreatePropertyCollectorResponse{.Returnval = kVm});
       },
       [](const Peer& p) {
         auto pc = ::stratolink::property::DefaultCollector(p.client)->Create(Bg());
         return pc ? oxtypes::String((*pc)->Reference()) : "error: " + pc.error().Message();
       },
       "error: CreatePropertyCollector: the reply names VirtualMachine:vm-1, not a "
       "PropertyCollector"},
      {"a private collector, empty",
       [](const Peer& p) {
         p.Answer("CreatePropertyCollector", oxtypes::CreatePropertyCollectorResponse{
                                                 .Returnval = Ref("PropertyCollector", "")});
       },
       [](const Peer& p) {
         auto pc = ::stratolink::property::DefaultCollector(p.client)->Create(Bg());
         return pc ? oxtypes::String((*pc)->Reference()) : "error: " + pc.error().Message();
       },
       // The stubs take a result without value for none.
       "error: CreatePropertyCollector: the reply holds no response"},
      {"a filter, a task",
       [](const Peer& p) {
         p.Answer("CreateFilter",
                  oxtypes::CreateFilterResponse{.Returnval = Ref("Task", "task-1")});
       },
       [](const Peer& p) {
         auto f = ::stratolink::property::DefaultCollector(p.client)->CreateFilter(Bg(), {});
         return f ? oxtypes::String((*f)->Reference()) : "error: " + f.error().Message();
       },
       "error: CreateFilter: the reply names Task:task-1, not a PropertyFilter"},
      {"a started task, empty",
       [](const Peer& p) {
         p.Answer("PowerOnVM_Task", oxtypes::PowerOnVM_TaskResponse{.Returnval = Ref("Task", "")});
       },
       [&](const Peer& p) { return Text(vm(p)->PowerOn(Bg())); },
       "error: PowerOnVM_Task: the reply holds no result"},
  });
}

// An object's name is its "name" property; a property or an object a reply holds twice is an
// error, whichever reader takes it.
TEST(EntryChecks, NamesAndWhatAReplyHoldsTwice) {
  const auto name = [](const Peer& p) {
    auto n = NewVirtualMachine(p.client, kVm)->ObjectName(Bg());
    return n ? *n : "error: " + n.error().Message();
  };
  const auto power = [](const Peer& p) {
    auto s = NewVirtualMachine(p.client, kVm)->PowerState(Bg());
    return s ? s->value : "error: " + s.error().Message();
  };
  oxtypes::VirtualMachinePowerState off;
  off.value = "poweredOff";
  CheckEntries({
      {"a name", [](const Peer& p) { p.Objects({Named(kVm, {"web"})}); }, name, "web"},
      {"another property for the name", Holding(kVm, "config.name", Value(std::string("evil"))),
       name, "error: VirtualMachine:vm-1: the reply holds no name"},
      {"no reply for the name", [](const Peer& p) { p.Objects({}); }, name,
       "error: VirtualMachine:vm-1: the reply holds nothing of the object"},
      {"an object without its name", [](const Peer& p) { p.Objects({Object(kVm)}); }, name,
       "error: VirtualMachine:vm-1: the reply holds no name"},
      {"the name twice",
       [](const Peer& p) {
         p.Objects({Named(kVm, {"web", "evil"})});
       },
       name, "error: VirtualMachine:vm-1: the reply holds name 2 times"},
      {"a power state twice, into a record",
       [&](const Peer& p) {
         p.Objects({Object(kVm, {{"summary.runtime.powerState", Value(On())},
                                 {"summary.runtime.powerState", Value(off)}})});
       },
       power, "error: VirtualMachine:vm-1: the reply holds summary.runtime.powerState 2 times"},
      {"the machine twice",
       [](const Peer& p) {
         p.Objects({Named(kVm, {"web"}), Named(kVm, {"web"})});
       },
       name, "error: VirtualMachine:vm-1: the reply holds the object 2 times"},
      {"a host's name twice, the second climbing",
       ClusterOf({kHost1}, {Named(kHost1, {"a", "../x"})}), HostPaths,
       "error: HostSystem:host-1: the reply holds name 2 times"},
      {"a host's name twice, the first climbing",
       ClusterOf({kHost1}, {Named(kHost1, {"../x", "a"})}), HostPaths,
       "error: HostSystem:host-1: the reply holds name 2 times"},
      {"a host twice with two names",
       ClusterOf({kHost1, kHost2},
                 {Named(kHost1, {"a"}), Named(kHost2, {"b"}), Named(kHost1, {"c"})}),
       HostPaths, "error: HostSystem:host-1: the reply holds the object 2 times"},
  });
}

// The service content holds what every call needs; a ticket has the id that authorises a
// transfer.
TEST(EntryChecks, TheServiceContentAndATicket) {
  const auto made = [](std::function<void(oxtypes::ServiceContent&)> change) {
    return [change = std::move(change)](const Peer& p) {
      auto content = standin::StandinServiceContent();
      change(content);
      auto c = standin::ApiClientIn(*p.s, p.protocol, content);
      return c ? std::string("ok") : "error: " + c.error().Message();
    };
  };
  CheckEntries({
      {"the stand-in's", nullptr, made([](oxtypes::ServiceContent&) {}), "ok"},
      {"no property collector", nullptr,
       made([](oxtypes::ServiceContent& c) { c.PropertyCollector = {}; }),
       "error: oxla25: the service content's propertyCollector names an empty reference, not a "
       "PropertyCollector"},
      {"a machine for the property collector", nullptr,
       made([](oxtypes::ServiceContent& c) { c.PropertyCollector = kVm; }),
       "error: oxla25: the service content's propertyCollector names VirtualMachine:vm-1, not a "
       "PropertyCollector"},
      {"no root folder", nullptr, made([](oxtypes::ServiceContent& c) { c.RootFolder = {}; }),
       "error: oxla25: the service content's rootFolder names an empty reference, not a Folder"},
      {"a folder for the session manager", nullptr,
       made([](oxtypes::ServiceContent& c) { c.SessionManager = Ref("Folder", "group-d1"); }),
       "error: oxla25: the service content's sessionManager names Folder:group-d1, not a "
       "SessionManager"},
      {"a ticket without id",
       [](const Peer& p) {
         oxtypes::AcquireGenericServiceTicketResponse res;
         res.Returnval.HostName = "esx-1.example";
         p.Answer("AcquireGenericServiceTicket", res);
       },
       [](const Peer& p) {
         auto t = ::stratolink::session::NewManager(p.client)->AcquireGenericServiceTicket(
             Bg(), oxtypes::SessionManagerHttpServiceRequestSpec{.Method = "httpGet",
                                                                 .Url = "https://esx-1.example/x"});
         return t ? t->Id : "error: " + t.error().Message();
       },
       "error: AcquireGenericServiceTicket: the ticket holds no id"},
  });
}

// A wrapper on an empty reference, or a call that would name one, sends nothing.
TEST(EntryChecks, NoRequestNamesAnEmptyReference) {
  const oxtypes::ManagedObjectReference none;
  const auto silent = [](std::function<std::string(const Peer&)> call) {
    return [call = std::move(call)](const Peer& p) {
      const std::size_t before = p.s->Requests().size();
      std::string got = call(p);
      if (p.s->Requests().size() != before) got += " (sent)";
      return got;
    };
  };
  CheckEntries({
      {"powering on no machine", nullptr, silent([&](const Peer& p) {
         return Text(NewVirtualMachine(p.client, none)->PowerOn(Bg()));
       }),
       "error: PowerOnVM_Task: no call on an empty reference"},
      {"the power state of no machine", nullptr, silent([&](const Peer& p) {
         auto s = NewVirtualMachine(p.client, none)->PowerState(Bg());
         return s ? s->value : "error: " + s.error().Message();
       }),
       "error: RetrievePropertiesEx: no retrieval of an empty reference"},
      {"the name of a machine without value", nullptr, silent([&](const Peer& p) {
         return Said(NewVirtualMachine(p.client, Ref("VirtualMachine", ""))->ObjectName(Bg()));
       }),
       "error: RetrievePropertiesEx: no retrieval of an empty reference of type VirtualMachine"},
      {"destroying no machine", nullptr, silent([&](const Peer& p) {
         return Text(NewVirtualMachine(p.client, none)->Destroy(Bg()));
       }),
       "error: Destroy_Task: no call on an empty reference"},
      {"a folder in a folder without value", nullptr, silent([&](const Peer& p) {
         return Text(NewFolder(p.client, Ref("Folder", ""))->CreateFolder(Bg(), "web"));
       }),
       "error: CreateFolder: no call on an empty reference of type Folder"},
      {"moving a host without value into a cluster", nullptr, silent([&](const Peer& p) {
         return Text(NewClusterComputeResource(p.client, kCluster)
                         ->MoveInto(Bg(), {NewHostSystem(p.client, kHost1),
                                           NewHostSystem(p.client, Ref("HostSystem", ""))}));
       }),
       "error: MoveInto_Task: no call with an empty reference of type HostSystem in host"},
      {"moving a host into no cluster", nullptr, silent([&](const Peer& p) {
         return Text(NewClusterComputeResource(p.client, none)
                         ->MoveInto(Bg(), {NewHostSystem(p.client, kHost1)}));
       }),
       "error: MoveInto_Task: no call on an empty reference"},
      {"a machine made in no pool", nullptr, silent([&](const Peer& p) {
         return Text(NewFolder(p.client, Ref("Folder", "group-v3"))
                         ->CreateVM(Bg(), {}, *NewResourcePool(p.client, Ref("ResourcePool", "")),
                                    nullptr));
       }),
       "error: CreateVM_Task: no call with an empty reference of type ResourcePool in pool"},
      {"a machine made on a host without value", nullptr, silent([&](const Peer& p) {
         auto host = NewHostSystem(p.client, Ref("HostSystem", ""));
         return Text(NewFolder(p.client, Ref("Folder", "group-v3"))
                         ->CreateVM(Bg(), {},
                                    *NewResourcePool(p.client, Ref("ResourcePool", "resgroup-8")),
                                    host.get()));
       }),
       "error: CreateVM_Task: no call with an empty reference of type HostSystem in host"},
      {"moving no host into a cluster", nullptr, silent([&](const Peer& p) {
         return Text(NewClusterComputeResource(p.client, kCluster)->MoveInto(Bg(), {}));
       }),
       "error: MoveInto_Task: no host to move"},
      {"a wait for no machine's power state", nullptr, silent([&](const Peer& p) {
         oxtypes::VirtualMachinePowerState off;
         off.value = "poweredOff";
         return Text(NewVirtualMachine(p.client, none)->WaitForPowerState(Bg(), off));
       }),
       "error: CreateFilter: no filter on an empty reference"},
      {"the inventory path of a datastore without value", nullptr, silent([&](const Peer& p) {
         return Text(NewDatastore(p.client, Ref("Datastore", ""))->FindInventoryPath(Bg()));
       }),
       "error: RetrievePropertiesEx: no retrieval of an empty reference of type Datastore"},
      {"a read through a client whose collector is gone", nullptr, silent([&](const Peer& p) {
         auto bare = std::make_shared<oxla25::Client>(*p.client);
         bare->ServiceContent.PropertyCollector = {};
         auto s = NewVirtualMachine(bare, kVm)->PowerState(Bg());
         return s ? s->value : "error: " + s.error().Message();
       }),
       "error: RetrievePropertiesEx: no call on an empty reference"},
  });
}

}  // namespace
}  // namespace stratolink::object
