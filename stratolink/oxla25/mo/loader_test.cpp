#include "stratolink/oxla25/mo/loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtype/unknown.h"
#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/mo/retrieve.h"
#include "stratolink/oxla25/soap/testing/retrieval.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/ArrayOfVirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/ClusterComputeResourceSummary.gen.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/ObjectUpdate.gen.h"
#include "stratolink/oxla25/types/records/PropertyChange.gen.h"
#include "stratolink/oxla25/types/records/TaskInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskFlatVer2BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualE1000.gen.h"

namespace stratolink::oxla25::mo {
namespace {

namespace rt = ::platform::rtype;
using soap::testing::Bg;
using soap::testing::Reply;
using soap::testing::Retrieval;
using soap::testing::ServeRetrieval;
using soap::testing::Standin;
using soap::testing::StartStandin;

// ---- Objects as a server writes them in a retrieval.

std::string Obj(const std::string& type, const std::string& id) {
  // Gives just the reference element. An object in these tests is this string with property and
  // missing-property elements appended, as in Obj("Folder", "group-d1") + Text("name", "a"), so it
  // has to come first in the concatenation.
  return "<obj type=\"" + type + "\">" + id + "</obj>";
}
// A property with a value of the schema type xsi (its content as written), or without a value.
std::string Prop(const std::string& name, const std::string& xsi, const std::string& content) {
  // The content goes in unescaped, which is what lets a caller pass nested elements such as
  // kConfig. A text with "<" or "&" in it would have to be written as XML by the caller.
  return "<propSet><name>" + name + "</name><val xsi:type=\"" + xsi + "\">" + content +
         "</val></propSet>";
}
// A property that is named but has no val element. The loader takes it as a reset of the field,
// not as a missing property, and it still counts as one occurrence of the name when repeated names
// are looked for.
std::string Unset(const std::string& name) {
  return "<propSet><name>" + name + "</name></propSet>";
}
std::string Text(const std::string& name, const std::string& value) {
  return Prop(name, "xsd:string", value);
}
// The val element carries two different types: xsi:type names the schema type of the value, and
// the plain type attribute names the kind of object referred to, such as Folder.
std::string Ref(const std::string& name, const std::string& type, const std::string& id) {
  return "<propSet><name>" + name + "</name><val xsi:type=\"ManagedObjectReference\" type=\"" +
         type + "\">" + id + "</val></propSet>";
}
// The fault inside is NoPermission whatever the path is, so that whether a load fails depends on
// the object's kind and the path. The tests that expect a failure match this fault's type name.
std::string Missing(const std::string& path) {
  return "<missingSet><path>" + path +
         "</path><fault><fault "
         "xsi:type=\"NoPermission\"><privilegeId>System.Read</privilegeId></fault>"
         "<localizedMessage>Permission to perform this operation was "
         "denied.</localizedMessage></fault></missingSet>";
}

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = StartStandin();
    c_ = soap::testing::ClientOf(*s_);
    // The namespace has to agree with the urn:oxla25 that the handwritten reply bodies further
    // down declare on their elements.
    c_->Namespace = "urn:oxla25";
    c_->Version = "8.0.3.0";
  }

  // The single filter spec is empty because the objects that come back are chosen by
  // ServeRetrieval, not by what is asked for. With max_objects left at 0 a test sets no page size
  // of its own; RetrievalFollowsTokens passes 2 to split five objects over three calls.
  static types::RetrievePropertiesEx Request(std::int32_t max_objects = 0) {
    types::RetrievePropertiesEx req;
    req.This = {.Type = "PropertyCollector", .Value = "propertyCollector"};
    req.SpecSet.push_back(types::PropertyFilterSpec{});
    req.Options.MaxObjects = max_objects;
    return req;
  }

  // The objects through the stand-in, the SOAP client and the XML codec.
  rt::List<types::ObjectContent> Retrieve(std::vector<std::string> objects) {
    ServeRetrieval(*s_, Retrieval{.objects = std::move(objects)});
    auto got = RetrievePropertiesEx(Bg(), *c_, Request());
    // EXPECT is used because ASSERT can't return from a function that gives a value. A failed call
    // marks the test as failed and hands back an empty list, which callers notice by its size.
    EXPECT_TRUE(got) << got.error().Message();
    return got ? std::move(*got) : rt::List<types::ObjectContent>{};
  }

  // One object's record as ObjectContentToType gives it.
  errors::Result<rt::Any> Load(const std::string& object) {
    auto objects = Retrieve({object});
    // Without this check a failed retrieval would make the next line index an empty list. A reply
    // with more than one object is refused as well, since only the first would be looked at.
    if (objects.size() != 1) return errors::Fail(errors::New("the retrieval gave no object"));
    return ObjectContentToType(objects[0]);
  }

  std::vector<std::string> MethodsCalled() const {
    std::vector<std::string> out;
    for (const auto& r : s_->Requests()) out.push_back(Standin::MethodOf(r.body));
    return out;
  }

  // Declared before the client, so that it is destroyed after it: members go in reverse order, and
  // the fixture lets go of its client while the server still exists.
  std::unique_ptr<Standin> s_;
  std::shared_ptr<soap::Client> c_;
};

// The element is named after the list's member, VirtualDevice, while xsi:type gives the record
// really sent. Decoding has to follow xsi:type, or the disk's capacity would have no field to go
// to.
const std::string kDisk =
    "<VirtualDevice xsi:type=\"VirtualDisk\"><key>2000</key><controllerKey>1000</controllerKey>"
    "<unitNumber>0</unitNumber><capacityInKB>16777216</capacityInKB></VirtualDevice>";
const std::string kNic =
    "<VirtualDevice xsi:type=\"VirtualE1000\"><key>4000</key><controllerKey>100</controllerKey>"
    "<addressType>assigned</addressType></VirtualDevice>";
const std::string kBacking = "<fileName>[ds1] vm/vm.vmdk</fileName><diskMode>persistent</diskMode>";
// Holds a name, a guest id and hardware numbers, so a test can change one of them and see that the
// others stay. The name differs from the texts given separately for config.name, which shows which
// of the two was stored last.
const std::string kConfig =
    "<name>from-config</name><guestId>lumora64Guest</guestId><hardware><numCPU>4</numCPU>"
    "<memoryMB>8192</memoryMB></hardware>";

// Gives the virtual machine held in the value. For a value of another kind it records a failure
// and returns an empty machine instead of a null pointer, so the rest of a check can run without
// ending the process.
const VirtualMachine& VM(const rt::Any& a) {
  static const VirtualMachine none;
  const auto* vm = a.As<VirtualMachine>();
  EXPECT_NE(vm, nullptr) << a.type().String();
  return vm ? *vm : none;
}

