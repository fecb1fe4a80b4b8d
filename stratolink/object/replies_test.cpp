// Replies of the wrong shape, against the stand-in: a property read answers for the object asked
// or fails, a started call names a task, and the hosts of a compute resource are the ones asked
// for, each under its own name.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/gocompat/strconv.h"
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
#include "stratolink/oxla25/types/records/ArrayOfGuestNicInfo.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfVirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/CreateFilterResponse.gen.h"
#include "stratolink/oxla25/types/records/CreatePropertyCollectorResponse.gen.h"
#include "stratolink/oxla25/types/records/DestroyPropertyCollectorResponse.gen.h"
#include "stratolink/oxla25/types/records/DestroyPropertyFilterResponse.gen.h"
#include "stratolink/oxla25/types/records/GuestNicInfo.gen.h"
#include "stratolink/oxla25/types/records/HostRuntimeInfo.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseDeviceUrl.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseInfo.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseState.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/NetIpConfigInfo.gen.h"
#include "stratolink/oxla25/types/records/NetIpConfigInfoIpAddress.gen.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/NotSupported.gen.h"
#include "stratolink/oxla25/types/records/ObjectUpdate.gen.h"
#include "stratolink/oxla25/types/records/PowerOnVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/PropertyChange.gen.h"
#include "stratolink/oxla25/types/records/PropertyFilterUpdate.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesEx.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"
#include "stratolink/oxla25/types/records/SessionManagerHttpServiceRequestSpec.gen.h"
#include "stratolink/oxla25/types/records/TaskInfo.gen.h"
#include "stratolink/oxla25/types/records/UpdateSet.gen.h"
#include "stratolink/oxla25/types/records/VirtualE1000.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineRuntimeInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineSnapshotInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineSnapshotTree.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesExResponse.gen.h"
#include "stratolink/property/collector.h"
#include "stratolink/session/manager.h"
#include "stratolink/task/task.h"

