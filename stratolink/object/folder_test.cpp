// Folders, datacenters and the names of objects, from typed property replies on the bench.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "stratolink/fault/fault.h"
#include "stratolink/object/object.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/oxla25/types/records/ManagedObjectNotFound.gen.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/PowerOnMultiVM_TaskBody.gen.h"
#include "stratolink/oxla25/types/records/PowerOnMultiVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;
using testing::Answer;
using testing::Bench;
using testing::Bg;
using testing::Object;
using testing::Ref;
using testing::References;
using testing::Value;

// Asks one Folder for its children under a series of scripted replies. The answers follow
// whichever reply is in force, so Children must retrieve afresh on each call and keep no list in
// the wrapper.
TEST(Children, OneWrapperPerKnownChildInOrder) {
  auto bench = Bench::New();
  const auto folder_ref = Ref("Folder", "group-d1");
  auto folder = NewFolder(bench->Client(), folder_ref);

  // No children, whether the server sends an empty list or no property at all.
  for (auto reply :
       {Object(folder_ref, {{"childEntity", Value(References({}))}}), Object(folder_ref)}) {
    // Both replies name the folder, so both count as an answer: an absent childEntity is read as
    // an empty list, and the result is present but holds nothing.
    bench->OnProperties({reply});
    auto none = folder->Children(Bg());
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_TRUE(none->empty());
  }
  // A reply without the folder is no empty folder.
  bench->OnProperties({});
  // The list of objects itself is empty here, which says nothing about the folder. Children turns
  // that into an error under the folder's "type:value" reference, so a caller can tell it from a
  // folder without children.
  auto nothing = folder->Children(Bg());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(), "Folder:group-d1: the reply holds nothing of the object");

  // The one retrieval: the folder's childEntity.
  EXPECT_EQ(
      bench->Calls().back().element,
      "<RetrievePropertiesEx xmlns=\"urn:oxla25\"><_this "
      "type=\"PropertyCollector\">propertyCollector</_this>"
      "<specSet><propSet><type>Folder</type><pathSet>childEntity</pathSet></"
      "propSet><objectSet><obj "
      "type=\"Folder\">group-d1</obj><skip>false</skip></objectSet></specSet><options></options>"
      "</RetrievePropertiesEx>");

  // Five references go in and three wrappers come out. Alarm is dropped, and so is "folder",
  // because type names are matched with their case; neither causes an error. The rest keep the
  // reply's order: group-p1, resgroup-v2, vm-3.
  bench->OnProperties({Object(folder_ref, {{"childEntity", Value(References({
                                                               Ref("StoragePod", "group-p1"),
                                                               Ref("Alarm", "alarm-1"),
                                                               Ref("VirtualApp", "resgroup-v2"),
                                                               Ref("VirtualMachine", "vm-3"),
                                                               Ref("folder", "group-x"),
                                                           }))}})});
  auto children = folder->Children(Bg());
  ASSERT_TRUE(children) << children.error().Message();
  ASSERT_EQ(children->size(), 3u);
  // typeid on the dereferenced pointer yields the exact dynamic type, so a wrapper of a base or
  // derived type fails here where a cast could let it through.
  EXPECT_EQ(typeid(*(*children)[0]), typeid(StoragePod));
  EXPECT_EQ(typeid(*(*children)[1]), typeid(VirtualApp));
  EXPECT_EQ(typeid(*(*children)[2]), typeid(VirtualMachine));
  EXPECT_EQ(oxtypes::String((*children)[0]->GetReference()), "StoragePod:group-p1");
  EXPECT_EQ(oxtypes::String((*children)[1]->GetReference()), "VirtualApp:resgroup-v2");
  auto vm = std::dynamic_pointer_cast<VirtualMachine>((*children)[2]);
  EXPECT_EQ(vm->Client(), bench->Client());
  // Only childEntity was retrieved, and references carry no names, so no path can be built for the
  // child.
  EXPECT_EQ(vm->InventoryPath, "");

  // What a server sends in the wrong shape fails the call; it never ends the process.
  bench->OnProperties({Object(folder_ref, {{"childEntity", Value(std::string("group-v3"))}})});
  auto wrong = folder->Children(Bg());
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("string"), std::string::npos) << wrong.error().Message();
  bench->OnProperties({Object(folder_ref), Object(folder_ref)});
  // One object was asked for, so two entries for the same reference are refused even though they
  // are identical, and the error tells the count.
  auto two = folder->Children(Bg());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "Folder:group-d1: the reply holds the object 2 times");

  // A retrieval that fails gives its error and no list.
  bench->On("RetrievePropertiesEx", Answer::Fault(oxtypes::NoPermission{}));
  auto denied = folder->Children(Bg());
  ASSERT_FALSE(denied);
  EXPECT_TRUE(fault::Is(denied.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
}

// The reply set up here serves the five rows below, so only the datacenter's own InventoryPath
// changes what comes out. Folder paths are made from that path and the fixed words vm, host,
// datastore and network; the references come from the reply.
TEST(Folders, PathsUnderTheDatacenter) {
  auto bench = Bench::New();
  const auto dc_ref = Ref("Datacenter", "datacenter-2");
  bench->OnProperties({Object(dc_ref, {{"name", Value(std::string("DC"))},
                                       {"vmFolder", Value(Ref("Folder", "group-v3"))},
                                       {"hostFolder", Value(Ref("Folder", "group-h4"))},
                                       {"datastoreFolder", Value(Ref("Folder", "group-s5"))},
                                       {"networkFolder", Value(Ref("Folder", "group-n6"))}})});
  const struct {
    const char* path;
    // The cleaned path the four folders must lie under. Doubled and trailing slashes go, so
    // "//dc1//" gives "/dc1" and the VM folder "/dc1/vm"; an empty path falls back on the
    // retrieved name, giving "/DC/vm".
    const char* under;
  } rows[] = {
      {"/dc1", "/dc1"}, {"/dc1/", "/dc1"}, {"", "/DC"}, {"//dc1//", "/dc1"}, {"/a/b", "/a/b"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto dc = NewDatacenter(bench->Client(), dc_ref);
    dc->SetInventoryPath(row.path);
    auto folders = dc->Folders(Bg());
    ASSERT_TRUE(folders) << folders.error().Message();
    const std::string under = row.under;
    EXPECT_EQ(folders->VmFolder->InventoryPath, under + "/vm");
    EXPECT_EQ(folders->HostFolder->InventoryPath, under + "/host");
    EXPECT_EQ(folders->DatastoreFolder->InventoryPath, under + "/datastore");
    EXPECT_EQ(folders->NetworkFolder->InventoryPath, under + "/network");
    // Four distinct references show that each property ends up in the field of its own kind; the
    // paths alone would not reveal a swapped pair.
    EXPECT_EQ(oxtypes::String(folders->VmFolder->Reference()), "Folder:group-v3");
    EXPECT_EQ(oxtypes::String(folders->HostFolder->Reference()), "Folder:group-h4");
    EXPECT_EQ(oxtypes::String(folders->DatastoreFolder->Reference()), "Folder:group-s5");
    EXPECT_EQ(oxtypes::String(folders->NetworkFolder->Reference()), "Folder:group-n6");
    EXPECT_EQ(folders->VmFolder->Client(), bench->Client());
    // Cleaning works on a copy: the datacenter keeps its path exactly as set, slashes and
    // emptiness included.
    EXPECT_EQ(dc->InventoryPath, row.path);
  }
  // The last recorded call belongs to the row "/a/b". Its request still asks for name, although
  // the path was set, so the fallback for an empty path needs no second retrieval.
  EXPECT_EQ(
      bench->Calls().back().element,
      "<RetrievePropertiesEx xmlns=\"urn:oxla25\"><_this "
      "type=\"PropertyCollector\">propertyCollector</_this>"
      "<specSet><propSet><type>Datacenter</type><pathSet>name</pathSet><pathSet>vmFolder</pathSet>"
      "<pathSet>hostFolder</pathSet><pathSet>datastoreFolder</pathSet><pathSet>networkFolder</"
      "pathSet>"
      "</propSet><objectSet><obj "
      "type=\"Datacenter\">datacenter-2</obj><skip>false</skip></objectSet>"
      "</specSet><options></options></RetrievePropertiesEx>");

  // A reply without the datacenter gives no folders on nothing.
  bench->OnProperties({});
  auto nothing = NewDatacenter(bench->Client(), dc_ref)->Folders(Bg());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(),
            "Datacenter:datacenter-2: the reply holds nothing of the object");

  bench->On("RetrievePropertiesEx", Answer::Fault(oxtypes::NoPermission{}));
  auto denied = NewDatacenter(bench->Client(), dc_ref)->Folders(Bg());
  ASSERT_FALSE(denied);
  EXPECT_TRUE(fault::Is(denied.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
}

// ObjectName asks the server for the single property name. The wrapper's path ends in "other"
// while the server says "web", so a name taken from the path would show up at once.
TEST(ObjectName, TheServersNameProperty) {
  auto bench = Bench::New();
  const auto ref = Ref("VirtualMachine", "vm-7");
  auto vm = NewVirtualMachine(bench->Client(), ref);
  vm->SetInventoryPath("/dc1/vm/other");

  bench->OnProperties({Object(ref, {{"name", Value(std::string("web"))}})});
  auto name = vm->ObjectName(Bg());
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "web");
  EXPECT_EQ(bench->Calls().back().element,
            "<RetrievePropertiesEx xmlns=\"urn:oxla25\"><_this "
            "type=\"PropertyCollector\">propertyCollector</_this>"
            "<specSet><propSet><type>VirtualMachine</type><pathSet>name</pathSet></"
            "propSet><objectSet><obj "
            "type=\"VirtualMachine\">vm-7</obj><skip>false</skip></objectSet></specSet><options></"
            "options>"
            "</RetrievePropertiesEx>");

  // No property, or no object: no name, and an error that says so.
  for (const auto& [objects, want] :
       std::vector<std::pair<std::vector<oxtypes::ObjectContent>, std::string>>{
           {{Object(ref)}, "VirtualMachine:vm-7: the reply holds no name"},
           {{}, "VirtualMachine:vm-7: the reply holds nothing of the object"}}) {
    bench->OnProperties(objects);
    // Assigning over name drops the earlier success, so the check looks at this call's result.
    // Both errors give the reference alone, even though the wrapper has a path.
    name = vm->ObjectName(Bg());
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().Message(), want);
  }

  // A name that is not text is the server's fault, not the program's.
  bench->OnProperties({Object(ref, {{"name", Value(std::int32_t{7})}})});
  // A value of the wrong type gets a longer message than a missing one: the reference, then "@"
  // and the InventoryPath, then the type that came.
  name = vm->ObjectName(Bg());
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Message(),
            "VirtualMachine:vm-7 @ /dc1/vm/other: the name is of type int32, not text");
  // Of a type only a newer server knows: named as the server named it.
  bench->On(
      "RetrievePropertiesEx",
      Answer::Body(
          "<RetrievePropertiesExResponse><returnval><objects><obj "
          "type=\"VirtualMachine\">vm-7</obj>"
          "<propSet><name>name</name><val xsi:type=\"NewerNameType\"><a>web</a></val></propSet>"
          "</objects></returnval></RetrievePropertiesExResponse>"));
  // The unknown type does not make the whole reply unreadable: the value keeps the server's type
  // name, which ObjectName quotes and marks "(unknown)".
  name = vm->ObjectName(Bg());
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Message(),
            "VirtualMachine:vm-7 @ /dc1/vm/other: the name is of type \"NewerNameType\" (unknown), "
            "not text");
  // A text without a type name is a text, as it is in JSON.
  bench->On("RetrievePropertiesEx",
            Answer::Body("<RetrievePropertiesExResponse><returnval><objects><obj "
                         "type=\"VirtualMachine\">vm-7</obj>"
                         "<propSet><name>name</name><val>OK web</val></propSet>"
                         "</objects></returnval></RetrievePropertiesExResponse>"));
  name = vm->ObjectName(Bg());
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "OK web");

  bench->On("RetrievePropertiesEx", Answer::Fault(oxtypes::ManagedObjectNotFound{}));
  name = vm->ObjectName(Bg());
  ASSERT_FALSE(name);
  EXPECT_TRUE(fault::Is(name.error(), fault::BaseMethodFault(oxtypes::ManagedObjectNotFound{})));
}