TEST_F(Loader, PropertiesIntoARecord) {
  struct Case {
    std::string name;
    std::string object;
    // Looks at the loaded record. An ASSERT that fails inside it leaves only this function, so the
    // loop over the cases goes on with the next one.
    std::function<void(const rt::Any&)> check;
  };
  const std::vector<Case> cases = {
      {"the object's reference is Self; plain properties by their names",
       Obj("VirtualMachine", "vm-1") + Text("name", "web-01") +
           Prop("runtime.powerState", "VirtualMachinePowerState", "poweredOn") +
           Prop("summary.quickStats.overallCpuUsage", "xsd:int", "120") +
           Ref("parent", "Folder", "group-v3"),
       [](const rt::Any& a) {
         const auto& vm = VM(a);
         EXPECT_EQ(vm.Reference(),
                   (types::ManagedObjectReference{.Type = "VirtualMachine", .Value = "vm-1"}));
         EXPECT_EQ(vm.ManagedEntity.Name, "web-01");
         EXPECT_EQ(vm.Runtime.PowerState.value, "poweredOn");
         EXPECT_EQ(vm.Summary.QuickStats.OverallCpuUsage, 120);
         ASSERT_TRUE(vm.ManagedEntity.Parent);
         EXPECT_EQ(vm.ManagedEntity.Parent->Value, "group-v3");
       }},
      {"an unknown path is skipped",
       Obj("VirtualMachine", "vm-1") + Text("propertyOfANewerServer", "x") + Text("name", "web-01"),
       [](const rt::Any& a) { EXPECT_EQ(VM(a).ManagedEntity.Name, "web-01"); }},
      {"a property without a value resets its field, also inside a record set before it",
       Obj("VirtualMachine", "vm-1") + Prop("config", "VirtualMachineConfigInfo", kConfig) +
           Unset("config.name") + Unset("config.hardware") + Unset("guest"),
       [](const rt::Any& a) {
         // Config is optional and has to be there before it is read. The resets come after the
         // whole config: the name goes from "from-config" to empty and numCPU from 4 to 0, while
         // guestId, which no reset names, stays. The guest was never set and its reset must not
         // create it.
         ASSERT_TRUE(VM(a).Config);
         EXPECT_EQ(VM(a).Config->Name, "");
         EXPECT_EQ(VM(a).Config->GuestId, "lumora64Guest");
         EXPECT_EQ(VM(a).Config->Hardware.NumCPU, 0);
         EXPECT_FALSE(VM(a).Guest);
       }},
      {"Network's own name; its entity's stays empty",
       Obj("Network", "network-7") + Text("name", "VM Network"),
       [](const rt::Any& a) {
         // Network declares a Name of its own beside the one in its embedded entity. The path
         // "name" leads to the outer field, so the entity's stays empty, both as a member and
         // through GetManagedEntity.
         const auto* n = a.As<Network>();
         ASSERT_NE(n, nullptr);
         EXPECT_EQ(n->Name, "VM Network");
         EXPECT_EQ(n->ManagedEntity.Name, "");
         EXPECT_EQ(n->GetManagedEntity().Name, "");
       }},
      {"a list record stands for its list",
       Obj("VirtualMachine", "vm-1") +
           Prop("config.hardware.device", "ArrayOfVirtualDevice", kDisk + kNic),
       [](const rt::Any& a) {
         // The value sent is an ArrayOfVirtualDevice record, but the field is a plain list, so the
         // loader has to take the list out of the record. Each element keeps its own kind: the
         // first is still a disk with its capacity, the second a network card with key 4000.
         ASSERT_TRUE(VM(a).Config);
         const auto& devices = VM(a).Config->Hardware.Device;
         ASSERT_EQ(devices.size(), 2u);
         ASSERT_NE(devices[0].As<types::VirtualDisk>(), nullptr);
         EXPECT_EQ(devices[0].As<types::VirtualDisk>()->CapacityInKB, 16777216);
         ASSERT_NE(devices[1].As<types::VirtualE1000>(), nullptr);
         EXPECT_EQ(devices[1].Get()->Key, 4000);
       }},
      {"two items on one key give two elements, never merged",
       Obj("VirtualMachine", "vm-1") +
           Prop("config.hardware.device[2000].backing", "VirtualDiskFlatVer2BackingInfo",
                kBacking) +
           Prop("config.hardware.device[2000].unitNumber", "xsd:int", "3"),
       [](const rt::Any& a) {
         // Each keyed item adds an element of the slot's base kind that holds only that item. The
         // first has the backing and no unit number, the second has unit number 3 and no backing,
         // although both names carry the key 2000.
         const auto& devices = VM(a).Config->Hardware.Device;
         ASSERT_EQ(devices.size(), 2u);
         ASSERT_NE(devices[0].As<types::VirtualDevice>(), nullptr);
         const auto* backing =
             devices[0].Get()->Backing.As<types::VirtualDiskFlatVer2BackingInfo>();
         ASSERT_NE(backing, nullptr);
         EXPECT_EQ(backing->DiskMode, "persistent");
         EXPECT_FALSE(devices[0].Get()->UnitNumber);
         EXPECT_TRUE(devices[1].Get()->Backing.IsNil());
         ASSERT_TRUE(devices[1].Get()->UnitNumber);
         EXPECT_EQ(*devices[1].Get()->UnitNumber, 3);
       }},
      {"an item that is no field of the element gives an empty element",
       Obj("VirtualMachine", "vm-1") + Text("config.hardware.device[2000].noSuchField", "x"),
       [](const rt::Any& a) {
         // The element is made before it is known that it lacks the field, so the list ends up
         // with one element equal to a default VirtualDevice. The key 2000 from the name isn't
         // stored in it either.
         const auto& devices = VM(a).Config->Hardware.Device;
         ASSERT_EQ(devices.size(), 1u);
         EXPECT_EQ(*devices[0].Get(), types::VirtualDevice{});
       }},
      {"a key in quotes with a list of options",
       Obj("VirtualMachine", "vm-1") +
           Text("config.extraConfig[\"guestinfo.ip\"].value", "10.0.0.5"),
       [](const rt::Any& a) {
         const auto& extra = VM(a).Config->ExtraConfig;
         ASSERT_EQ(extra.size(), 1u);
         const auto* v = extra[0].Get()->Value.As<std::string>();
         ASSERT_NE(v, nullptr);
         EXPECT_EQ(*v, "10.0.0.5");
         EXPECT_EQ(extra[0].Get()->Key, "") << "the key is parsed, not stored";
       }},
      {"config.name then config: config as the second gives it",
       Obj("VirtualMachine", "vm-1") + Text("config.name", "first") +
           Prop("config", "VirtualMachineConfigInfo", kConfig),
       [](const rt::Any& a) {
         // The later property wins because it replaces the whole config, including the name stored
         // a moment before. Properties are stored in the order of the reply, and this case and the
         // next one show both orders.
         ASSERT_TRUE(VM(a).Config);
         EXPECT_EQ(VM(a).Config->Name, "from-config");
         EXPECT_EQ(VM(a).Config->Hardware.NumCPU, 4);
       }},
      {"config then config.name: only the name changes",
       Obj("VirtualMachine", "vm-1") + Prop("config", "VirtualMachineConfigInfo", kConfig) +
           Text("config.name", "second"),
       [](const rt::Any& a) {
         ASSERT_TRUE(VM(a).Config);
         EXPECT_EQ(VM(a).Config->Name, "second");
         EXPECT_EQ(VM(a).Config->GuestId, "lumora64Guest");
         EXPECT_EQ(VM(a).Config->Hardware.MemoryMB, 8192);
       }},
      {"numbers and texts convert to the field's type",
       Obj("VirtualMachine", "vm-1") + Prop("config.hardware.numCPU", "xsd:long", "6") +
           Prop("summary.config.numCpu", "xsd:short", "2") + Text("overallStatus", "green") +
           Prop("config.hardware.memoryMB", "xsd:long", "4294967301") +
           Prop("summary.quickStats.overallCpuUsage", "xsd:double", "-3.9") +
           Prop("summary.quickStats.guestMemoryUsage", "xsd:double", "1e300"),
       [](const rt::Any& a) {
         // The values arrive as long, short, double and string, and each is converted to the
         // field's type. 4294967301 is 2^32 + 5, so cutting it to 32 bits leaves 5; -3.9 loses its
         // fraction and becomes -3. Such conversions change the number without giving an error.
         EXPECT_EQ(VM(a).Config->Hardware.NumCPU, 6);
         EXPECT_EQ(VM(a).Summary.Config.NumCpu, 2);
         EXPECT_EQ(VM(a).ManagedEntity.OverallStatus.value, "green");
         EXPECT_EQ(VM(a).Config->Hardware.MemoryMB, 5) << "wrapped to 32 bits";
         EXPECT_EQ(VM(a).Summary.QuickStats.OverallCpuUsage, -3) << "cut toward zero";
         EXPECT_EQ(VM(a).Summary.QuickStats.GuestMemoryUsage, 0)
             << "out of range: the lowest 64-bit value's low bits";
       }},
      {"environmentBrowser missing is ignored for a virtual machine",
       Obj("VirtualMachine", "vm-1") + Text("name", "web-01") + Missing("environmentBrowser") +
           Missing("alarmActionsEnabled"),
       [](const rt::Any& a) { EXPECT_EQ(VM(a).ManagedEntity.Name, "web-01"); }},
      {"resourceConfigSpecDetailed missing is ignored for a resource pool",
       Obj("ResourcePool", "resgroup-8") + Text("name", "Resources") +
           Missing("resourceConfigSpecDetailed"),
       [](const rt::Any& a) {
         ASSERT_NE(a.As<ResourcePool>(), nullptr);
         EXPECT_EQ(a.As<ResourcePool>()->ManagedEntity.Name, "Resources");
       }},
      // A slot that holds a record of its family takes later properties into the base's fields
      // (the path table is the base's), not into the fields at the same places of the record.
      {"a property inside a polymorphic slot that holds an extended record",
       Obj("ClusterComputeResource", "domain-c7") +
           Prop("summary", "ClusterComputeResourceSummary",
                "<numHosts>2</numHosts><drsScore>80</drsScore>") +
           Prop("summary.numHosts", "xsd:int", "3") +
           Prop("summary.effectiveCpu", "xsd:int", "9000"),
       [](const rt::Any& a) {
         // The summary slot holds the extended cluster record. numHosts goes from 2 to 3 and
         // effectiveCpu is added inside the base part, while drsScore stays 80. The empty bucket
         // list shows that nothing was written to a field of the extended record by position.
         const auto* cluster = a.As<ClusterComputeResource>();
         ASSERT_NE(cluster, nullptr);
         const auto* summary =
             cluster->ComputeResource.Summary.As<types::ClusterComputeResourceSummary>();
         ASSERT_NE(summary, nullptr);
         EXPECT_EQ(summary->ComputeResourceSummary.NumHosts, 3);
         EXPECT_EQ(summary->ComputeResourceSummary.EffectiveCpu, 9000);
         EXPECT_EQ(summary->DrsScore, 80);
         EXPECT_TRUE(summary->NumVmsPerDrsScoreBucket.empty());
       }},
      {"a property inside an empty polymorphic slot makes the base record",
       Obj("ComputeResource", "domain-s9") + Prop("summary.numHosts", "xsd:int", "1"),
       [](const rt::Any& a) {
         // With nothing in the slot, storing numHosts has to create a record first. Only the
         // slot's base kind is known from the path, so that is what gets made.
         const auto* cr = a.As<ComputeResource>();
         ASSERT_NE(cr, nullptr);
         ASSERT_NE(cr->Summary.As<types::ComputeResourceSummary>(), nullptr);
         EXPECT_EQ(cr->Summary.Get()->NumHosts, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Load(c.object);
    // ASSERT leaves the whole test at the first object that doesn't load, since a check can't run
    // without a record.
    ASSERT_TRUE(rec) << rec.error().Message();
    c.check(*rec);
  }
}

// The same missing path that is passed over for a VirtualMachine makes a HostSystem fail, so the
// exceptions go by kind and path together. The name that was sent doesn't help: no record is
// returned at all.
TEST_F(Loader, MissingPropertiesThatCountFail) {
  auto rec =
      Load(Obj("HostSystem", "host-12") + Text("name", "esx-01") + Missing("environmentBrowser"));
  ASSERT_FALSE(rec);
  // The message is the fault's type name, not the localized text sent with it. The line below
  // shows that the error can also be matched by fault type, which callers should prefer to
  // comparing text.
  EXPECT_EQ(rec.error().Message(), "NoPermission");
  EXPECT_TRUE(::stratolink::fault::Is(rec.error(), types::NoPermission{}));
}

// A server that reports a property missing without saying why: the error names the property.
TEST_F(Loader, AMissingPropertyWithoutFaultNamesTheProperty) {
  // Three ways of giving no fault: no fault element, an empty one, and one with only a message.
  // The third is treated like the others, so its text "gone" doesn't appear in the error.
  for (const std::string fault :
       {"", "<fault></fault>", "<fault><localizedMessage>gone</localizedMessage></fault>"}) {
    auto rec = Load(Obj("HostSystem", "host-12") + "<missingSet><path>summary.config</path>" +
                    fault + "</missingSet>");
    ASSERT_FALSE(rec) << fault;
    EXPECT_EQ(rec.error().Message(),
              "property \"summary.config\" could not be read (no fault given)")
        << fault;
  }
}

TEST_F(Loader, AsAReference) {
  auto objects = Retrieve({Obj("Folder", "group-d1") + Text("name", "Datacenters")});
  ASSERT_EQ(objects.size(), 1u);
  // A single true flag makes the value an optional holding the record instead of the record
  // itself. A caller has to ask for rt::Opt<Folder> then, as asking for Folder would give null.
  auto ptr = ObjectContentToType(objects[0], {true});
  ASSERT_TRUE(ptr);
  ASSERT_NE(ptr->As<rt::Opt<Folder>>(), nullptr);
  EXPECT_EQ((*ptr->As<rt::Opt<Folder>>())->ManagedEntity.Name, "Datacenters");
  // Only a list of exactly one true counts as a request for a reference. A single false, two trues
  // and no flags at all each give the record by value.
  for (std::initializer_list<bool> flags : {std::initializer_list<bool>{false}, {true, true}, {}}) {
    auto value = ObjectContentToType(objects[0], flags);
    ASSERT_TRUE(value);
    EXPECT_NE(value->As<Folder>(), nullptr);
  }
}

TEST_F(Loader, IntoOneRecord) {
  const std::string folder = Obj("Folder", "group-d1") + Text("name", "Datacenters");
  struct Case {
    std::string name;
    std::vector<std::string> objects;
    std::string error;
    // The name in the destination afterwards. "kept" is what the test puts there beforehand, so
    // finding it again means the load left the record alone.
    std::string want;
  };
  // The last case sends the same object twice and still expects "more than 1 result", not the
  // error for a repeated object. For a single destination the number of objects is therefore
  // looked at first.
  const std::vector<Case> cases = {
      {"no object leaves the record as it was", {}, "", "kept"},
      {"one object is loaded", {folder}, "", "Datacenters"},
      {"two objects", {folder, folder}, "more than 1 result", "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto objects = Retrieve(c.objects);
    Folder dst;
    dst.ManagedEntity.Name = "kept";
    auto st = LoadObjectContent(objects, &dst);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    EXPECT_EQ(dst.ManagedEntity.Name, c.want);
  }
  // A record's base part goes into a destination of the base's kind.
  auto objects = Retrieve({Obj("ClusterComputeResource", "domain-c7") + Text("name", "cluster-1")});
  // A cluster record contains a ComputeResource part, and that part is what is copied here. Its
  // reference still names the cluster, because Self lies within the copied part.
  ComputeResource cr;
  ASSERT_TRUE(LoadObjectContent(objects, &cr));
  EXPECT_EQ(cr.ManagedEntity.Name, "cluster-1");
  EXPECT_EQ(cr.Reference().Value, "domain-c7");
}

TEST_F(Loader, IntoLists) {
  auto objects = Retrieve({Obj("Folder", "group-d1") + Text("name", "Datacenters"),
                           Obj("ClusterComputeResource", "domain-c7") + Text("name", "cluster-1")});
  // Objects of two kinds fit into one list because both contain a ManagedEntity part. What the
  // base lacks is dropped, but the reference keeps the real kind, which is how a caller can still
  // tell a Folder from a ClusterComputeResource.
  rt::List<ManagedEntity> entities;
  ASSERT_TRUE(LoadObjectContent(objects, &entities));
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities[0].Name, "Datacenters");
  EXPECT_EQ(entities[0].Reference().Type, "Folder");
  EXPECT_EQ(entities[1].Name, "cluster-1");
  EXPECT_EQ(entities[1].Reference().Type, "ClusterComputeResource");

  rt::List<ComputeResource> resources;
  // Only the cluster is passed, since a Folder has no ComputeResource part and would make the load
  // fail.
  ASSERT_TRUE(LoadObjectContent(rt::List<types::ObjectContent>{objects[1]}, &resources));
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].ManagedEntity.Name, "cluster-1");

  // A list of any values needs no common base: each record is stored whole under its own kind.
  rt::List<rt::Any> any;
  ASSERT_TRUE(LoadObjectContent(objects, &any));
  ASSERT_EQ(any.size(), 2u);
  EXPECT_NE(any[0].As<Folder>(), nullptr);
  EXPECT_NE(any[1].As<ClusterComputeResource>(), nullptr);

  rt::List<Folder> folders;
  ASSERT_TRUE(LoadObjectContent(rt::List<types::ObjectContent>{objects[0]}, &folders));
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].ManagedEntity.Name, "Datacenters");

  // A load that fails leaves the list as it was: what it held stays, nothing of the reply is added.
  rt::List<ManagedEntity> partial;
  // The list starts with one entry so that both kinds of damage would show, losing what it held
  // and gaining part of the reply. The unknown kind is second of three: group-d1 has been loadable
  // by then and still must not appear in the list.
  partial.push_back(entities[0]);
  auto more =
      Retrieve({Obj("Folder", "group-d1"), Obj("NoSuchKind", "x-1"), Obj("Folder", "group-d2")});
  auto st = LoadObjectContent(more, &partial);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unknown type: NoSuchKind");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].Name, "Datacenters");
}