namespace stratolink::object {
namespace {

namespace standin = ::stratolink::oxla25::soap::testing;
namespace server = ::platform::testing::server;
namespace rt = ::platform::rtype;
using namespace testing;  // NOLINT: the bench's vocabulary

// The objects the wrappers under test are made for. A reply about another reference, such as
// vm-999, must not answer for them.
const oxtypes::ManagedObjectReference kVm{"VirtualMachine", "vm-1", ""};
const oxtypes::ManagedObjectReference kDc{"Datacenter", "datacenter-2", ""};
const oxtypes::ManagedObjectReference kDs{"Datastore", "datastore-3", ""};

oxtypes::VirtualMachinePowerState On() {
  oxtypes::VirtualMachinePowerState s;
  s.value = "poweredOn";
  return s;
}

/// A text result, or the error as Text gives it.
std::string Said(const errors::Result<std::string>& r) {
  // The "error: " prefix lets a row state success and failure in one string, so a value that comes
  // back where a failure was due can't pass unnoticed.
  return r ? *r : "error: " + r.error().Message();
}

/// A property the server could not read and gave no fault for.
oxtypes::ObjectContent Unreadable(const oxtypes::ManagedObjectReference& obj, std::string path) {
  // The entry's fault is left as the default-made record has it, which is what leads the reader to
  // say "no fault given" instead of naming one.
  auto o = Object(obj);
  oxtypes::MissingProperty m;
  m.Path = std::move(path);
  o.MissingSet.push_back(m);
  return o;
}

// Each row: what the retrieval answers (served whatever the request names), one read, and what
// it gives.
TEST(PropertyReplies, AReadAnswersForTheObjectAskedOrFails) {
  // One server and one set of wrappers serve all the rows. Each row puts its own reply in place
  // before it reads, so no row depends on what the one before it was given.
  Server w;
  auto vm = NewVirtualMachine(w.client, kVm);
  auto dc = NewDatacenter(w.client, kDc);
  auto ds = NewDatastore(w.client, kDs);
  const auto power = [&] {
    auto s = vm->PowerState(Bg());
    return s ? s->value : "error: " + s.error().Message();
  };
  // Shows the path made for the virtual machine folder. For a datacenter named DC it is /DC/vm:
  // the last element goes by the kind of folder and not by the reference in the reply, whose value
  // is group-vmFolder.
  const auto folders = [&] {
    auto f = dc->Folders(Bg());
    return f ? f->VmFolder->InventoryPath : "error: " + f.error().Message();
  };
  // With with_folders false the reply holds a name alone, and the error then names vmFolder. The
  // name goes in unchecked, which lets rows try ../etc and an empty one.
  const auto folders_with = [](std::string name, bool with_folders) {
    std::vector<Property> props{{"name", Value(std::move(name))}};
    if (with_folders)
      for (const char* p : {"vmFolder", "hostFolder", "datastoreFolder", "networkFolder"})
        props.push_back({p, Value(Ref("Folder", std::string("group-") + p))});
    return Object(kDc, props);
  };
  // The closure in read runs after the row's reply is in place, and want is the value or the exact
  // error text. The rows tell apart replies that look alike: nothing at all, another object, the
  // right object beside another, the right object twice, and the right object without the
  // property.
  const struct {
    const char* name;
    std::vector<oxtypes::ObjectContent> reply;
    std::function<std::string()> read;
    std::string want;
  } rows[] = {
      {"power state",
       {Object(kVm, {{"summary.runtime.powerState", Value(On())}})},
       power,
       "poweredOn"},
      {"power state, empty reply",
       {},
       power,
       "error: VirtualMachine:vm-1: the reply holds nothing of the object"},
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
      {"power state, no property",
       {Object(kVm)},
       power,
       "error: VirtualMachine:vm-1: the reply holds no summary.runtime.powerState"},
      {"power state, unreadable without fault",
       {Unreadable(kVm, "summary.runtime.powerState")},
       power,
       "error: property \"summary.runtime.powerState\" could not be read (no fault given)"},
      {"template flag, no property",
       {Object(kVm)},
       [&] { return Text(vm->IsTemplate(Bg())); },
       "error: VirtualMachine:vm-1: the reply holds no summary.config.template"},
      {"template flag, empty reply",
       {},
       [&] { return Text(vm->IsTemplate(Bg())); },
       "error: VirtualMachine:vm-1: the reply holds nothing of the object"},
      {"environment browser, no property",
       {Object(kVm)},
       [&] { return Text(vm->EnvironmentBrowser(Bg())); },
       "error: VirtualMachine:vm-1: the reply holds no environmentBrowser"},
      // A machine's missing environment browser is no fault of the reply, but still no browser.
      {"environment browser, reported missing",
       {Unreadable(kVm, "environmentBrowser")},
       [&] { return Text(vm->EnvironmentBrowser(Bg())); },
       "error: VirtualMachine:vm-1: the reply holds no environmentBrowser"},
      {"host, another machine",
       {Object(Ref("VirtualMachine", "vm-999"),
               {{"summary.runtime.host", Value(Ref("HostSystem", "host-1"))}})},
       [&] { return Text(vm->HostSystem(Bg())); },
       "error: VirtualMachine:vm-1: the reply is about VirtualMachine:vm-999"},
      {"folders", {folders_with("DC", true)}, folders, "/DC/vm"},
      {"folders, a name but no folder references",
       {folders_with("DC", false)},
       folders,
       "error: Datacenter:datacenter-2: the reply holds no vmFolder"},
      {"folders, empty reply",
       {},
       folders,
       "error: Datacenter:datacenter-2: the reply holds nothing of the object"},
      {"folders, a name that climbs",
       {folders_with("../etc", true)},
       folders,
       "error: Datacenter:datacenter-2: the name ../etc is not one element of an inventory path"},
      {"folders, no name",
       {folders_with("", true)},
       folders,
       "error: Datacenter:datacenter-2: an empty name is not one element of an inventory path"},
      {"datastore browser, no property",
       {Object(kDs)},
       [&] { return Text(ds->Browser(Bg())); },
       "error: Datastore:datastore-3: the reply holds no browser"},
      {"datastore type, empty reply",
       {},
       [&] {
         auto t = ds->Type(Bg());
         return t ? t->value : "error: " + t.error().Message();
       },
       "error: Datastore:datastore-3: the reply holds nothing of the object"},
      {"object name, empty reply",
       {},
       [&] { return Said(vm->ObjectName(Bg())); },
       "error: VirtualMachine:vm-1: the reply holds nothing of the object"},
      {"object name, another machine",
       {Object(Ref("VirtualMachine", "vm-999"), {{"name", Value(std::string("web"))}})},
       [&] { return Said(vm->ObjectName(Bg())); },
       "error: VirtualMachine:vm-1: the reply is about VirtualMachine:vm-999"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The reply is served without a look at the request, so an object vm-999 does reach a wrapper
    // that asked for vm-1. The wrapper itself has to compare the references; the server's answer
    // is no proof of whom it is about.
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
  // Puts the reply together as XML text rather than from a response record, which lets a row
  // return what a typed record could not hold, such as the xsd:int 5 where a reference belongs.
  // The element's name is the method's plus "Response": PowerOnVM_Task gives
  // PowerOnVM_TaskResponse.
  const auto reply = [&](const std::string& method, const std::string& returnval) {
    w.standin->OnMethod(method, standin::Reply{.body = standin::Standin::Envelope(
                                                   "<" + method + "Response xmlns=\"urn:oxla25\">" +
                                                   returnval + "</" + method + "Response>")});
  };
  // The text in want is matched exactly, except for the bare word "error", which stands for a
  // failure of whatever wording and is used for the number in place of a task.
  const struct {
    const char* name;
    std::string method, returnval;
    std::function<std::string()> call;
    std::string want;
  } rows[] = {
      {"a task", "PowerOnVM_Task", "<returnval type=\"Task\">task-1</returnval>",
       [&] { return Text(vm->PowerOn(Bg())); }, "Task:task-1"},
      {"a machine for a task", "PowerOnVM_Task",
       "<returnval type=\"VirtualMachine\">vm-2</returnval>",
       [&] { return Text(vm->PowerOn(Bg())); },
       "error: PowerOnVM_Task: the reply names VirtualMachine:vm-2, not a Task"},
      {"a number for a task", "Destroy_Task", "<returnval xsi:type=\"xsd:int\">5</returnval>",
       [&] { return Text(vm->Destroy(Bg())); }, "error"},
      {"a task for a lease", "ExportVm", "<returnval type=\"Task\">task-1</returnval>",
       [&] { return Text(vm->Export(Bg())); },
       "error: ExportVm: the reply names Task:task-1, not a HttpNfcLease"},
      {"a machine for a folder", "CreateFolder",
       "<returnval type=\"VirtualMachine\">vm-2</returnval>",
       [&] { return Text(folder->CreateFolder(Bg(), "web")); },
       "error: CreateFolder: the reply names VirtualMachine:vm-2, not a Folder"},
      {"a folder for a datacenter", "CreateDatacenter",
       "<returnval type=\"Folder\">group-v9</returnval>",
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
  // No row may have made a collector or waited. The kind is checked on the reply itself, so a
  // wrong reference never becomes the object of a wait. The good row counts as well: starting a
  // task does not wait for it.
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
  // The handler below captures both by reference: hosts is what it answers to a request that is
  // not about the cluster, and asked collects the values such requests name. They must outlive the
  // calls and are set anew for each row.
  std::vector<oxtypes::ObjectContent> hosts;
  std::vector<std::string> asked;
  // Plays both steps of Hosts. A request about the cluster gets its "host" property with host-1
  // and host-2; the request after it, for the hosts' names, gets the row's reply whatever hosts it
  // names.
  auto served = w.standin->OnMethod("RetrievePropertiesEx", [&](const server::HttpRequest& req) {
    auto r = standin::DecodeRequest<oxtypes::RetrievePropertiesEx>(req.body);
    oxtypes::RetrievePropertiesExResponse res;
    std::vector<oxtypes::ObjectContent> objects;
    // A request that does not decode also lands in the else branch. The second test of r there
    // keeps it from being dereferenced, and nothing is added to asked.
    if (r && r->SpecSet[0].ObjectSet[0].Obj == cluster_ref) {
      objects.push_back(Object(cluster_ref, {{"host", Value(References({h1, h2}))}}));
    } else {
      objects = hosts;
      if (r)
        for (const auto& os : r->SpecSet[0].ObjectSet) asked.push_back(os.Obj.Value);
    }
    // Without objects the result stays unset, so the response has no result at all rather than one
    // with an empty list. This is the shape behind the row "an empty reply".
    if (!objects.empty()) {
      res.Returnval.emplace(oxtypes::RetrieveResult{});
      for (auto& o : objects) res.Returnval->Objects.push_back(std::move(o));
    }
    return standin::ResponseReply(res);
  });
  auto cluster = NewClusterComputeResource(w.client, cluster_ref);
  cluster->SetInventoryPath("/dc/host/c1");
  // The name's type is left open so that a row can give a number: std::int32_t{2} makes "a name
  // that is no text". The text rows spell out std::string, since a bare literal would reach Value
  // as a char pointer.
  const auto named = [](const oxtypes::ManagedObjectReference& h, auto name) {
    return Object(h, {{"name", Value(name)}});
  };
  // Joins the hosts as String prints them, reference and path, in the order Hosts gave them, so
  // that one comparison checks identity, path and order together.
  const auto paths = [&]() -> std::string {
    auto got = cluster->Hosts(Bg());
    if (!got) return "error: " + got.error().Message();
    std::string out;
    for (const auto& h : *got) out += (out.empty() ? "" : " ") + h->String();
    return out;
  };
  // The host is in the reply but its name is reported missing with a fault. That differs from
  // Object(h2) alone: the error has to say that the name could not be read, and why, not that the
  // reply holds none.
  oxtypes::ObjectContent denied = Object(h2);
  denied.MissingSet.push_back(Missing("name", oxtypes::NoPermission{}));
  // A host that was not asked for neither harms nor helps: host-9 is dropped when both hosts are
  // there, and it does not stand in for host-2 when that one is missing. A repeated host is an
  // error even though its first record alone would have been good.
  const struct {
    const char* name;
    std::vector<oxtypes::ObjectContent> reply;
    std::string want;
  } rows[] = {
      {"both, in the reply's order",
       {named(h2, std::string("node2")), named(h1, std::string("node1"))},
       "HostSystem:host-2 @ /dc/host/c1/node2 HostSystem:host-1 @ /dc/host/c1/node1"},
      {"a host not asked for is left out",
       {named(h1, std::string("node1")),
        named(Ref("HostSystem", "host-9"), std::string("intruder")),
        named(h2, std::string("node2"))},
       "HostSystem:host-1 @ /dc/host/c1/node1 HostSystem:host-2 @ /dc/host/c1/node2"},
      {"a host twice, under two names",
       {named(h1, std::string("node1")), named(h2, std::string("node2")),
        named(h1, std::string("again"))},
       "error: HostSystem:host-1: the reply holds the object 2 times"},
      {"an empty reply",
       {},
       "error: ClusterComputeResource:domain-c7: the reply holds nothing of HostSystem:host-1"},
      {"a host missing",
       {named(h1, std::string("node1"))},
       "error: ClusterComputeResource:domain-c7: the reply holds nothing of HostSystem:host-2"},
      {"a host missing, another in its place",
       {named(h1, std::string("node1")), named(Ref("HostSystem", "host-9"), std::string("x"))},
       "error: ClusterComputeResource:domain-c7: the reply holds nothing of HostSystem:host-2"},
      {"no name",
       {named(h1, std::string("node1")), Object(h2)},
       "error: ClusterComputeResource:domain-c7: the reply holds no name of HostSystem:host-2"},
      {"a name that is no text",
       {named(h1, std::string("node1")), named(h2, std::int32_t{2})},
       "error: ClusterComputeResource:domain-c7: the reply holds no name of HostSystem:host-2"},
      {"a name that climbs",
       {named(h1, std::string("../../../etc")), named(h2, std::string("node2"))},
       "error: HostSystem:host-1: the name ../../../etc is not one element of an inventory path"},
      {"a name with a slash",
       {named(h1, std::string("rack/node1")), named(h2, std::string("node2"))},
       "error: HostSystem:host-1: the name rack/node1 is not one element of an inventory path"},
      {"a dot",
       {named(h1, std::string(".")), named(h2, std::string("node2"))},
       "error: HostSystem:host-1: the name . is not one element of an inventory path"},
      {"two dots",
       {named(h1, std::string("node1")), named(h2, std::string(".."))},
       "error: HostSystem:host-2: the name .. is not one element of an inventory path"},
      {"an empty name",
       {named(h1, std::string("")), named(h2, std::string("node2"))},
       "error: HostSystem:host-1: an empty name is not one element of an inventory path"},
      {"a name the server could not read",
       {named(h1, std::string("node1")), denied},
       "error: ClusterComputeResource:domain-c7: the name of HostSystem:host-2 could not be read: "
       "NoPermission"},
      // Names that only look like paths are names.
      {"dots within a name",
       {named(h1, std::string("..node1")), named(h2, std::string("node2.."))},
       "HostSystem:host-1 @ /dc/host/c1/..node1 HostSystem:host-2 @ /dc/host/c1/node2.."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The handler reads hosts by reference, so it has to be set before paths runs. It just appends
    // to asked, so without the clear the second row would compare four names with two.
    hosts = row.reply;
    asked.clear();
    EXPECT_EQ(paths(), row.want);
    // Both hosts are asked for once, in the order the cluster lists them, also in rows whose reply
    // is then refused. A retry, or a further read for a name, would repeat an entry here.
    EXPECT_EQ(asked, (std::vector<std::string>{"host-1", "host-2"}));
  }
  // A denied name keeps its fault.
  hosts = {named(h1, std::string("node1")), denied};
  auto err = cluster->Hosts(Bg());
  ASSERT_FALSE(err);
  // The table saw just the text ending in NoPermission. This checks that putting the cluster and
  // the host in front of the message keeps the typed fault for callers that match on it.
  EXPECT_TRUE(fault::Is(err.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
}

// The datastore's inventory path is made of its ancestors' names, each one element.
TEST(HostsReplies, ADatastoresAncestorsNamesAreOnePathElementEach) {
  Server w;
  const auto root = Ref("Folder", "group-d1");
  const auto ds_folder = Ref("Folder", "group-s5");
  // The parent comes as a pointer so that the root can go without the property altogether: null
  // adds none. The chain built below runs from ds1 over the folder "datastore" and the datacenter
  // to the root.
  const auto entity = [](const oxtypes::ManagedObjectReference& ref, const std::string& name,
                         const oxtypes::ManagedObjectReference* parent) {
    std::vector<Property> props{{"name", Value(name)}};
    if (parent) props.push_back({"parent", Value(*parent)});
    return Object(ref, props);
  };
  // Just the datacenter's name varies. For dc1 the path is /dc1/datastore/ds1: the root folder
  // ends the chain, and its own name, Datacenters, is not part of the path.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"dc1", "/dc1/datastore/ds1"},
           {"..",
            "error: Datacenter:datacenter-2: the name .. is not one element of an inventory path"},
           {"a/b",
            "error: Datacenter:datacenter-2: the name a/b is not one element of an inventory "
            "path"}}) {
    SCOPED_TRACE(name);
    standin::ServeRetrieval(
        *w.standin,
        RetrievalOf({entity(kDs, "ds1", &ds_folder), entity(ds_folder, "datastore", &kDc),
                     entity(kDc, name, &root), entity(root, "Datacenters", nullptr)}));
    // FindInventoryPath leaves its result in the wrapper's InventoryPath, so each name gets a new
    // wrapper and no path carries over from the one before.
    auto ds = NewDatastore(w.client, kDs);
    auto st = ds->FindInventoryPath(Bg());
    EXPECT_EQ(st ? ds->InventoryPath : "error: " + st.error().Message(), want);
  }
}

// ---- Every reference and property a reply hands back, in both protocols of the endpoint.

/// The stand-in and an API client of it in one protocol.
struct Peer {
  // GoogleTest's fatal assertions can't be used in a constructor, so a failure to make the client
  // is thrown. A Peer that exists therefore has a client, and the rows use it without a check.
  explicit Peer(standin::Protocol p) : protocol(p), s(standin::StartStandin()) {
    auto c = standin::ApiClientIn(*s, p, standin::StandinServiceContent());
    if (!c) throw std::runtime_error("no API client of the stand-in: " + c.error().Message());
    client = std::move(*c);
  }
  /// RetrievePropertiesEx answers for these of the objects that a request names.
  void Objects(std::vector<oxtypes::ObjectContent> objects) const {
    standin::ServeObjects(*s, protocol, std::move(objects));
  }
  // The response is a typed record encoded for the protocol this peer was made with, so a row is
  // written once and needs no branch for the protocol.
  template <class R>
  void Answer(const std::string& method, const R& response) const {
    standin::Answer(*s, protocol, method, response);
  }

  standin::Protocol protocol;
  std::unique_ptr<standin::Standin> s;
  std::shared_ptr<oxla25::Client> client;
};

// One row of the tables below. A null serve is allowed, for calls that have to fail before they
// send or that need no scripted answer; call is run without such a test and must be set.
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
      // A null serve leaves in place what earlier rows had scripted on this shared peer, so a row
      // may leave it out just when its outcome does not depend on a reply.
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
  // The function runs later, once for each protocol, so it owns copies of the lists and builds its
  // reply from them on each run. Moving the captured lists out would leave the second protocol
  // with an empty cluster.
  return [hosts = std::move(hosts), contents = std::move(contents)](const Peer& p) {
    oxtypes::ArrayOfManagedObjectReference list;
    for (const auto& h : hosts) list.ManagedObjectReference.push_back(h);
    std::vector<oxtypes::ObjectContent> all{Object(kCluster, {{"host", Value(list)}})};
    // The contents follow as given, without a comparison with the host list. Rows use that freedom
    // to list a host the contents lack, or to give one host two records.
    all.insert(all.end(), contents.begin(), contents.end());
    p.Objects(std::move(all));
  };
}

// The path set here is the one the hosts' names are hung below: a host-1 named node1 comes out as
// "HostSystem:host-1 @ /dc/host/c1/node1". An error replaces the whole list, so a partial list
// can't be mistaken for success.
std::string HostPaths(const Peer& p) {
  auto cluster = NewClusterComputeResource(p.client, kCluster);
  cluster->SetInventoryPath("/dc/host/c1");
  auto got = cluster->Hosts(Bg());
  if (!got) return "error: " + got.error().Message();
  std::string out;
  for (const auto& h : *got) out += (out.empty() ? "" : " ") + h->String();
  return out;
}

// More than one name gives one object with the property "name" repeated: {"web", "evil"} makes a
// single record with two values, which is not the same case as two records of one object.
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
  // The wrappers are made inside the calls because each protocol has its own peer and client; one
  // made out here could not follow the change.
  const auto vm = [](const Peer& p) { return NewVirtualMachine(p.client, kVm); };
  const auto cr = [](const Peer& p) {
    return NewComputeResource(p.client, Ref("ComputeResource", "domain-s7"));
  };
  const auto ds = kDs;
  const auto pg = Ref("DistributedVirtualPortgroup", "dvportgroup-1");
  // These records carry the wrong reference one level down: a mount keyed by a machine, and a
  // snapshot node that names a folder. The property has the right type in both, so the check must
  // look inside the record.
  oxtypes::ArrayOfDatastoreHostMount mounts;
  mounts.DatastoreHostMount.push_back(
      oxtypes::DatastoreHostMount{.Key = Ref("VirtualMachine", "vm-1")});
  oxtypes::VirtualMachineSnapshotInfo snapshots;
  snapshots.RootSnapshotList.push_back(
      oxtypes::VirtualMachineSnapshotTree{.Snapshot = Ref("Folder", "group-v1"), .Name = "s1"});
  // It has the right type but no value. A check of the type alone would let it pass, so the value
  // has to be tested as well.
  const auto empty_host = Ref("HostSystem", "");
  // A slot accepts its own kind and kinds built on it, so a VirtualApp is good as a machine's
  // ResourcePool. Each other reference gives an error naming the object read, the property, what
  // it held and the kind wanted. The closures capture this test's locals by reference, which holds
  // because CheckEntries has run them all before it returns.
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
         // On success the number of hosts is printed, so a mount accepted by mistake would show as
         // "1" against the expected error.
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
         // The name and the other three folders are good, so the error has to single out vmFolder
         // as the one property at fault.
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
         // The first child is good and the second has no value: one bad entry fails the whole list
         // instead of being dropped from it. The slot takes entities of many kinds, hence the
         // general ManagedEntity in the message.
         auto got = NewFolder(p.client, Ref("Folder", "group-v3"))->Children(Bg());
         return got ? std::to_string(got->size()) : "error: " + got.error().Message();
       },
       "error: Folder:group-v3: childEntity names an empty reference of type VirtualMachine, not a "
       "ManagedEntity"},
      {"a port group's switch, a folder",
       [&](const Peer& p) {
         // The key is present and good, so the failure comes from the switch's kind alone. The
         // error has the port group as its subject, because it was the port group's property that
         // named a folder.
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
         // The response's slot is a plain reference and holds a machine as readily as a collector.
         // The comparison of kinds therefore has to happen in Create, after a reply that decoded
         // without trouble.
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
         // An empty filter specification is enough, since the answer is scripted and the row is
         // about the kind of reference that comes back.
         auto f = ::stratolink::property::DefaultCollector(p.client)->CreateFilter(Bg(), {});
         return f ? oxtypes::String((*f)->Reference()) : "error: " + f.error().Message();
       },
       "error: CreateFilter: the reply names Task:task-1, not a PropertyFilter"},
      {"a started task, empty",
       [](const Peer& p) {
         // Another result with a type but no value, as for the private collector above; here the
         // message speaks of a missing result, not of a missing response.
         p.Answer("PowerOnVM_Task", oxtypes::PowerOnVM_TaskResponse{.Returnval = Ref("Task", "")});
       },
       [&](const Peer& p) { return Text(vm(p)->PowerOn(Bg())); },
       "error: PowerOnVM_Task: the reply holds no result"},
  });
}

// An object's name is its "name" property; a property or an object a reply holds twice is an
// error, whichever reader takes it.
TEST(EntryChecks, NamesAndWhatAReplyHoldsTwice) {
  // Two readers run through this table, ObjectName here and PowerState below, because the rule
  // against repeated properties has to hold in both and not just in a shared first step.
  const auto name = [](const Peer& p) {
    auto n = NewVirtualMachine(p.client, kVm)->ObjectName(Bg());
    return n ? *n : "error: " + n.error().Message();
  };
  const auto power = [](const Peer& p) {
    auto s = NewVirtualMachine(p.client, kVm)->PowerState(Bg());
    return s ? s->value : "error: " + s.error().Message();
  };
  // Differs from On(), so that the row giving the property twice holds two values that contradict
  // each other.
  oxtypes::VirtualMachinePowerState off;
  off.value = "poweredOff";
  // Repetition is judged before content. A host named both "a" and "../x" gives "holds name 2
  // times" in either order, not the complaint about path elements, so the error does not depend on
  // which value happened to come first.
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
         // The first value is a good name and is still not taken: a reader that stopped at its
         // first match would return "web" here.
         p.Objects({Named(kVm, {"web", "evil"})});
       },
       name, "error: VirtualMachine:vm-1: the reply holds name 2 times"},
      {"an empty power state: no value of it",
       [&](const Peer& p) {
         // A default-made state has no value set. The reader must refuse it as unknown and not
         // hand out an empty power state as if the server had given one.
         p.Objects({Object(
             kVm, {{"summary.runtime.powerState", Value(oxtypes::VirtualMachinePowerState{})}})});
       },
       power,
       "error: property \"summary.runtime.powerState\" holds a value of an unknown type "
       "(\"VirtualMachinePowerState\")"},
      {"a power state twice, into a record",
       [&](const Peer& p) {
         // Powered on, then powered off, in one record: neither the first nor the last value wins.
         p.Objects({Object(kVm, {{"summary.runtime.powerState", Value(On())},
                                 {"summary.runtime.powerState", Value(off)}})});
       },
       power, "error: VirtualMachine:vm-1: the reply holds summary.runtime.powerState 2 times"},
      {"the machine twice",
       [](const Peer& p) {
         // The two records are identical and still refused. What counts is how often the object
         // appears, not whether its records disagree.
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
      // The content is handed straight to the client's making, which is why these rows can leave
      // serve null.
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
         // The host name is filled in but the id is not, so the reply decodes as a proper ticket
         // and just the check for the id can refuse it.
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
  // Neither type nor value is set, so messages about it end at "an empty reference". The rows that
  // use Ref with a type and no value expect "of type" and the type after it.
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
         // The first host is good and the second has no value, so the whole move is refused before
         // the good one is sent. The message ends with "in host", the argument at fault.
         return Text(NewClusterComputeResource(p.client, kCluster)
                         ->MoveInto(Bg(), {NewHostSystem(p.client, kHost1),
                                           NewHostSystem(p.client, Ref("HostSystem", ""))}));
       }),
       "error: MoveInto_Task: no call with an empty reference of type HostSystem in host"},
      {"moving a host into no cluster", nullptr, silent([&](const Peer& p) {
         // The host is good here and the cluster is not. The wording tells them apart: "on" is for
         // the object called, "with ... in" for an argument.
         return Text(NewClusterComputeResource(p.client, none)
                         ->MoveInto(Bg(), {NewHostSystem(p.client, kHost1)}));
       }),
       "error: MoveInto_Task: no call on an empty reference"},
      {"a machine made in no pool", nullptr, silent([&](const Peer& p) {
         // The pool is passed by dereferencing a temporary pointer. That temporary lives to the
         // end of the full expression, so the pool stays valid throughout the call.
         return Text(NewFolder(p.client, Ref("Folder", "group-v3"))
                         ->CreateVM(Bg(), {}, *NewResourcePool(p.client, Ref("ResourcePool", "")),
                                    nullptr));
       }),
       "error: CreateVM_Task: no call with an empty reference of type ResourcePool in pool"},
      {"a machine made on a host without value", nullptr, silent([&](const Peer& p) {
         // Kept in a local because the call takes a bare pointer from it, which is good just as
         // long as something still owns the host.
         auto host = NewHostSystem(p.client, Ref("HostSystem", ""));
         return Text(NewFolder(p.client, Ref("Folder", "group-v3"))
                         ->CreateVM(Bg(), {},
                                    *NewResourcePool(p.client, Ref("ResourcePool", "resgroup-8")),
                                    host.get()));
       }),
       "error: CreateVM_Task: no call with an empty reference of type HostSystem in host"},
      {"moving no host into a cluster", nullptr, silent([&](const Peer& p) {
         // An empty list gets an error of its own and is not sent as a move of nothing.
         return Text(NewClusterComputeResource(p.client, kCluster)->MoveInto(Bg(), {}));
       }),
       "error: MoveInto_Task: no host to move"},
      {"a wait for no machine's power state", nullptr, silent([&](const Peer& p) {
         // The refusal speaks of CreateFilter, yet a wait may need a collector before its filter.
         // The check for sent requests covers that too: a collector made first would turn the text
         // into one ending in " (sent)".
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
         // The client is copied before its collector is cleared, because p.client is shared by the
         // rows run on this peer. The machine is a good one here, so the empty reference in the
         // message is the collector's.
         auto bare = std::make_shared<oxla25::Client>(*p.client);
         bare->ServiceContent.PropertyCollector = {};
         auto s = NewVirtualMachine(bare, kVm)->PowerState(Bg());
         return s ? s->value : "error: " + s.error().Message();
       }),
       "error: RetrievePropertiesEx: no call on an empty reference"},
  });
}