// PowerOnVM depends on the client: against the management server it sends PowerOnMultiVM_Task even
// for an empty list of machines, while on a host an empty list succeeds with a null task. A caller
// must therefore check the result and then the pointer inside it.
TEST(PowerOnVM, OnTheManagementServerOneCall) {
  auto bench = Bench::New();
  auto dc = NewDatacenter(bench->Client(), Ref("Datacenter", "datacenter-2"));
  bench->Returns<oxtypes::PowerOnMultiVM_TaskBody>(
      oxtypes::PowerOnMultiVM_TaskResponse{Ref("Task", "task-9")});
  auto task = dc->PowerOnVM(Bg(), {});
  ASSERT_TRUE(task) << task.error().Message();
  ASSERT_TRUE(*task);
  EXPECT_EQ(oxtypes::String((*task)->Reference()), "Task:task-9");
  ASSERT_EQ(bench->Calls().size(), 1u);
  EXPECT_EQ(
      bench->Calls()[0].element,
      "<PowerOnMultiVM_Task xmlns=\"urn:oxla25\"><_this type=\"Datacenter\">datacenter-2</_this>"
      "</PowerOnMultiVM_Task>");

  oxtypes::OptionValue option;
  option.Key = "OverrideAutomationLevel";
  // The value is wrapped together with its runtime type, which is where the xsd:string attribute
  // in the expected request comes from.
  option.Value = rt::Any::Of(std::string("fullyAutomated"));
  // Without this, Calls()[0] below would still be the first power-on.
  bench->ClearCalls();
  task = dc->PowerOnVM(Bg(), {Ref("VirtualMachine", "vm-1"), Ref("VirtualMachine", "vm-2")},
                       {rt::Iface<oxtypes::OptionValue>(option)});
  ASSERT_TRUE(task) << task.error().Message();
  // Machines come in the order given and ahead of the options. The option is passed through an
  // interface, so its element names its concrete type, OptionValue.
  EXPECT_EQ(
      bench->Calls()[0].element,
      "<PowerOnMultiVM_Task xmlns=\"urn:oxla25\"><_this type=\"Datacenter\">datacenter-2</_this>"
      "<vm type=\"VirtualMachine\">vm-1</vm><vm type=\"VirtualMachine\">vm-2</vm><option "
      "xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "_XMLSchema-instance:type=\"OptionValue\"><key>OverrideAutomationLevel</key><value "
      "_XMLSchema-instance:type=\"xsd:string\">fullyAutomated</value></option></"
      "PowerOnMultiVM_Task>");

  bench->On("PowerOnMultiVM_Task", Answer::Body(""));
  // An empty body is a reply without a result, and that is an error: a null task is kept for the
  // host case below.
  auto none = dc->PowerOnVM(Bg(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "PowerOnMultiVM_Task: the reply holds no result");

  // A host with nothing to power on asks nothing.
  bench->ClearCalls();
  // With no machines there is nothing to start, so the pointer is empty though the result is a
  // success.
  auto on_host =
      NewDatacenter(bench->HostClient(), Ref("Datacenter", "ha-datacenter"))->PowerOnVM(Bg(), {});
  ASSERT_TRUE(on_host);
  EXPECT_FALSE(*on_host);
  EXPECT_TRUE(bench->Calls().empty());
}

}  // namespace
}  // namespace stratolink::object