TEST_F(Loader, RetrievalFollowsTokens) {
  std::vector<std::string> objects;
  for (int i = 1; i <= 5; ++i) objects.push_back(Obj("Folder", "group-" + std::to_string(i)));
  ServeRetrieval(*s_, Retrieval{.objects = objects});
  // Five objects at two a page come as 2 + 2 + 1, hence one first call and two continuations in
  // the list of methods below.
  auto got = RetrievePropertiesEx(Bg(), *c_, Request(2));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 5u);
  // The ids run from 1 and the list from 0, so position 0 holds group-1. This checks that pages
  // are joined in the order they came.
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*got)[i].Obj.Value, "group-" + std::to_string(i + 1));
  EXPECT_EQ(MethodsCalled(),
            (std::vector<std::string>{"RetrievePropertiesEx", "ContinueRetrievePropertiesEx",
                                      "ContinueRetrievePropertiesEx"}));
  // The second request has to carry the token from the first reply, and it has to go to the same
  // collector as the first call did.
  EXPECT_EQ(Standin::ElementText(s_->Requests()[1].body, "token"),
            soap::testing::RetrievalToken(0));
  EXPECT_NE(
      s_->Requests()[1].body.find("<_this type=\"PropertyCollector\">propertyCollector</_this>"),
      std::string::npos);

  const std::string fault = Standin::FaultEnvelope(
      "ServerFaultCode", "The session is not authenticated.",
      "<NotAuthenticatedFault xmlns=\"urn:oxla25\" xsi:type=\"NotAuthenticated\"/>");
  // Page 0 is the first call, 1 and 2 are the continuations. An error on the last page fails the
  // whole retrieval even though four objects have come by then; the caller isn't handed a partial
  // list.
  for (std::size_t page : {0u, 1u, 2u}) {
    SCOPED_TRACE("an error on page " + std::to_string(page));
    ServeRetrieval(*s_, Retrieval{.objects = objects,
                                  .replace = {{page, Reply{.status = 500, .body = fault}}}});
    auto failed = RetrievePropertiesEx(Bg(), *c_, Request(2));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "ServerFaultCode: The session is not authenticated.");
  }

  ServeRetrieval(*s_, Retrieval{.objects = {}});
  auto none = RetrievePropertiesEx(Bg(), *c_, Request(2));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A reply without any response element, to the first call or a continuation.
  ServeRetrieval(
      *s_, Retrieval{.objects = objects, .replace = {{0, Reply{.body = Standin::Envelope("")}}}});
  // An empty reply to the first call counts as no objects, but an empty reply to a continuation is
  // an error. By then a token has promised more, so ending quietly would pass off the two objects
  // so far as the full result.
  auto empty = RetrievePropertiesEx(Bg(), *c_, Request(2));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ServeRetrieval(
      *s_, Retrieval{.objects = objects, .replace = {{1, Reply{.body = Standin::Envelope("")}}}});
  auto cut = RetrievePropertiesEx(Bg(), *c_, Request(2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "ContinueRetrievePropertiesEx: the reply holds no result");

  // A continuation that hands back a token already used ends the retrieval instead of looping.
  for (std::size_t page : {1u, 2u}) {
    // Token 0 comes from the first reply. On page 1 it is the token just used; on page 2 it is one
    // used a call earlier, with another in between. Comparing with the latest token alone would
    // miss the second case, so the ones seen have to be remembered.
    SCOPED_TRACE("a repeated token on page " + std::to_string(page));
    ServeRetrieval(
        *s_, Retrieval{.objects = objects,
                       .replace = {{page, Reply{.body = Standin::Envelope(
                                                    "<ContinueRetrievePropertiesExResponse "
                                                    "xmlns=\"urn:oxla25\"><returnval><token>" +
                                                    soap::testing::RetrievalToken(0) +
                                                    "</token></returnval>"
                                                    "</ContinueRetrievePropertiesExResponse>")}}}});
    auto looped = RetrievePropertiesEx(Bg(), *c_, Request(2));
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().Message(),
              "ContinueRetrievePropertiesEx: the server handed out a token it had handed out "
              "before");
  }
}