// ---- A server's text in an error, and a keyed list that names a key twice.

/// A server's text of 200 kB that a terminal would act on: a control sequence (CSI, which
/// either protocol carries: XML has no ESC), a newline, then letters.
const std::string kHugeText = "\u009b2J\n" + std::string(200'000, 'C');
/// How an error shows a text that starts with kHugeText's first 256 bytes and runs on for n
/// bytes: quoted, 256 bytes of it, and how many more there were.
std::string HugeShown(std::size_t n) {
  // Worked through: U+009B takes 2 bytes in UTF-8, then come 3 more characters and 200,000
  // letters, so kHugeText has 200,005 bytes and the text ends with "199749 more bytes". The count
  // is unsigned, so n must be at least 256. The cut is made first and the quoting after it, so
  // escapes do not use up the 256.
  return ::platform::gocompat::Quote(kHugeText.substr(0, 256)) + "... (" + std::to_string(n - 256) +
         " more bytes)";
}

// The errors that carry a type or a name the server gave show it quoted where it is not
// printable, and cut to 256 bytes however long it is.
TEST(EntryChecks, AServersTextInAnErrorIsQuotedAndCut) {
  const auto pool = Ref("ResourcePool", "resgroup-8");
  // Takes the host as a parameter because one row reads a host whose own value is the huge text.
  // The host is copied into the call, which runs after this function has returned.
  const auto parent = [](const oxtypes::ManagedObjectReference& host) {
    return
        [host](const Peer& p) { return Text(NewHostSystem(p.client, host)->ResourcePool(Bg())); };
  };
  const auto owner = [pool](const Peer& p) {
    auto got = NewResourcePool(p.client, pool)->Owner(Bg());
    return got ? oxtypes::String((*got)->GetReference()) : "error: " + got.error().Message();
  };
  // The four folders are good, so just the name can fail. It is copied into the reply on each run,
  // since the same row serves both protocols.
  const auto dc_named = [](std::string name) {
    return [name = std::move(name)](const Peer& p) {
      std::vector<Property> props{{"name", Value(name)}};
      for (const char* f : {"vmFolder", "hostFolder", "datastoreFolder", "networkFolder"})
        props.push_back({f, Value(Ref("Folder", std::string("group-") + f))});
      p.Objects({Object(kDc, props)});
    };
  };
  const auto folders = [](const Peer& p) {
    auto f = NewDatacenter(p.client, kDc)->Folders(Bg());
    return f ? f->VmFolder->InventoryPath : "error: " + f.error().Message();
  };
  // Here the value is huge and not the type. Printed, the reference is "HostSystem:" plus the
  // value: 11 bytes are gone before the value starts, so 245 bytes of it are shown, and 200,016 -
  // 256 = 199,760 are reported as more.
  const auto huge_host = Ref("HostSystem", kHugeText);
  // Cutting and quoting are separate. A short text with a tab, a newline or U+202E is quoted with
  // escapes but not cut, and a short printable one, such as ../etc in the tests above, stands
  // bare. The datacenter's huge name has "/x" added to make it no path element, which brings it to
  // 200,007 bytes and the count to 199,751.
  CheckEntries({
      {"a host's parent of a huge type",
       Holding(kHost1, "parent", Value(Ref(kHugeText, "domain-c7"))), parent(kHost1),
       "error: unknown host parent type: " + HugeShown(kHugeText.size())},
      {"a host's parent of an unprintable type",
       Holding(kHost1, "parent",
               Value(Ref("Cluster\u009b"
                         "2J\u202e\nComputeResource",
                         "domain-c7"))),
       parent(kHost1),
       "error: unknown host parent type: \"Cluster\\u009b2J\\u202e\\nComputeResource\""},
      {"a pool's owner of a huge type", Holding(pool, "owner", Value(Ref(kHugeText, "domain-c7"))),
       owner, "error: ResourcePool:resgroup-8: unknown owner type: " + HugeShown(kHugeText.size())},
      {"a pool's owner of an unprintable type",
       Holding(pool, "owner", Value(Ref("Compute\tResource", "domain-c7"))), owner,
       "error: ResourcePool:resgroup-8: unknown owner type: \"Compute\\tResource\""},
      {"a datacenter's huge name that is no path element", dc_named(kHugeText + "/x"), folders,
       "error: Datacenter:datacenter-2: the name " + HugeShown(kHugeText.size() + 2) +
           " is not one element of an inventory path"},
      {"a datacenter's unprintable name that is no path element",
       dc_named("..\u009b"
                "2J/\nx"),
       folders,
       "error: Datacenter:datacenter-2: the name \"..\\u009b2J/\\nx\" is not one element of an "
       "inventory path"},
      // A name that is one element, however it is spelt, is the datacenter's.
      {"a datacenter's unprintable name that is one element",
       dc_named("D\u009b"
                "C"),
       folders,
       "/D\u009b"
       "C/vm"},
      // The object an error is about is the server's too: a host it named.
      {"a host of a huge value without parent",
       [&](const Peer& p) { p.Objects({Object(huge_host)}); }, parent(huge_host),
       "error: " + ::platform::gocompat::Quote(("HostSystem:" + kHugeText).substr(0, 256)) +
           "... (" + std::to_string(kHugeText.size() + 11 - 256) + " more bytes): nil parent"},
  });
}

/// The mount of a datastore on a host, mounted and accessible in the access mode.
oxtypes::DatastoreHostMount Mount(const oxtypes::ManagedObjectReference& host, std::string mode) {
  // Mounted and accessible are set in each record, so two records of one host differ in nothing
  // but the access mode.
  oxtypes::DatastoreHostMount m;
  m.Key = host;
  m.MountInfo.AccessMode = std::move(mode);
  m.MountInfo.Mounted = true;
  m.MountInfo.Accessible = true;
  return m;
}

// A datastore's host mounts name each host once: of two records of one host that disagree,
// neither is taken, whichever comes first.
TEST(EntryChecks, ADatastoresMountsNameEachHostOnce) {
  // Serves the datastore's mount list together with the state of both hosts, whatever the list
  // holds, so that a row differs from the next in its mounts alone.
  const auto mounts = [](std::vector<oxtypes::DatastoreHostMount> list) {
    return [list = std::move(list)](const Peer& p) {
      oxtypes::ArrayOfDatastoreHostMount held;
      for (const auto& m : list) held.DatastoreHostMount.push_back(m);
      // Both hosts are connected and powered on, so their state gives no reason to leave one out
      // of the result.
      oxtypes::HostRuntimeInfo up;
      up.ConnectionState.value = "connected";
      up.PowerState.value = "poweredOn";
      p.Objects({Object(kDs, {{"host", Value(held)}}),
                 Object(kHost1, {{"runtime.connectionState", Value(up.ConnectionState)},
                                 {"runtime.powerState", Value(up.PowerState)}}),
                 Object(kHost2, {{"runtime.connectionState", Value(up.ConnectionState)},
                                 {"runtime.powerState", Value(up.PowerState)}})});
    };
  };
  const auto attached = [](const Peer& p) {
    auto got = NewDatastore(p.client, kDs)->AttachedHosts(Bg());
    if (!got) return "error: " + got.error().Message();
    std::string out;
    for (const auto& h : *got) out += (out.empty() ? "" : " ") + oxtypes::String(h->Reference());
    return out;
  };
  const std::string twice = "error: Datastore:datastore-3: host holds HostSystem:host-1 2 times";
  // The row with three records has the same access mode in all of them and is refused too, so the
  // rule does not wait for a disagreement. There host-2 comes first and is good, and the error
  // still names just host-1, with its count of 3.
  CheckEntries({
      {"each host once", mounts({Mount(kHost1, "readWrite"), Mount(kHost2, "readWrite")}), attached,
       "HostSystem:host-1 HostSystem:host-2"},
      {"a host twice, read-write first",
       mounts({Mount(kHost1, "readWrite"), Mount(kHost2, "readOnly"), Mount(kHost1, "readOnly")}),
       attached, twice},
      {"a host twice, read-only first",
       mounts({Mount(kHost1, "readOnly"), Mount(kHost2, "readOnly"), Mount(kHost1, "readWrite")}),
       attached, twice},
      {"a host three times",
       mounts({Mount(kHost2, "readWrite"), Mount(kHost1, "readWrite"), Mount(kHost1, "readWrite"),
               Mount(kHost1, "readWrite")}),
       attached, "error: Datastore:datastore-3: host holds HostSystem:host-1 3 times"},
  });
}

// ---- Waits: each reads the updates of its own object alone, each property once.

/// The updates a wait gets, in turn, whichever collector and filter it made: the stand-in
/// answers the collector's calls in the peer's protocol, and past the list a fault ends the
/// wait, so that one that does not end where it should fails instead of waiting.
class WaitScript {
 public:
  // Takes over the peer's collector calls for one wait. A further script on the same peer puts its
  // own handlers in place of these, so a script has to be made right before its wait, and its
  // count read before the next one is made.
  WaitScript(const Peer& p, std::vector<oxtypes::UpdateSet> sets) : s_(std::make_shared<State>()) {
    s_->sets = std::move(sets);
    p.Answer("CreatePropertyCollector", oxtypes::CreatePropertyCollectorResponse{
                                            .Returnval = Ref("PropertyCollector", "session[7]")});
    // The same filter reference that Updates writes into each set, so the updates arrive under the
    // filter the wait has made.
    p.Answer("CreateFilter",
             oxtypes::CreateFilterResponse{.Returnval = Ref("PropertyFilter", "filter-7")});
    // The clean-up calls are answered with plain successes, so the end of a wait adds no error of
    // its own to the outcome under test.
    p.Answer("DestroyPropertyCollector", oxtypes::DestroyPropertyCollectorResponse{});
    p.Answer("DestroyPropertyFilter", oxtypes::DestroyPropertyFilterResponse{});
    // The branches differ in how a handler is registered and how its answer is wrapped. Both draw
    // on the same State through Next, so the order of the updates and the count of Taken mean the
    // same in either protocol. The state is handed over as a shared pointer because the peer can
    // keep a handler for longer than this script lives.
    if (p.protocol == standin::Protocol::kXML) {
      p.s->OnMethod("WaitForUpdatesEx", s_, [](State& s, const server::HttpRequest&) {
        auto next = s.Next();
        if (!next) return standin::FaultReply(oxtypes::NotSupported{}, "no more updates");
        return standin::ResponseReply(
            oxtypes::WaitForUpdatesExResponse{.Returnval = std::move(*next)});
      });
    } else {
      p.s->OnJSON("WaitForUpdatesEx", s_, [](State& s, const standin::JSONCall&) {
        auto next = s.Next();
        if (!next)
          return standin::JSONReply{
              .status = 500,
              .body = standin::Standin::JSONFault("NotSupported", "no more updates")};
        // The reply is built from the runtime type and the address of the value, so the optional
        // needs a local to live in until the call returns.
        rt::Opt<oxtypes::UpdateSet> set = std::move(*next);
        return standin::JSONResultReply(rt::TypeOf<rt::Opt<oxtypes::UpdateSet>>(), &set);
      });
    }
  }
  /// How many of the updates the waits took.
  std::size_t Taken() const {
    // Takes the lock that Next holds, so the count is not read while a handler is moving it on.
    std::lock_guard lock(s_->mu);
    return s_->next;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<oxtypes::UpdateSet> sets;
    std::size_t next = 0;
    // Hands out each set once, as a copy. At the end of the list next stays where it is, so
    // requests past the end are not counted: a wait that overran shows in its error text, not in a
    // number greater than the list's length.
    std::optional<oxtypes::UpdateSet> Next() {
      std::lock_guard lock(mu);
      if (next == sets.size()) return std::nullopt;
      return sets[next++];
    }
  };
  std::shared_ptr<State> s_;
};

/// One change of a property: its path given the value (by "assign"), or another operation.
struct Change {
  std::string path;
  rt::Any value;
  std::string op = "assign";
};

/// The change that takes the property at path away.
Change Removed(std::string path) { return Change{std::move(path), {}, "remove"}; }

/// The changes of one object, in order.
struct Assign {
  oxtypes::ManagedObjectReference obj;
  std::vector<Change> changes;
  /// A property the server could not read, reported missing.
  std::string missing = {};
};

/// One update set of the wait's filter: each object's changes, in order.
oxtypes::UpdateSet Updates(std::vector<Assign> objects) {
  // Each set built gets a version of its own, also across rows. The tables are built once and run
  // in both protocols, so the second protocol replays the same versions to a new peer.
  static std::atomic<int> version{0};
  oxtypes::UpdateSet set;
  set.Version = std::to_string(++version);
  oxtypes::PropertyFilterUpdate fu;
  fu.Filter = Ref("PropertyFilter", "filter-7");
  // An object listed twice becomes two object updates in the one set and is not merged. The rows
  // about "the machine twice in one update" need this, since changes then have to be added up
  // across the entries.
  for (auto& o : objects) {
    oxtypes::ObjectUpdate ou;
    ou.Kind.value = "modify";
    ou.Obj = o.obj;
    for (auto& change : o.changes) {
      oxtypes::PropertyChange c;
      c.Name = change.path;
      c.Op.value = change.op;
      // A removal carries an empty value along; the operation set above is what tells it from an
      // assignment.
      c.Val = change.value;
      ou.ChangeSet.push_back(std::move(c));
    }
    // An object can be reported with a missing property and no change at all: {kOtherTask, {},
    // "info"} gives an update with an empty change set and a NoPermission fault for info.
    if (!o.missing.empty()) {
      oxtypes::MissingProperty m;
      m.Path = o.missing;
      m.Fault.Fault = oxtypes::NoPermission{};
      m.Fault.LocalizedMessage = "no permission";
      ou.MissingSet.push_back(std::move(m));
    }
    fu.ObjectSet.push_back(std::move(ou));
  }
  set.FilterSet.push_back(std::move(fu));
  return set;
}

struct WaitRow {
  const char* name;
  std::vector<oxtypes::UpdateSet> updates;
  std::function<std::string(const Peer&)> wait;
  /// The wait's outcome as Text gives it, and how many of the updates it took.
  std::string want;
  // Shows that the answer came from the right update. With another object's update first and the
  // own one second, 2 means the first was read and passed over; 1 with the right text would mean
  // the wait had believed the wrong object.
  std::size_t taken;
};

void CheckWaits(const std::vector<WaitRow>& rows) {
  for (standin::Protocol protocol : standin::kProtocols) {
    Peer p(protocol);
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(standin::Name(protocol)) + ": " + row.name);
      // Made before the wait, as it installs the answers the wait will get. The updates are copied
      // in, so the row still has its full list when the second protocol runs it.
      WaitScript script(p, row.updates);
      EXPECT_EQ(row.wait(p), row.want);
      EXPECT_EQ(script.Taken(), row.taken);
    }
  }
}