TEST_F(Loader, ARetrievalOfEndlessFreshTokensEndsPastThePageCap) {
  // Every continuation brings one more object and a token never seen before.
  ServeRetrieval(*s_, Retrieval{.objects = {Obj("Folder", "group-0"), Obj("Folder", "group-1")}});
  // Shared between the test and the handler that answers continuation calls. It is atomic and held
  // by a shared pointer so that the handler can count while serving and the test can read the
  // number afterwards.
  auto served = std::make_shared<std::atomic<int>>(0);
  s_->OnMethod("ContinueRetrievePropertiesEx", served,
               [](std::atomic<int>& calls, const ::platform::testing::server::HttpRequest&) {
                 // Counting before the reply is built makes the tokens fresh-1, fresh-2 and so on.
                 // Since none repeats, the check for repeated tokens can't end this retrieval and
                 // only the limit on pages can.
                 const int n = ++calls;
                 return Reply{.body = Standin::Envelope(
                                  "<ContinueRetrievePropertiesExResponse "
                                  "xmlns=\"urn:oxla25\"><returnval><token>fresh-" +
                                  std::to_string(n) + "</token><objects>" +
                                  Obj("Folder", "group-x" + std::to_string(n)) +
                                  "</objects></returnval></ContinueRetrievePropertiesExResponse>")};
               });
  // Two objects with a page size of 1 leave one over after the first page, so the first reply
  // holds a token and the continuations begin.
  auto got = RetrievePropertiesEx(Bg(), *c_, Request(1));
  ASSERT_FALSE(got) << got->size() << " objects gathered";
  EXPECT_EQ(got.error().Message(),
            "ContinueRetrievePropertiesEx: the server handed out more than " +
                std::to_string(kMaxRetrievalPages) + " pages");
  // The handler doesn't serve the first page, hence one less than the cap. With a cap of 10, for
  // example, it would be called 9 times. The call that would go past the cap must not be sent.
  EXPECT_EQ(*served, int(kMaxRetrievalPages) - 1)
      << "the first page and the continuations up to the cap";
}

// The caller fills a RetrieveProperties request, but what goes over the wire is
// RetrievePropertiesEx with the same specs and no page size. The reply is loaded straight into a
// typed list.
TEST_F(Loader, RetrieveForARequest) {
  ServeRetrieval(*s_, Retrieval{.objects = {Obj("VirtualMachine", "vm-1") + Text("name", "a"),
                                            Obj("VirtualMachine", "vm-2") + Text("name", "b")}});
  types::RetrieveProperties req;
  req.This = {.Type = "PropertyCollector", .Value = "propertyCollector"};
  types::PropertyFilterSpec spec;
  spec.PropSet.push_back(types::PropertySpec{.Type = "VirtualMachine", .PathSet = {"name"}});
  req.SpecSet = {spec};
  rt::List<VirtualMachine> vms;
  ASSERT_TRUE(RetrievePropertiesForRequest(Bg(), *c_, req, &vms));
  ASSERT_EQ(vms.size(), 2u);
  EXPECT_EQ(vms[1].ManagedEntity.Name, "b");
  const std::string sent = s_->Requests().back().body;
  EXPECT_EQ(Standin::MethodOf(sent), "RetrievePropertiesEx");
  EXPECT_NE(sent.find("<options></options>"), std::string::npos) << "no page size: " << sent;
  EXPECT_NE(sent.find("<pathSet>name</pathSet>"), std::string::npos) << sent;
}

// A hand-made type whose name says it is a list record, without the field the name promises.
struct NotAList {
  std::string Other;
};
// Both names in one text without a separator: "ArrayOfThings" is the first 13 characters and
// "Other" the 5 after them. The tables below refer to them by these positions, so a change to the
// text needs the numbers changed with it.
constexpr char kNotAListText[] = "ArrayOfThingsOther";
constexpr rt::TypeRec kNotAListTypes[] = {{0, 13, rt::Kind::kStruct, 0, sizeof(NotAList),
                                           alignof(NotAList), 1, 0, rt::kNoType, rt::kNoType, 0, 0,
                                           0}};
// The field's name starts at 13, right behind the type's name, and is 5 characters long. The
// type's own entry above covers 0 to 13.
constexpr rt::FieldRec kNotAListFields[] = {{13, 0, 5, 0, rt::MakeId(rt::kSlotBuiltin, 8), 0, 0}};
// Puts the text and the two tables together as a package of one type. The type is then addressed
// as number 0 of this package, without being registered under its name.
constexpr rt::Package kNotAList{"test", kNotAListText, kNotAListTypes, 1, kNotAListFields, nullptr,
                                0};

// What a server sends makes the loader fail with an error, never end the process.
TEST_F(Loader, ServerDataGivesErrors) {
  struct Case {
    std::string name;
    std::string object;
    std::string error;
  };
  // In the "cannot assign" messages the destination comes first and the value second: an int sent
  // for a name reads "string" to "int32". The unnamed slice in one of them is the list taken out
  // of an ArrayOfString, which is then tried as an element of a list of numbers.
  const std::vector<Case> cases = {
      {"a type the registry does not hold", Obj("NoSuchKind", "x-1") + Text("name", "x"),
       "unknown type: NoSuchKind"},
      {"a kind written in other case", Obj("virtualmachine", "vm-1"),
       "unknown type: virtualmachine"},
      {"a value of another kind of type",
       Obj("VirtualMachine", "vm-1") + Prop("name", "xsd:int", "5"),
       "cannot assign \"string\" (string) to \"int32\" (int32)"},
      {"a record where a reference goes",
       Obj("VirtualMachine", "vm-1") + Prop("parent", "AboutInfo", ""),
       "cannot assign \"ManagedObjectReference\" (struct) to \"AboutInfo\" (struct)"},
      {"a record outside the slot's family",
       Obj("ComputeResource", "domain-s9") + Prop("summary", "HostListSummary", ""),
       "type HostListSummary doesn't implement BaseComputeResourceSummary"},
      {"a value that is no element of the list",
       Obj("VirtualMachine", "vm-1") + Text("config.hardware.device", "disk"),
       "cannot assign \"BaseVirtualDevice\" (interface) to \"string\" (string)"},
      {"a list of records where a list of numbers goes",
       Obj("VirtualMachine", "vm-1") + Prop("effectiveRole", "ArrayOfString", "<string>a</string>"),
       "cannot assign \"int32\" (int32) to \"\" (slice)"},
      {"an item of a list that holds no records",
       Obj("VirtualMachine", "vm-1") + Prop("effectiveRole[1].x", "xsd:int", "1"),
       "cannot set \"x\" of an element of \"int32\" (int32)"},
      {"an item of the wrong type",
       Obj("VirtualMachine", "vm-1") + Text("config.hardware.device[2000].key", "not a number"),
       "cannot assign \"int32\" (int32) to \"string\" (string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Load(c.object);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().Message(), c.error);
  }

  // Built by hand instead of being retrieved, because the value's type exists only in this test
  // and no reply could name it.
  types::ObjectContent odd;
  odd.Obj = {.Type = "VirtualMachine", .Value = "vm-1"};
  NotAList v{"x"};
  types::DynamicProperty p;
  p.Name = "config.hardware.device";
  p.Val.Set(rt::Type(&kNotAList, 0), &v);
  odd.PropSet.push_back(p);
  auto rec = ObjectContentToType(odd);
  ASSERT_FALSE(rec);
  // The field looked for is the type's name without "ArrayOf", so ArrayOfThings has to have a
  // field Things. This one has Other instead, and the loader reports that rather than taking the
  // first field it finds.
  EXPECT_EQ(rec.error().Message(), "expected ArrayOfThings type to have field Things");

  // A host has no VirtualMachine part, so the load is refused after the record has been made. The
  // list was empty before and must still be.
  auto objects = Retrieve({Obj("HostSystem", "host-1")});
  rt::List<VirtualMachine> vms;
  auto st = LoadObjectContent(objects, &vms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot load mo.HostSystem into mo.VirtualMachine");
  EXPECT_TRUE(vms.empty());
}

// Which of two values of one property, or of two contents of one object, counts is for no reader
// to guess: a reply that repeats either loads nothing.
TEST_F(Loader, WhatAReplyHoldsTwiceIsAnError) {
  const struct {
    std::string name;
    std::vector<std::string> objects;
    // The same text is expected from both ways of loading, where both apply.
    std::string error;
  } cases[] = {
      {"a property twice",
       {Obj("VirtualMachine", "vm-1") +
        Prop("runtime.powerState", "VirtualMachinePowerState", "poweredOn") +
        Prop("runtime.powerState", "VirtualMachinePowerState", "poweredOff")},
       "VirtualMachine:vm-1: the reply holds runtime.powerState 2 times"},
      {"a property again without a value",
       {Obj("VirtualMachine", "vm-1") + Text("name", "web") + Unset("name")},
       "VirtualMachine:vm-1: the reply holds name 2 times"},
      {"a property three times among others",
       {Obj("HostSystem", "host-1") + Text("name", "a") + Text("config.network.vswitch", "x") +
        Text("name", "b") + Text("name", "c")},
       "HostSystem:host-1: the reply holds name 3 times"},
      {"an object twice",
       {Obj("Folder", "group-d1") + Text("name", "a"), Obj("Folder", "group-d2"),
        Obj("Folder", "group-d1") + Text("name", "b")},
       "Folder:group-d1: the reply holds the object 2 times"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto objects = Retrieve(c.objects);
    rt::List<ManagedEntity> entities;
    auto st = LoadObjectContent(objects, &entities);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_TRUE(entities.empty());
    // ObjectContentToType gets one object and can't know about another copy of it. Only rows with
    // a single object, those that repeat a property, are therefore tried with it as well.
    if (objects.size() != 1) continue;
    auto rec = ObjectContentToType(objects[0]);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().Message(), c.error);
  }
  // Names that share a path up to a key, or differ by an item, are other properties.
  auto rec = Load(Obj("VirtualMachine", "vm-1") + Text("name", "web") +
                  Unset("config.hardware.device[2000]") + Unset("config.hardware.device[2001]") +
                  Prop("config.hardware.device[2000].key", "xsd:int", "2000"));
  // device[2000], device[2001] and device[2000].key are three different names, although two share
  // a key and all share a path. Repeats are judged by the full name as written.
  EXPECT_TRUE(rec) << rec.error().Message();
}

// A value of a type nobody here knows (a newer server's), or of none named, reaches the loader as
// such from either protocol: a property that needs it fails naming the property and the type, one
// that goes nowhere in the record is passed over as any other.
TEST_F(Loader, ValuesOfUnknownTypesFailTheReadsThatNeedThem) {
  auto json = soap::testing::ClientOf(*s_);
  json->Namespace = "urn:oxla25";
  json->Version = "8.0.3.0";
  json->UseJSON(true);
  auto json_prop = [](const std::string& name, const std::string& val) {
    return R"({"_typeName":"DynamicProperty","name":")" + name + R"(","val":)" + val + "}";
  };
  // The id is fixed as x-1, and the XML objects of the rows use the same one. Otherwise the
  // comparison of the two decoded objects would fail on the reference alone.
  auto json_object = [](const std::string& type, const std::string& props) {
    return R"({"_typeName":"ObjectContent","obj":{"_typeName":"ManagedObjectReference","type":")" +
           type + R"(","value":"x-1"},"propSet":[)" + props + "]}";
  };
  // The first member is of a known type and only the second is not. One such member is enough to
  // fail the property, and the error names the member's type, not the list's.
  const std::string any_list =
      "<anyType xsi:type=\"xsd:int\">1</anyType><anyType xsi:type=\"NoSuchOther\"/>";
  const std::string json_any_list =
      R"({"_typeName":"ArrayOfAnyType","_value":[{"_typeName":"int","_value":1},{"_typeName":"NoSuchOther","_value":2}]})";
  struct Case {
    std::string name, object, json, want;  // want: the error, or the record's name
  } cases[] = {
      {"a property nobody asked for",
       Obj("VirtualMachine", "x-1") + Text("name", "web") + Prop("newer", "NoSuchType", "<a/>"),
       json_object("VirtualMachine",
                   json_prop("name", R"({"_typeName":"string","_value":"web"})") + "," +
                       json_prop("newer", R"({"_typeName":"NoSuchType","a":{}})")),
       "web"},
      {"a text property", Obj("VirtualMachine", "x-1") + Prop("name", "NoSuchType", "<a/>"),
       json_object("VirtualMachine", json_prop("name", R"({"_typeName":"NoSuchType","a":{}})")),
       R"(property "name" holds a value of an unknown type ("NoSuchType"))"},
      {"a property without a type name",
       Obj("VirtualMachine", "x-1") + "<propSet><name>name</name><val><a>1</a></val></propSet>",
       json_object("VirtualMachine", json_prop("name", R"({"a":1})")),
       R"(property "name" holds a value of an unknown type (no type name))"},
      {"a text property without a type name: the text",
       Obj("VirtualMachine", "x-1") + "<propSet><name>name</name><val>OK web</val></propSet>",
       json_object("VirtualMachine", json_prop("name", R"("OK web")")), "OK web"},
      {"a property of any value",
       Obj("HistoryCollector", "x-1") + Prop("filter", "NoSuchFilter", "<a/>"),
       json_object("HistoryCollector",
                   json_prop("filter", R"({"_typeName":"NoSuchFilter","a":{}})")),
       R"(property "filter" holds a value of an unknown type ("NoSuchFilter"))"},
      {"a member of a list of any value",
       Obj("HistoryCollector", "x-1") + Prop("filter", "ArrayOfAnyType", any_list),
       json_object("HistoryCollector", json_prop("filter", json_any_list)),
       R"(property "filter" holds a value of an unknown type ("NoSuchOther"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRetrieval(*s_, Retrieval{.objects = {c.object}});
    auto xml_objects = RetrievePropertiesEx(Bg(), *c_, Request());
    ASSERT_TRUE(xml_objects) << xml_objects.error().Message();
    s_->OnJSON("RetrievePropertiesEx",
               soap::testing::JSONReply{.body = R"({"_typeName":"RetrieveResult","objects":[)" +
                                                c.json + "]}"});
    auto json_objects = RetrievePropertiesEx(Bg(), *json, Request());
    ASSERT_TRUE(json_objects) << json_objects.error().Message();
    for (const auto* objects : {&*xml_objects, &*json_objects}) {
      ASSERT_EQ(objects->size(), 1u);
      // Compares each decoded object with the XML one; for the XML object itself this is trivially
      // true. It comes before loading, so a difference between the decoders shows up here and not
      // as a puzzling load error.
      EXPECT_TRUE((*objects)[0] == (*xml_objects)[0]) << "the protocols read the object alike";
      auto rec = ObjectContentToType((*objects)[0]);
      // A single expected text serves both outcomes. If a row that should fail loads after all,
      // the machine's name is compared with the error text and the row fails, so the branches need
      // no separate flag.
      if (rec) {
        EXPECT_EQ(VM(*rec).ManagedEntity.Name, c.want);
      } else {
        EXPECT_EQ(rec.error().Message(), c.want);
      }
    }
  }
}