const oxtypes::ManagedObjectReference kOtherVm{"VirtualMachine", "vm-999", ""};

rt::Any PowerOf(const char* state) { return Value(oxtypes::VirtualMachinePowerState{state}); }

/// A machine's runtime information in a power state.
rt::Any RuntimeIn(const char* state) {
  // The same state as PowerOf, one level further up. Assigned to summary.runtime, the record also
  // gives summary.runtime.powerState a value, which is what the rows mixing the two paths test.
  oxtypes::VirtualMachineRuntimeInfo runtime;
  runtime.PowerState.value = state;
  return Value(runtime);
}

/// A machine's devices: one network card with the MAC address.
rt::Any CardWith(std::string mac) {
  // The MAC address is what links this card to the guest's: the device list carries no IP address,
  // so the wait has to pair a card here with the entry of GuestNet that has the same MAC.
  oxtypes::VirtualE1000 card;
  card.VirtualEthernetCard.VirtualDevice.Key = 4000;
  card.VirtualEthernetCard.VirtualDevice.UnitNumber = 7;
  card.VirtualEthernetCard.MacAddress = std::move(mac);
  oxtypes::ArrayOfVirtualDevice devices;
  devices.VirtualDevice.push_back(card);
  return Value(devices);
}

/// The guest's network: one card with the MAC address and the IP address.
rt::Any GuestNet(std::string mac, std::string ip) {
  oxtypes::GuestNicInfo nic;
  nic.MacAddress = std::move(mac);
  oxtypes::NetIpConfigInfo config;
  config.IpAddress.push_back(oxtypes::NetIpConfigInfoIpAddress{.IpAddress = std::move(ip)});
  nic.IpConfig = config;
  oxtypes::ArrayOfGuestNicInfo net;
  net.GuestNicInfo.push_back(nic);
  return Value(net);
}