TEST(LoaderMisuse, DestinationsThatTakeNoRecordsEndTheProcess) {
  // The list is empty on purpose: a bad destination ends the process even when there is nothing to
  // load into it, so such misuse is found without waiting for a reply with objects.
  rt::List<types::ObjectContent> none;
  int number = 0;
  EXPECT_DEATH(LoadObjectContent(none, &number), "panic: unexpected type");
  Folder* nowhere = nullptr;
  EXPECT_DEATH(LoadObjectContent(none, nowhere), "panic: cannot set dst");
  Folder folder;
  // Uses the form that takes a type and a raw address. The type passed is Folder itself where a
  // pointer to Folder is needed; the template used above adds that pointer by itself.
  EXPECT_DEATH(LoadObjectContent(none, rt::TypeOf<Folder>(), &folder), "panic: need pointer");
  EXPECT_DEATH(NewTypeInfo(rt::String()), "panic: need struct");
}

TEST(PathTables, DottedPathsAndLists) {
  auto vm = TypeInfoForType("VirtualMachine");
  ASSERT_TRUE(vm);
  const auto& props = (*vm)->props;
  // Covers a field of the embedded base (name), paths through nested records, and lists, which are
  // entered as a whole (config.hardware.device).
  for (const char* path : {"name", "parent", "runtime.powerState", "config.hardware.numCPU",
                           "summary.quickStats.overallCpuUsage", "config.hardware.device",
                           "config.extraConfig", "parentPelbo", "guest.net"})
    EXPECT_TRUE(props.contains(path)) << path;
  // Paths stop at a list and at a reference, so neither a device's key nor the parent's type is
  // entered. Self is kept apart in the self path and is no property, so a reply can't overwrite it
  // under that name.
  for (const char* path :
       {"config.hardware.device.key", "parent.type", "self", "config.extraConfig.key"})
    EXPECT_FALSE(props.contains(path)) << path;
  // Three steps, each to the first field: through two embedded bases and then to Self itself.
  EXPECT_EQ((*vm)->self, (IndexPath{0, 0, 0}));
  // Compares addresses, not contents: a second look-up has to give the very same table.
  EXPECT_EQ(TypeInfoForType("VirtualMachine")->get(), vm->get()) << "built once";
  auto net = TypeInfoForType("Network");
  ASSERT_TRUE(net);
  // One step means a field of Network itself. The entity's name lies inside an embedded base, so
  // its path would be longer.
  EXPECT_EQ((*net)->props.at("name"), (IndexPath{4})) << "Network's own name";
  // A record that holds itself (a disk backing's parent) is entered once.
  const TypeInfo backing = NewTypeInfo(rt::TypeOf<types::VirtualDiskFlatVer2BackingInfo>());
  EXPECT_TRUE(backing.props.contains("parent"));
  EXPECT_TRUE(backing.props.contains("diskMode"));
  EXPECT_TRUE(backing.props.contains("fileName")) << "from the embedded base";
  // The parent is of the record's own kind, so following it would never end. It can be set as a
  // whole, but nothing below it has a path.
  EXPECT_FALSE(backing.props.contains("parent.diskMode"));
  auto unknown = TypeInfoForType("virtualmachine");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown type: virtualmachine");
}

// ---- Ancestors.

std::string Entity(const std::string& type, const std::string& id, const std::string& name,
                   const std::string& parent_type, const std::string& parent) {
  // An empty name or parent leaves the property out altogether instead of sending an empty one.
  // That is how the cases below make nameless entities and roots.
  std::string out = Obj(type, id);
  if (!name.empty()) out += Text("name", name);
  if (!parent.empty()) out += Ref("parent", parent_type, parent);
  return out;
}

std::vector<std::string> Chain(const rt::List<ManagedEntity>& entities) {
  std::vector<std::string> out;
  for (const auto& e : entities) out.push_back(e.Name);
  return out;
}

TEST_F(Loader, Ancestors) {
  const types::ManagedObjectReference pc{.Type = "PropertyCollector", .Value = "propertyCollector"};
  const types::ManagedObjectReference vm{.Type = "VirtualMachine", .Value = "vm-1"};
  const types::ManagedObjectReference ds{.Type = "Datastore", .Value = "datastore-9"};
  struct Case {
    std::string name;
    std::vector<std::string> results;
    std::vector<std::string> chain;
    // Whose ancestors are asked for. Left empty, as in the first two cases, it means the virtual
    // machine vm-1.
    types::ManagedObjectReference of = {};
  };
  // A complete chain in root-first order. The cases below pick its members by position to mix the
  // order or to add results that don't belong: 0 is the root folder and 3 the datastore.
  const std::vector<std::string> datastore = {
      Entity("Folder", "group-d1", "Datacenters", "", ""),
      Entity("Datacenter", "datacenter-2", "dc1", "Folder", "group-d1"),
      Entity("Folder", "group-s5", "datastore", "Datacenter", "datacenter-2"),
      Entity("Datastore", "datastore-9", "ds1", "Folder", "group-s5")};
  // The expected names run from the root down to the object asked for, whatever order the server
  // used. The machine in the virtual application has no parent property, so its chain has to go on
  // through parentPelbo.
  const std::vector<Case> cases = {
      {"a machine in a folder, results object first and root last",
       {Entity("VirtualMachine", "vm-1", "web-01", "Folder", "group-v3"),
        Entity("Folder", "group-v3", "apps", "Folder", "group-v1"),
        Entity("Folder", "group-v1", "vm", "Datacenter", "datacenter-2"),
        Entity("Datacenter", "datacenter-2", "DC1", "Folder", "group-d1"),
        Entity("Folder", "group-d1", "Datacenters", "", "")},
       {"Datacenters", "DC1", "vm", "apps", "web-01"}},
      {"a machine in a virtual application",
       {Obj("VirtualMachine", "vm-1") + Text("name", "db-01") +
            Ref("parentPelbo", "VirtualApp", "resgroup-v9"),
        Entity("VirtualApp", "resgroup-v9", "app", "ResourcePool", "resgroup-8"),
        Entity("ResourcePool", "resgroup-8", "Resources", "ClusterComputeResource", "domain-c7"),
        Entity("ClusterComputeResource", "domain-c7", "cluster-1", "Folder", "group-h4"),
        Entity("Folder", "group-h4", "host", "Datacenter", "datacenter-2"),
        Entity("Datacenter", "datacenter-2", "DC1", "Folder", "group-d1"),
        Entity("Folder", "group-d1", "Datacenters", "", "")},
       {"Datacenters", "DC1", "host", "cluster-1", "Resources", "app", "db-01"}},
      {"a network's name and a switch without one",
       {Obj("DistributedVirtualPortgroup", "dvportgroup-5") + Text("name", "pg") +
            Ref("parent", "Folder", "group-n6"),
        Entity("Folder", "group-n6", "network", "", "")},
       {"network", "pg"},
       {.Type = "DistributedVirtualPortgroup", .Value = "dvportgroup-5"}},
      // The server's order does not count.
      {"root first", datastore, {"Datacenters", "dc1", "datastore", "ds1"}, ds},
      {"mixed",
       {datastore[2], datastore[0], datastore[3], datastore[1]},
       {"Datacenters", "dc1", "datastore", "ds1"},
       ds},
      {"a datacenter in a folder, root first",
       {Entity("Folder", "group-d1", "Datacenters", "", ""),
        Entity("Folder", "group-f1", "f1", "Folder", "group-d1"),
        Entity("Datastore", "datastore-9", "ds1", "Folder", "group-s5"),
        Entity("Datacenter", "datacenter-2", "dc2", "Folder", "group-f1"),
        Entity("Folder", "group-s5", "datastore", "Datacenter", "datacenter-2")},
       {"Datacenters", "f1", "dc2", "datastore", "ds1"},
       ds},
      {"a result off the chain is left out",
       {Entity("Folder", "group-x", "stray", "", ""), datastore[0], datastore[1], datastore[2],
        datastore[3], Entity("Folder", "group-y", "other", "Datacenter", "datacenter-2")},
       {"Datacenters", "dc1", "datastore", "ds1"},
       ds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRetrieval(*s_, Retrieval{.objects = c.results});
    auto got = Ancestors(Bg(), *c_, pc, c.of.Value.empty() ? vm : c.of);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Chain(*got), c.chain);
    // The first entry has to be the root, and a root is an entity that has no parent.
    EXPECT_FALSE(got->begin()->Parent);
  }
  for (bool root_first : {false, true}) {
    // A long chain, either way round: each step a look-up.
    SCOPED_TRACE(root_first ? "5,000 folders, root first" : "5,000 folders, leaf first");
    std::vector<std::string> results;
    // Deep enough that searching all results again for each step would take some 25 million
    // comparisons at worst. Following each parent by a look-up needs about one step per entity.
    constexpr int kDepth = 5000;
    // The machine is named f5001 and its parent is group-5000, and each folder group-i is named
    // f<i> under group-(i-1). In root-first order the entry at position i is thus f(i+1), which
    // the loop at the end relies on.
    results.push_back(Obj("VirtualMachine", "vm-1") +
                      Text("name", "f" + std::to_string(kDepth + 1)) +
                      Ref("parent", "Folder", "group-" + std::to_string(kDepth)));
    for (int i = kDepth; i > 1; --i)
      results.push_back(Entity("Folder", "group-" + std::to_string(i), "f" + std::to_string(i),
                               "Folder", "group-" + std::to_string(i - 1)));
    results.push_back(Entity("Folder", "group-1", "f1", "", ""));
    if (root_first) std::reverse(results.begin(), results.end());
    ServeRetrieval(*s_, Retrieval{.objects = results});
    auto got = Ancestors(Bg(), *c_, pc, vm);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), std::size_t{kDepth + 1});
    for (int i = 0; i <= kDepth; ++i) ASSERT_EQ((*got)[i].Name, "f" + std::to_string(i + 1));
  }
  // The chain of the machine in the virtual application: the application is its parent.
  ServeRetrieval(*s_, Retrieval{.objects = cases[1].results});
  auto chain = Ancestors(Bg(), *c_, pc, vm);
  ASSERT_TRUE(chain);
  // Seven entities, so position 6 is the machine. The reply gave it only parentPelbo, yet its
  // Parent is filled afterwards: callers can follow Parent without treating a virtual application
  // as a special case.
  ASSERT_TRUE((*chain)[6].Parent);
  EXPECT_EQ((*chain)[6].Parent->Value, "resgroup-v9");

  // The latest request, that is the one for the virtual application's chain. The parts show that
  // the object itself is included (skip is false), that the walk follows parent for any entity,
  // and that it also follows parentPelbo for machines.
  const std::string sent = s_->Requests().back().body;
  for (const char* part :
       {"<_this type=\"PropertyCollector\">propertyCollector</_this>",
        "<propSet><type>ManagedEntity</type><pathSet>name</pathSet><pathSet>parent</pathSet></"
        "propSet>",
        "<propSet><type>VirtualMachine</type><pathSet>parentPelbo</pathSet></propSet>",
        "<objectSet><obj type=\"VirtualMachine\">vm-1</obj><skip>false</skip>",
        "<name>traverseParent</name><type>ManagedEntity</type><path>parent</path><skip>false</"
        "skip><selectSet",
        "<type>VirtualMachine</type><path>parentPelbo</path><skip>false</skip>",
        "<options></options>"})
    EXPECT_NE(sent.find(part), std::string::npos) << part << "\n" << sent;
}