/// The info of a task in a state: its own reference, and a fault when it failed.
rt::Any TaskIn(const oxtypes::ManagedObjectReference& task, const char* state) {
  // The error is filled in just for the state "error", so other states carry no fault. Its message
  // contains the task's value, as in "the task of task-1 failed", which shows whose failure ended
  // a wait.
  oxtypes::TaskInfo info;
  info.Key = task.Value;
  info.Task = task;
  info.State.value = state;
  if (std::string_view(state) == "error") {
    oxtypes::LocalizedMethodFault f;
    f.Fault = oxtypes::NotSupported{};
    f.LocalizedMessage = "the task of " + task.Value + " failed";
    info.Error = f;
  }
  return Value(info);
}

/// A lease's info with one disk at the path on the client's own host.
rt::Any LeaseDisk(const std::string& path) {
  oxtypes::HttpNfcLeaseInfo info;
  oxtypes::HttpNfcLeaseDeviceUrl url;
  url.Key = "/vm/disk-0";
  // The asterisk takes the place of the host, and the path after it is what the rows compare. The
  // two leases have different paths, so disks taken from the other lease would show in the result.
  url.Url = "https://*" + path;
  url.TargetId = "disk-0.vmdk";
  url.Disk = true;
  url.FileSize = 4096;
  info.DeviceUrl.push_back(url);
  return Value(info);
}

rt::Any LeaseState(const char* state) { return Value(oxtypes::HttpNfcLeaseState{state}); }

// Every wait reads the updates about the object it waits on and passes over those about another
// object of the same kind that come first, whatever they say; it ends on its own object's update,
// with its own values. An update that gives a property two values ends the wait naming it; one
// that takes it away and gives it again reads as the changes say, in their order.
TEST(WaitChecks, AWaitReadsItsOwnObjectAlone) {
  // Waits for poweredOn and prints "ok" when it ends well. In the row with both machines in one
  // update, the other is on and the own one off, so the wait must go on to the second set; taking
  // the other's state would end it with one update taken.
  const auto power = [](const Peer& p) {
    return Text(NewVirtualMachine(p.client, kVm)
                    ->WaitForPowerState(Bg(), oxtypes::VirtualMachinePowerState{"poweredOn"}));
  };
  const auto ip = [](const Peer& p) {
    return Said(NewVirtualMachine(p.client, kVm)->WaitForIP(Bg(), {true}));
  };
  // Prints the map as pairs of MAC and address, so a row checks key and value together. The row
  // needs all four updates: the own card arrives in the second and the own guest address in the
  // fourth, so the card has to be remembered while the other machine's update in between is passed
  // over.
  const auto net_ip = [](const Peer& p) {
    auto got = NewVirtualMachine(p.client, kVm)->WaitForNetIP(Bg(), true, {});
    if (!got) return "error: " + got.error().Message();
    std::string out;
    for (const auto& [mac, ips] : *got)
      for (const auto& a : ips) out += (out.empty() ? "" : " ") + mac + "=" + a;
    return out;
  };
  const auto kLease = Ref("HttpNfcLease", "lease-1");
  const auto kOtherLease = Ref("HttpNfcLease", "lease-999");
  // Compares the paths of the lease's items. In the last lease row the first update gives info and
  // state and takes the state away again, and the second gives just the state. The path still
  // comes out, so info from an earlier update has to be kept while the wait goes on.
  const auto lease = [kLease](const Peer& p) {
    auto got = nfc::NewLease(p.client, kLease).Wait(Bg(), {});
    if (!got) return "error: " + got.error().Message();
    std::string out;
    for (const auto& item : got->Items) out += (out.empty() ? "" : " ") + item.URL.path;
    return out;
  };
  const auto kTask = Ref("Task", "task-1");
  const auto kOtherTask = Ref("Task", "task-999");
  // A result can hold an error, an info or neither. The error is looked at first, and "no info"
  // marks the last case, so that an empty result can't pass for either of the others.
  const auto task_result = [](const ::stratolink::task::WaitResult& res) {
    if (res.Err) return "error: " + res.Err->Message();
    return res.Info ? oxtypes::String(res.Info->Task) + " " + res.Info->State.value
                    : std::string("no info");
  };
  const auto task = [&](const Peer& p) {
    return task_result(NewTask(p.client, kTask)->WaitForResult(Bg()));
  };
  // Reads the outcome as the call above does, by the other entry point, so its row differs in the
  // way of waiting and not in how the result is judged.
  const auto task_ex = [&](const Peer& p) {
    return task_result(NewTask(p.client, kTask)->WaitForResultEx(Bg()));
  };
  // The second path is the parent of the first, so a value for summary.runtime counts as one for
  // summary.runtime.powerState too; "info" and "info.state" stand in the same relation for a task.
  // Parentage goes by whole path elements: "summary.runtimeX" merely starts with the same letters
  // and gives the power state no value.
  const std::string kPowerState = "summary.runtime.powerState", kRuntime = "summary.runtime";
  const std::string kMac = "00:50:56:00:00:01", kOtherMac = "00:50:56:00:00:99";
  // Changes are followed in order, and a value is a second one if another still stands. Off, on:
  // two values, an error. Off, removed, on: one value at a time, and the last counts. Off, on,
  // removed, on: still an error, since two stood together before the removal, which does not undo
  // the conflict. On, removed: nothing is left, so the wait goes on to the next update.
  CheckWaits({
      {"power state",
       {Updates({{kOtherVm, {{kPowerState, PowerOf("poweredOn")}}}}),
        Updates({{kVm, {{kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "ok",
       2},
      {"power state, the other machine's and the own in one update",
       {Updates({{kOtherVm, {{kPowerState, PowerOf("poweredOn")}}},
                 {kVm, {{kPowerState, PowerOf("poweredOff")}}}}),
        Updates({{kVm, {{kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "ok",
       2},
      {"power state, the other machine's is not judged",
       {Updates({{kOtherVm,
                  {{kPowerState, PowerOf("poweredOff")}, {kPowerState, PowerOf("poweredOn")}}}}),
        Updates({{kVm, {{kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "ok",
       2},
      {"power state twice",
       {Updates(
           {{kVm, {{kPowerState, PowerOf("poweredOff")}, {kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "error: VirtualMachine:vm-1: the update gives summary.runtime.powerState 2 values",
       1},
      {"power state removed, then given",
       {Updates({{kVm, {Removed(kPowerState), {kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "ok",
       1},
      {"power state given, then removed: the wait goes on",
       {Updates({{kVm, {{kPowerState, PowerOf("poweredOn")}, Removed(kPowerState)}}}),
        Updates({{kVm, {{kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "ok",
       2},
      {"power state given in one update of the machine, removed in the next: the wait goes on",
       {Updates({{kVm, {{kPowerState, PowerOf("poweredOn")}}}, {kVm, {Removed(kPowerState)}}}),
        Updates({{kVm, {{kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "ok",
       2},
      {"power state given, removed and given again: the last value",
       {Updates({{kVm,
                  {{kPowerState, PowerOf("poweredOff")},
                   Removed(kPowerState),
                   {kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "ok",
       1},
      {"power state given twice, removed and given again",
       {Updates({{kVm,
                  {{kPowerState, PowerOf("poweredOff")},
                   {kPowerState, PowerOf("poweredOn")},
                   Removed(kPowerState),
                   {kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "error: VirtualMachine:vm-1: the update gives summary.runtime.powerState 2 values",
       1},
      {"power state, then the runtime that holds it",
       {Updates(
           {{kVm, {{kPowerState, PowerOf("poweredOff")}, {kRuntime, RuntimeIn("poweredOn")}}}})},
       power,
       "error: VirtualMachine:vm-1: the update gives summary.runtime.powerState 2 values",
       1},
      {"the runtime, then the power state it holds",
       {Updates(
           {{kVm, {{kRuntime, RuntimeIn("poweredOff")}, {kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "error: VirtualMachine:vm-1: the update gives summary.runtime.powerState 2 values",
       1},
      {"power state in one update of the machine, the runtime in the next",
       {Updates({{kVm, {{kPowerState, PowerOf("poweredOff")}}},
                 {kVm, {{kRuntime, RuntimeIn("poweredOn")}}}})},
       power,
       "error: VirtualMachine:vm-1: the update gives summary.runtime.powerState 2 values",
       1},
      {"the runtime, its removal, then the power state",
       {Updates({{kVm,
                  {{kRuntime, RuntimeIn("poweredOff")},
                   Removed(kRuntime),
                   {kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "ok",
       1},
      {"the runtime of a name that merely begins with it beside the power state",
       {Updates(
           {{kVm,
             {{kRuntime + "X", RuntimeIn("poweredOff")}, {kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "ok",
       1},
      {"the machine twice in one update",
       {Updates({{kVm, {{kPowerState, PowerOf("poweredOff")}}},
                 {kVm, {{kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "error: VirtualMachine:vm-1: the update gives summary.runtime.powerState 2 values",
       1},
      {"the machine twice in one update, the power state given once",
       {Updates({{kVm, {Removed(kPowerState)}}, {kVm, {{kPowerState, PowerOf("poweredOn")}}}})},
       power,
       "ok",
       1},
      {"IP",
       {Updates({{kOtherVm, {{"guest.ipAddress", Value(std::string("192.0.2.99"))}}}}),
        Updates({{kVm, {{"guest.ipAddress", Value(std::string("192.0.2.7"))}}}})},
       ip,
       "192.0.2.7",
       2},
      {"IP given, then removed: the wait goes on",
       {Updates({{kVm,
                  {{"guest.ipAddress", Value(std::string("192.0.2.99"))},
                   Removed("guest.ipAddress")}}}),
        Updates({{kVm, {{"guest.ipAddress", Value(std::string("192.0.2.7"))}}}})},
       ip,
       "192.0.2.7",
       2},
      {"network IP",
       {Updates({{kOtherVm, {{"config.hardware.device", CardWith(kOtherMac)}}}}),
        Updates({{kVm, {{"config.hardware.device", CardWith(kMac)}}}}),
        Updates({{kOtherVm, {{"guest.net", GuestNet(kOtherMac, "192.0.2.99")}}}}),
        Updates({{kVm, {{"guest.net", GuestNet(kMac, "192.0.2.7")}}}})},
       net_ip,
       kMac + "=192.0.2.7",
       4},
      {"lease",
       {Updates(
            {{kOtherLease,
              {{"info", LeaseDisk("/nfc/other/disk-0.vmdk")}, {"state", LeaseState("ready")}}}}),
        Updates({{kLease,
                  {{"info", LeaseDisk("/nfc/own/disk-0.vmdk")}, {"state", LeaseState("ready")}}}})},
       lease,
       "/nfc/own/disk-0.vmdk",
       2},
      {"lease, the other one failed",
       {Updates({{kOtherLease,
                  {{"error", Value(oxtypes::LocalizedMethodFault{.LocalizedMessage = "other"})}}}}),
        Updates({{kLease,
                  {{"info", LeaseDisk("/nfc/own/disk-0.vmdk")}, {"state", LeaseState("ready")}}}})},
       lease,
       "/nfc/own/disk-0.vmdk",
       2},
      {"lease, state twice",
       {Updates({{kLease,
                  {{"info", LeaseDisk("/nfc/own/disk-0.vmdk")},
                   {"state", LeaseState("error")},
                   {"state", LeaseState("ready")}}}})},
       lease,
       "error: HttpNfcLease:lease-1: the update gives state 2 values",
       1},
      {"lease, state removed, then ready",
       {Updates({{kLease,
                  {{"info", LeaseDisk("/nfc/own/disk-0.vmdk")},
                   Removed("state"),
                   {"state", LeaseState("ready")}}}})},
       lease,
       "/nfc/own/disk-0.vmdk",
       1},
      {"lease, ready, then its state removed: the wait goes on",
       {Updates({{kLease,
                  {{"info", LeaseDisk("/nfc/own/disk-0.vmdk")},
                   {"state", LeaseState("ready")},
                   Removed("state")}}}),
        Updates({{kLease, {{"state", LeaseState("ready")}}}})},
       lease,
       "/nfc/own/disk-0.vmdk",
       2},
      {"task",
       {Updates({{kOtherTask, {{"info", TaskIn(kOtherTask, "error")}}}}),
        Updates({{kTask, {{"info", TaskIn(kTask, "success")}}}})},
       task,
       "Task:task-1 success",
       2},
      {"task on the client's own collector",
       {Updates({{kOtherTask, {{"info", TaskIn(kOtherTask, "success")}}}}),
        Updates({{kTask, {{"info", TaskIn(kTask, "error")}}}})},
       task_ex,
       "error: the task of task-1 failed",
       2},
      {"task, the other one's info is missing",
       {Updates({{kOtherTask, {}, "info"}}),
        Updates({{kTask, {{"info", TaskIn(kTask, "success")}}}})},
       task,
       "Task:task-1 success",
       2},
      {"task, info twice",
       {Updates({{kTask, {{"info", TaskIn(kTask, "error")}, {"info", TaskIn(kTask, "success")}}}})},
       task,
       "error: Task:task-1: the update gives info 2 values",
       1},
      {"task, its state, then the info that holds it",
       {Updates({{kTask,
                  {{"info.state", Value(std::string("running"))},
                   {"info", TaskIn(kTask, "success")}}}})},
       task,
       "error: Task:task-1: the update gives info.state 2 values",
       1},
      {"task, info given, removed and given again: the last value",
       {Updates({{kTask,
                  {{"info", TaskIn(kTask, "error")},
                   Removed("info"),
                   {"info", TaskIn(kTask, "success")}}}})},
       task,
       "Task:task-1 success",
       1},
      {"task, info removed, then given",
       {Updates({{kTask, {Removed("info"), {"info", TaskIn(kTask, "success")}}}})},
       task,
       "Task:task-1 success",
       1},
      {"task, info given, then removed: the wait goes on",
       {Updates({{kTask, {{"info", TaskIn(kTask, "error")}, Removed("info")}}}),
        Updates({{kTask, {{"info", TaskIn(kTask, "success")}}}})},
       task,
       "Task:task-1 success",
       2},
  });
}

}  // namespace
}  // namespace stratolink::object