TEST_F(Loader, AncestorsThatCannotBeOrdered) {
  const types::ManagedObjectReference pc{.Type = "PropertyCollector", .Value = "propertyCollector"};
  const types::ManagedObjectReference folder{.Type = "Folder", .Value = "group-v3"};
  struct Case {
    std::string name;
    std::vector<std::string> results;
    std::string error;
  };
  // Being nameless is an error even off the chain, while a named result off the chain is just left
  // out. A folder that is its own parent gives the same error as a circle, although a parentless
  // folder is among the results: that one isn't on the chain. For a gap the message names the
  // reference that was looked for and not found.
  const std::vector<Case> cases = {
      {"an entity without a name",
       {Entity("Folder", "group-v3", "", "Folder", "group-d1"),
        Entity("Folder", "group-d1", "Datacenters", "", "")},
       "types.ManagedObjectReference{Type:\"Folder\", Value:\"group-v3\", ServerGUID:\"\"} Name is "
       "empty"},
      {"a nameless entity anywhere",
       {Entity("Folder", "group-v3", "apps", "Folder", "group-d1"),
        Entity("Folder", "group-d1", "Datacenters", "", ""),
        Entity("Datacenter", "datacenter-2", "", "Folder", "group-d1")},
       "types.ManagedObjectReference{Type:\"Datacenter\", Value:\"datacenter-2\", ServerGUID:\"\"} "
       "Name is "
       "empty"},
      {"parents in a circle",
       {Entity("Folder", "group-v3", "apps", "Folder", "group-d1"),
        Entity("Folder", "group-d1", "Datacenters", "Folder", "group-v3")},
       "ancestors: no entity without a parent among the results"},
      {"its own parent",
       {Entity("Folder", "group-v3", "apps", "Folder", "group-v3"),
        Entity("Folder", "group-d1", "Datacenters", "", "")},
       "ancestors: no entity without a parent among the results"},
      {"a parent missing",
       {Entity("Folder", "group-v3", "apps", "Folder", "group-v2"),
        Entity("Folder", "group-d1", "Datacenters", "", "")},
       "ancestors: types.ManagedObjectReference{Type:\"Folder\", Value:\"group-v2\", "
       "ServerGUID:\"\"} is not among "
       "the results"},
      {"the object missing",
       {Entity("Folder", "group-d1", "Datacenters", "", "")},
       "ancestors: types.ManagedObjectReference{Type:\"Folder\", Value:\"group-v3\", "
       "ServerGUID:\"\"} is not among "
       "the results"},
      {"no results",
       {},
       "ancestors: types.ManagedObjectReference{Type:\"Folder\", Value:\"group-v3\", "
       "ServerGUID:\"\"} is not among the results"},
      {"a result that is no managed entity",
       {Obj("Task", "task-1")},
       "mo.Task is not a managed entity"},

  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRetrieval(*s_, Retrieval{.objects = c.results});
    auto got = Ancestors(Bg(), *c_, pc, folder);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// Change sets of thousands of names, related and not: the check and what they come to take each
// name with the few it lies under, so that none of these takes long. Each runs as one update of
// the object and as one update of it per change.
TEST(ChangeSets, LargeOnesAreReadInOrder) {
  constexpr int kMany = 20000;
  types::ManagedObjectReference vm;
  vm.Type = "VirtualMachine";
  vm.Value = "vm-1";
  using Changes = std::vector<std::pair<std::string, std::string>>;  // name, operation
  // n(.n)^k: each below the one before.
  const auto deep = [](int k) {
    // deep(0) is "n" and deep(2) is "n.n.n". Each name lies under all the shorter ones, so the
    // k-th has k names above it.
    std::string name = "n";
    for (int i = 0; i < k; ++i) name += ".n";
    return name;
  };
  Changes distinct, under_removed, under_then_above, down_chain, up_chain, up_chain_given;
  for (int i = 0; i < kMany; ++i) distinct.emplace_back("p" + std::to_string(i), "assign");
  // Gives 10,000 pairs of a value and a removal of the path above it. Each removal ends the value
  // before it, so config never has two values when it is assigned at the end, and only that last
  // change is left standing.
  for (int i = 0; i < kMany / 2; ++i) {
    under_removed.emplace_back("config.p" + std::to_string(i), "assign");
    under_removed.emplace_back("config", "remove");
  }
  under_removed.emplace_back("config", "assign");
  for (int i = 0; i < kMany; ++i)
    under_then_above.emplace_back("config.p" + std::to_string(i), "assign");
  // The path above comes after 20,000 values under it and is a second value for each. The error
  // names config.p0, the first of them.
  under_then_above.emplace_back("config", "assign");
  // Going up the chain, each removal names something deeper than the removals before it and undoes
  // none of them, so 1000 stand. Going down, each is above the earlier ones, and the final removal
  // of "n" undoes them all, so 1 stands. Without removals the second change, n.n, is already
  // ambiguous.
  for (int k = 0; k < 1000; ++k) {
    up_chain.emplace_back(deep(k), "assign");
    up_chain.emplace_back(deep(k), "remove");
    down_chain.emplace_back(deep(999 - k), "assign");
    down_chain.emplace_back(deep(999 - k), "remove");
    up_chain_given.emplace_back(deep(k), "assign");
  }
  const struct {
    const char* name;
    const Changes& changes;
    std::string error;    // empty: none
    // Only read for rows without an error; the others put 0 here.
    std::size_t settled;  // how many changes stand, when there is no error
  } rows[] = {
      {"distinct names, a value each", distinct, "", kMany},
      {"names under one path, each removed with it, then the path", under_removed, "", 1},
      {"names under one path, then the path", under_then_above,
       "VirtualMachine:vm-1: the update gives config.p0 2 values", 0},
      {"a deep chain, each given and removed, the deepest last", up_chain, "", 1000},
      {"a deep chain, each given and removed, the deepest first", down_chain, "", 1},
      {"a deep chain, each given", up_chain_given,
       "VirtualMachine:vm-1: the update gives n.n 2 values", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    types::ObjectUpdate one{.Obj = vm};
    rt::List<types::ObjectUpdate> each;
    for (const auto& [name, op] : row.changes) {
      types::PropertyChange c{.Name = name, .Op = {op}};
      // A removal carries no value.
      if (op != "remove") c.Val = rt::Any::Of(std::string("v"));
      // Has to come before the next statement, which moves from the change.
      one.ChangeSet.push_back(c);
      each.push_back(types::ObjectUpdate{.Obj = vm, .ChangeSet = {std::move(c)}});
    }
    // The two forms have to agree: one update with all the changes, and one update per change. The
    // second works only if the changes of one object are gathered across updates before they are
    // judged.
    for (const errors::Status& st : {CheckChanges(one), CheckUpdates(each)}) {
      if (row.error.empty())
        EXPECT_TRUE(st) << st.error().Message();
      else
        EXPECT_EQ(st ? "" : st.error().Message(), row.error);
    }
    // What the changes come to is asked only for sets that passed the check, since an ambiguous
    // set has no single outcome.
    if (!row.error.empty()) continue;
    // The result points into the updates in each, so that list must stay alive and unchanged while
    // it is used.
    const auto by_object = ChangesByObject(each);
    ASSERT_EQ(by_object.size(), 1u);
    EXPECT_EQ(Settled(by_object[0]).size(), row.settled);
  }
}

// Thousands of keyed changes under one list given before them: each goes into the list once, by
// its key, so that what they come to is one list, found without walking the list per change.
TEST(ChangeSets, ManyKeyedChangesGoIntoTheListBeforeThem) {
  constexpr int kMany = 20000;
  const types::ManagedObjectReference vm{.Type = "VirtualMachine", .Value = "vm-1"};
  const std::string device = "config.hardware.device";
  // The key and unit number sit two embedded records down in the network card. Using a derived
  // kind shows that elements are found by the key field of their base.
  const auto card = [](int key, int unit) {
    types::VirtualE1000 c;
    c.VirtualEthernetCard.VirtualDevice.Key = key;
    c.VirtualEthernetCard.VirtualDevice.UnitNumber = unit;
    return c;
  };
  types::ArrayOfVirtualDevice list;
  // Keys 0 to 19,999, each with unit 1. The rows recognise changed or added elements by a
  // different unit number.
  for (int k = 0; k < kMany; ++k) list.VirtualDevice.push_back(card(k, 1));
  using Changes = std::vector<types::PropertyChange>;
  const auto at = [&](int k) { return device + "[" + std::to_string(k) + "]"; };
  Changes every_other_removed, items_given, added;
  // Removes the even keys. 10,000 odd ones are left, from 1 to 19,999, and their unit is still 1.
  for (int k = 0; k < kMany; k += 2)
    every_other_removed.push_back({.Name = at(k), .Op = {"remove"}});
  // The list already gives each element's unit number, so a plain assign would be a second value
  // and fail the check. The removal in front ends the first value. Each element's unit becomes its
  // key, so key 0 has unit 0 and key 19,999 has unit 19,999.
  for (int k = 0; k < kMany; ++k) {
    items_given.push_back({.Name = at(k) + ".unitNumber", .Op = {"remove"}});
    items_given.push_back(
        {.Name = at(k) + ".unitNumber", .Op = {"assign"}, .Val = rt::Any::Of(std::int32_t{k})});
  }
  // Keys 20,000 to 39,999 aren't in the list, so these removals have nothing to take out. They are
  // there for the check, which would otherwise count the list and the added element as two values
  // of one name.
  for (int k = kMany; k < 2 * kMany; ++k) {
    added.push_back({.Name = at(k), .Op = {"remove"}});
    added.push_back({.Name = at(k), .Op = {"add"}, .Val = rt::Any::Of(card(k, 2))});
  }
  const struct {
    const char* name;
    const Changes& changes;
    std::size_t devices;
    // The key and unit of the first and the last device.
    std::pair<int, int> first, last;
  } rows[] = {
      {"every other element removed", every_other_removed, kMany / 2, {1, 1}, {kMany - 1, 1}},
      {"an item of each element given", items_given, kMany, {0, 0}, {kMany - 1, kMany - 1}},
      {"as many elements added", added, 2 * kMany, {0, 1}, {2 * kMany - 1, 2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    types::ObjectUpdate u{.Obj = vm};
    // The list has to be the first change: only changes that come after a value go into it.
    u.ChangeSet.push_back({.Name = device, .Op = {"assign"}, .Val = rt::Any::Of(list)});
    for (const auto& c : row.changes) u.ChangeSet.push_back(c);
    ASSERT_TRUE(CheckChanges(u));
    // Holds pointers into u, so they are taken after the last push_back, which could have moved
    // the changes.
    ObjectChanges o{&u.Obj, {}};
    for (const auto& c : u.ChangeSet) o.changes.push_back(&c);
    const auto settled = Settled(o);
    // A single change is left because each keyed one went into the list. Any that found no place
    // would stand beside it and raise the count.
    ASSERT_EQ(settled.size(), 1u);
    const auto* got = settled[0].Val.As<types::ArrayOfVirtualDevice>();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->VirtualDevice.size(), row.devices);
    const auto shown = [](const rt::Iface<types::VirtualDevice>& d) {
      // -1 stands for no unit number, so that a missing one can't be mistaken for the 0 that the
      // second row expects.
      return std::pair<int, int>(d.Get()->Key, d.Get()->UnitNumber ? *d.Get()->UnitNumber : -1);
    };
    EXPECT_EQ(shown(got->VirtualDevice[0]), row.first);
    EXPECT_EQ(shown(got->VirtualDevice[row.devices - 1]), row.last);
    // The elements keep their order.
    for (std::size_t i = 1; i < row.devices; ++i)
      ASSERT_LT(got->VirtualDevice[i - 1].Get()->Key, got->VirtualDevice[i].Get()->Key) << i;
  }
}

// What cannot go into the value it lies under changes nothing of it: a removal under a record that
// is not there makes none, and a value that does not fit leaves the record as it was.
TEST(ChangeSets, AChangeThatCannotGoIntoAValueLeavesItAsItWas) {
  const types::ManagedObjectReference task{.Type = "Task", .Value = "task-1"};
  // The starting value: a running task without a fault. It has one field to keep and one optional
  // record that isn't there.
  types::TaskInfo info;
  info.State.value = "running";
  const struct {
    const char* name;
    std::vector<types::PropertyChange> under;
    // How many changes are left. 1 means everything went into the info or had nothing to do there;
    // 2 means a value found no place and stands beside it. The removal in front of such a value
    // doesn't count, as the later change of the same name undoes it.
    std::size_t settled;
    bool error;  // whether the info comes out holding a fault
  } rows[] = {
      {"a removal under a fault that is not there", {{.Name = "info.error.fault", .Op = {"remove"}}}, 1,
       false},
      {"a text where a fault goes",
       {{.Name = "info.error", .Op = {"remove"}},
        {.Name = "info.error", .Op = {"assign"}, .Val = rt::Any::Of(std::string("broken"))}},
       2,
       false},
      {"a text under a fault that is not there",
       {{.Name = "info.error.localizedMessage", .Op = {"remove"}},
        {.Name = "info.error.localizedMessage",
         .Op = {"assign"},
         .Val = rt::Any::Of(std::int32_t{7})}},
       2,
       false},
      {"a value of a type this side does not know",
       {{.Name = "info.state", .Op = {"remove"}},
        {.Name = "info.state",
         .Op = {"assign"},
         .Val = rt::Any::Of(rt::UnknownValue{.TypeName = "TaskInfoStateV9"})}},
       2,
       false},
      {"a message under a fault that is not there makes the fault",
       {{.Name = "info.error.localizedMessage", .Op = {"remove"}},
        {.Name = "info.error.localizedMessage",
         .Op = {"assign"},
         .Val = rt::Any::Of(std::string("it broke"))}},
       1,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    types::ObjectUpdate u{.Obj = task};
    u.ChangeSet.push_back({.Name = "info", .Op = {"assign"}, .Val = rt::Any::Of(info)});
    for (const auto& c : row.under) u.ChangeSet.push_back(c);
    ASSERT_TRUE(CheckChanges(u));
    ObjectChanges o{&u.Obj, {}};
    for (const auto& c : u.ChangeSet) o.changes.push_back(&c);
    const auto settled = Settled(o);
    ASSERT_EQ(settled.size(), row.settled);
    // The info comes first as the changes keep their order, and a value that didn't fit follows
    // it.
    const auto* got = settled[0].Val.As<types::TaskInfo>();
    ASSERT_TRUE(got);
    // Holds for the unknown state value too: the removal of info.state is undone by the assign
    // after it, and that assign can't be stored, so the old state stays.
    EXPECT_EQ(got->State.value, "running");
    EXPECT_EQ(got->Error.has_value(), row.error);
    // Only the last row gives a text for the message, which fits the field. Storing it has to
    // create the fault record, whereas the removal alone and the number 7 must leave none behind.
    if (row.error) {
      EXPECT_EQ(got->Error->LocalizedMessage, "it broke");
    }
  }
}

}  // namespace
}  // namespace stratolink::oxla25::mo
