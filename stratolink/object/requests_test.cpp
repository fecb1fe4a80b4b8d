// The request of every operation, as the encoder writes it: method element, _this, and each
// element present or absent. The texts were reviewed once against the methods' parameters and
// pinned.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stratolink/object/object.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/oxla25/types/records/CorvanDVSConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/InvalidState.gen.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;
using testing::Answer;
using testing::Bench;
using testing::Bg;
using testing::Ref;

using testing::kTaskReturned;
using testing::Response;
using testing::Text;
using Row = testing::RequestRow;
// A pointer to the function, so rows reach CheckRequests through a short name. A call through a
// pointer cannot use default arguments, so every call here has to pass the full argument list.
const auto Check = &testing::CheckRequests;
// Supplies the start of each expected request text. The rows append the _this element, the
// parameters and a hand-written closing tag, which must name the same method as the argument. It
// has to stay leftmost in the sum, because its result is what makes + join strings: two bare char
// pointers cannot be added.
const auto NS = &testing::Open;

// Covers calls that return a task, calls that return nothing, and the optional and integer
// parameters of Task. SetState shows that an empty result or an empty fault leaves its element
// out, while UpdateProgress shows that a zero is still written.
TEST(Requests, CommonAndTask) {
  auto bench = Bench::New();
  // The reference given here is what comes back in _this: the type goes to the attribute and the
  // value to the element text, as in this_vm below.
  auto vm = NewVirtualMachine(bench->Client(), Ref("VirtualMachine", "vm-7"));
  auto task = NewTask(bench->Client(), Ref("Task", "task-3"));
  // The text has two nested fault elements. The outer one is the parameter of SetTaskState, and
  // the inner one is the Fault member, which carries a type attribute naming the concrete fault,
  // InvalidState. LocalizedMessage follows as a sibling of the inner element.
  oxtypes::LocalizedMethodFault fault;
  fault.Fault = oxtypes::InvalidState{};
  fault.LocalizedMessage = "not now";
  oxtypes::LocalizableMessage description;
  description.Key = "com.example.step";
  description.Message = "Step 1";
  const char* this_vm = "<_this type=\"VirtualMachine\">vm-7</_this>";
  const char* this_task = "<_this type=\"Task\">task-3</_this>";
  // A row holds, in order, a label, the wire method name, the reply content, the call, the
  // expected request and the expected outcome as text. Outcomes read Type:value for a returned
  // reference, "ok" for success without a value, "none" for an absent object, and "error: ..." for
  // a failure. The wire name can differ from the C++ one: Cancel sends CancelTask. Progress is cut
  // to a signed 32-bit number, so 2^32 + 42 is sent as 42 and 2^32 - 1 as -1.
  Check(*bench, {
    {"Destroy", "Destroy_Task", kTaskReturned, [&] { return Text(vm->Destroy(Bg())); },
     NS("Destroy_Task") + this_vm + "</Destroy_Task>", "Task:task-1"},
    {"Rename", "Rename_Task", kTaskReturned, [&] { return Text(vm->Rename(Bg(), "web-2")); },
     NS("Rename_Task") + this_vm + "<newName>web-2</newName></Rename_Task>", "Task:task-1"},
    {"SetCustomValue", "setCustomValue", "", [&] { return Text(vm->SetCustomValue(Bg(), "owner", "ops & dev")); },
     NS("setCustomValue") + this_vm + "<key>owner</key><value>ops &amp; dev</value></setCustomValue>", "ok"},
    {"PowerOn sends no host", "PowerOnVM_Task", kTaskReturned, [&] { return Text(vm->PowerOn(Bg())); },
     NS("PowerOnVM_Task") + this_vm + "</PowerOnVM_Task>", "Task:task-1"},
    {"Cancel", "CancelTask", "", [&] { return Text(task->Cancel(Bg())); }, NS("CancelTask") + this_task + "</CancelTask>",
     "ok"},
    {"SetState with a result", "SetTaskState", "",
     [&] { return Text(task->SetState(Bg(), {"success"}, rt::Any::Of(std::string("done")), {})); },
     NS("SetTaskState") + this_task +
         "<state>success</state><result xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "_XMLSchema-instance:type=\"xsd:string\">done</result></SetTaskState>",
     "ok"},
    {"SetState with a fault", "SetTaskState", "",
     [&] { return Text(task->SetState(Bg(), {"error"}, {}, fault)); },
     NS("SetTaskState") + this_task +
         "<state>error</state><fault><fault xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "_XMLSchema-instance:type=\"InvalidState\"></fault><localizedMessage>not now</localizedMessage></fault>"
         "</SetTaskState>",
     "ok"},
    {"SetDescription", "SetTaskDescription", "", [&] { return Text(task->SetDescription(Bg(), description)); },
     NS("SetTaskDescription") + this_task +
         "<description><key>com.example.step</key><message>Step 1</message></description></SetTaskDescription>",
     "ok"},
    {"UpdateProgress 100", "UpdateProgress", "", [&] { return Text(task->UpdateProgress(Bg(), 100)); },
     NS("UpdateProgress") + this_task + "<percentDone>100</percentDone></UpdateProgress>", "ok"},
    {"UpdateProgress 0", "UpdateProgress", "", [&] { return Text(task->UpdateProgress(Bg(), 0)); },
     NS("UpdateProgress") + this_task + "<percentDone>0</percentDone></UpdateProgress>", "ok"},
    {"UpdateProgress sends the low 32 bits", "UpdateProgress", "",
     [&] { return Text(task->UpdateProgress(Bg(), (std::int64_t{1} << 32) + 42)); },
     NS("UpdateProgress") + this_task + "<percentDone>42</percentDone></UpdateProgress>", "ok"},
    {"UpdateProgress of 2^32 - 1 is -1", "UpdateProgress", "",
     [&] { return Text(task->UpdateProgress(Bg(), 0xffffffffLL)); },
     NS("UpdateProgress") + this_task + "<percentDone>-1</percentDone></UpdateProgress>", "ok"},
  });
}

// Covers operations that create or place inventory objects, with each optional parameter both left
// out and given. An empty reply is not judged alike everywhere: CreateDatacenter and CreateCluster
// yield "none", while CreateFolder reports an error.
TEST(Requests, Folder) {
  auto bench = Bench::New();
  auto folder = NewFolder(bench->Client(), Ref("Folder", "group-d1"));
  // The pool and host serve only as arguments. In a request they shrink to a reference, such as a
  // pool element of type ResourcePool with the text resgroup-8.
  auto pool = NewResourcePool(bench->Client(), Ref("ResourcePool", "resgroup-8"));
  auto host = NewHostSystem(bench->Client(), Ref("HostSystem", "host-12"));
  // The swap setting sits in the embedded ComputeResourceConfigSpec, yet the request has no
  // element for that level: vmSwapPlacement appears directly under spec. An untouched spec, as in
  // the row without a result, is still sent as an empty spec element.
  oxtypes::ClusterConfigSpecEx cluster;
  cluster.ComputeResourceConfigSpec.VmSwapPlacement = "vmDirectory";
  oxtypes::HostConnectSpec connect;
  connect.HostName = "esx1.example";
  connect.Force = true;
  // The same record type that is embedded in the cluster spec, but passed here as an argument of
  // its own. In that position its element, compResSpec, carries a type attribute.
  oxtypes::ComputeResourceConfigSpec compres;
  compres.VmSwapPlacement = "hostLocal";
  // Only Name is set, and the expected config element holds nothing but name, so fields left unset
  // must not reach the wire.
  oxtypes::VirtualMachineConfigSpec config;
  config.Name = "web";
  // The nested configSpec element names its type, DVSConfigSpec, while the spec element around it
  // does not.
  oxtypes::DVSCreateSpec dvs;
  oxtypes::DVSConfigSpec dvs_config;
  dvs_config.Name = "dvs-a";
  dvs.ConfigSpec = dvs_config;
  oxtypes::PlaceVmsXClusterSpec placement;
  placement.PlacementType = "createAndPowerOn";
  const char* this_folder = "<_this type=\"Folder\">group-d1</_this>";
  // Shared by both AddStandaloneHost rows, where it comes right after _this. The elements that
  // follow do not keep the order of the C++ arguments: the call passes addConnected, licence and
  // compute spec, but the request holds compResSpec, addConnected and then license.
  const std::string connect_xml =
      "<spec><hostName>esx1.example</hostName><force>true</force></spec>";
  // Optional parts vanish when not given: a missing host or pool, and an empty name in RegisterVM,
  // leave no element. Plain booleans are written even when false, as asTemplate and addConnected
  // show. CreateVM takes the pool by reference and the host by pointer, so only the host can be
  // left out. MoveInto writes one list element per reference, in call order and each with its own
  // type.
  Check(*bench, {
    {"CreateDatacenter", "CreateDatacenter", "<returnval type=\"Datacenter\">datacenter-2</returnval>",
     [&] { return Text(folder->CreateDatacenter(Bg(), "dc1")); },
     NS("CreateDatacenter") + this_folder + "<name>dc1</name></CreateDatacenter>", "Datacenter:datacenter-2"},
    {"CreateDatacenter without a result", "CreateDatacenter", "",
     [&] { return Text(folder->CreateDatacenter(Bg(), "dc1")); },
     NS("CreateDatacenter") + this_folder + "<name>dc1</name></CreateDatacenter>", "none"},
    {"CreateCluster", "CreateClusterEx", "<returnval type=\"ClusterComputeResource\">domain-c7</returnval>",
     [&] { return Text(folder->CreateCluster(Bg(), "c1", cluster)); },
     NS("CreateClusterEx") + this_folder +
         "<name>c1</name><spec><vmSwapPlacement>vmDirectory</vmSwapPlacement></spec></CreateClusterEx>",
     "ClusterComputeResource:domain-c7"},
    {"CreateCluster without a result", "CreateClusterEx", "",
     [&] { return Text(folder->CreateCluster(Bg(), "c1", {})); },
     NS("CreateClusterEx") + this_folder + "<name>c1</name><spec></spec></CreateClusterEx>", "none"},
    {"CreateFolder", "CreateFolder", "<returnval type=\"Folder\">group-v9</returnval>",
     [&] { return Text(folder->CreateFolder(Bg(), "web")); },
     NS("CreateFolder") + this_folder + "<name>web</name></CreateFolder>", "Folder:group-v9"},
    {"CreateFolder without a result is an error", "CreateFolder", "",
     [&] { return Text(folder->CreateFolder(Bg(), "web")); },
     NS("CreateFolder") + this_folder + "<name>web</name></CreateFolder>",
     "error: CreateFolder: the reply holds no result"},
    {"CreateStoragePod", "CreateStoragePod", "<returnval type=\"StoragePod\">group-p1</returnval>",
     [&] { return Text(folder->CreateStoragePod(Bg(), "pod")); },
     NS("CreateStoragePod") + this_folder + "<name>pod</name></CreateStoragePod>", "StoragePod:group-p1"},
    {"AddStandaloneHost without licence and spec", "AddStandaloneHost_Task", kTaskReturned,
     [&] { return Text(folder->AddStandaloneHost(Bg(), connect, false)); },
     NS("AddStandaloneHost_Task") + this_folder + connect_xml + "<addConnected>false</addConnected>"
         "</AddStandaloneHost_Task>",
     "Task:task-1"},
    {"AddStandaloneHost with both", "AddStandaloneHost_Task", kTaskReturned,
     [&] { return Text(folder->AddStandaloneHost(Bg(), connect, true, "L-1", compres)); },
     NS("AddStandaloneHost_Task") + this_folder + connect_xml +
         "<compResSpec xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "_XMLSchema-instance:type=\"ComputeResourceConfigSpec\"><vmSwapPlacement>hostLocal</vmSwapPlacement>"
         "</compResSpec><addConnected>true</addConnected><license>L-1</license></AddStandaloneHost_Task>",
     "Task:task-1"},
    {"CreateVM without host", "CreateVM_Task", kTaskReturned,
     [&] { return Text(folder->CreateVM(Bg(), config, *pool)); },
     NS("CreateVM_Task") + this_folder +
         "<config><name>web</name></config><pool type=\"ResourcePool\">resgroup-8</pool></CreateVM_Task>",
     "Task:task-1"},
    {"CreateVM on a host", "CreateVM_Task", kTaskReturned,
     [&] { return Text(folder->CreateVM(Bg(), config, *pool, host.get())); },
     NS("CreateVM_Task") + this_folder +
         "<config><name>web</name></config><pool type=\"ResourcePool\">resgroup-8</pool>"
         "<host type=\"HostSystem\">host-12</host></CreateVM_Task>",
     "Task:task-1"},
    {"RegisterVM with an empty name", "RegisterVM_Task", kTaskReturned,
     [&] { return Text(folder->RegisterVM(Bg(), "[ds1] web/web.vmx", "", false)); },
     NS("RegisterVM_Task") + this_folder +
         "<path>[ds1] web/web.vmx</path><asTemplate>false</asTemplate></RegisterVM_Task>",
     "Task:task-1"},
    {"RegisterVM with everything", "RegisterVM_Task", kTaskReturned,
     [&] { return Text(folder->RegisterVM(Bg(), "[ds1] web/web.vmx", "web", true, pool.get(), host.get())); },
     NS("RegisterVM_Task") + this_folder +
         "<path>[ds1] web/web.vmx</path><name>web</name><asTemplate>true</asTemplate>"
         "<pool type=\"ResourcePool\">resgroup-8</pool><host type=\"HostSystem\">host-12</host></RegisterVM_Task>",
     "Task:task-1"},
    {"CreateDVS", "CreateDVS_Task", kTaskReturned, [&] { return Text(folder->CreateDVS(Bg(), dvs)); },
     NS("CreateDVS_Task") + this_folder +
         "<spec><configSpec xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "_XMLSchema-instance:type=\"DVSConfigSpec\"><name>dvs-a</name></configSpec></spec></CreateDVS_Task>",
     "Task:task-1"},
    {"MoveInto", "MoveIntoFolder_Task", kTaskReturned,
     [&] { return Text(folder->MoveInto(Bg(), {Ref("VirtualMachine", "vm-1"), Ref("HostSystem", "host-2")})); },
     NS("MoveIntoFolder_Task") + this_folder +
         "<list type=\"VirtualMachine\">vm-1</list><list type=\"HostSystem\">host-2</list></MoveIntoFolder_Task>",
     "Task:task-1"},
    {"PlaceVmsXCluster", "PlaceVmsXCluster",
     "<returnval><placementInfos><vm type=\"VirtualMachine\">vm-4</vm></placementInfos></returnval>",
     [&] {
       // The result is reduced by hand to the number of placements, so the single placementInfos
       // element in the reply gives "1". The vm reference inside it is not compared.
       auto r = folder->PlaceVmsXCluster(Bg(), placement);
       // Keeps the "error: " form used by the other rows, so a failed call shows its message in
       // the comparison instead of dereferencing a result that is not there.
       if (!r) return "error: " + r.error().Message();
       // The star unwraps the result and the arrow then goes through the value it holds to the
       // record.
       return std::to_string((*r)->PlacementInfos.size());
     },
     NS("PlaceVmsXCluster") + this_folder +
         "<placementSpec><placementType>createAndPowerOn</placementType></placementSpec></PlaceVmsXCluster>",
     "1"},
  });
}

// Covers an optional filter, a list of typed records in a reply, and a value whose type is known
// only at run time.
TEST(Requests, OptionManager) {
  auto bench = Bench::New();
  auto options = NewOptionManager(bench->Client(), Ref("OptionManager", "EsxHostAdvSettings-12"));
  oxtypes::OptionValue v;
  v.Key = "Config.HostAgent.log.level";
  // The Any holds a std::string, and that decides the xsd:string type written on the value
  // element. That element uses the namespace prefix already declared on the enclosing
  // changedValue, so the declaration appears once in the expected text.
  v.Value = rt::Any::Of(std::string("info"));
  const char* this_om = "<_this type=\"OptionManager\">EsxHostAdvSettings-12</_this>";
  // Two records whose values differ in type, int and string, to show that one list can mix them.
  // The reply binds the prefix xsi where requests use _XMLSchema-instance; both stand for the same
  // namespace, so the decoder has to go by the namespace and not by the prefix.
  const std::string returned =
      "<returnval xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"OptionValue\">"
      "<key>a</key><value xsi:type=\"xsd:int\">1</value></returnval>"
      "<returnval xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"OptionValue\">"
      "<key>b</key><value xsi:type=\"xsd:string\">x</value></returnval>";
  // Turns a query result into comparable text, with each key followed by a semicolon. Keys a and b
  // give "a;b;", an empty list gives "", and a failure gives the error text, so an empty list
  // cannot be mistaken for an error.
  auto keys = [](const errors::Result<rt::List<OptionValueSlot>>& r) {
    if (!r) return "error: " + r.error().Message();
    std::string out;
    // The list holds slots rather than records, so the option is reached through Get().
    for (const auto& o : *r) out += o.Get()->Key + ";";
    return out;
  };
  // The second row replies with no returnval and expects an empty list, not an error. The test
  // RepliesWithoutTheirResult answers the same method with an empty body and expects an error, so
  // the two kinds of empty reply must stay distinct.
  Check(*bench, {
    {"Query with an empty name sends none", "QueryOptions", returned, [&] { return keys(options->Query(Bg(), "")); },
     NS("QueryOptions") + this_om + "</QueryOptions>", "a;b;"},
    {"Query with a name", "QueryOptions", "", [&] { return keys(options->Query(Bg(), "Config.")); },
     NS("QueryOptions") + this_om + "<name>Config.</name></QueryOptions>", ""},
    {"Update", "UpdateOptions", "", [&] { return Text(options->Update(Bg(), {OptionValueSlot(v)})); },
     NS("UpdateOptions") + this_om +
         "<changedValue xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "_XMLSchema-instance:type=\"OptionValue\"><key>Config.HostAgent.log.level</key><value "
         "_XMLSchema-instance:type=\"xsd:string\">info</value></changedValue></UpdateOptions>",
     "ok"},
  });
}

// Covers specs sent with and without a type name, repeated elements, and an optional criteria
// argument.
TEST(Requests, Networks) {
  auto bench = Bench::New();
  auto pg = NewDistributedVirtualPortgroup(bench->Client(), Ref("DistributedVirtualPortgroup", "dvportgroup-5"));
  // The type in _this comes from the reference and not from the C++ class: this
  // DistributedVirtualSwitch object announces itself as CorvanDistributedVirtualSwitch.
  auto dvs = NewDistributedVirtualSwitch(bench->Client(), Ref("CorvanDistributedVirtualSwitch", "dvs-3"));
  // Used alone by Reconfigure and twice by AddPortgroup, where two equal entries must give two
  // equal spec elements: nothing is merged.
  oxtypes::DVPortgroupConfigSpec pg_spec;
  pg_spec.Name = "pg-a";
  pg_spec.NumPorts = 8;
  // Passed to the switch's Reconfigure, whose request has to name the concrete type
  // CorvanDVSConfigSpec. The portgroup spec above goes out without a type attribute.
  oxtypes::CorvanDVSConfigSpec dvs_spec;
  dvs_spec.MaxMtu = 9000;
  oxtypes::DistributedVirtualSwitchPortCriteria criteria;
  criteria.Connected = oxtypes::NewBool(true);
  oxtypes::DVPortConfigSpec port;
  port.Operation = "edit";
  port.Key = "12";
  // Only Operation is set, yet the request also holds an empty lacpGroupConfig element ahead of
  // it. That nested record is written even when untouched.
  oxtypes::CorvanDvsLacpGroupSpec lacp;
  lacp.Operation = "add";
  const char* this_pg = "<_this type=\"DistributedVirtualPortgroup\">dvportgroup-5</_this>";
  const char* this_dvs = "<_this type=\"CorvanDistributedVirtualSwitch\">dvs-3</_this>";
  // The counterpart of the option keys helper for ports. Here the list holds the records
  // themselves, so Key is read directly; two ports with keys 1 and 2 give "1;2;".
  auto ports = [](const errors::Result<rt::List<oxtypes::DistributedVirtualPort>>& r) {
    if (!r) return "error: " + r.error().Message();
    std::string out;
    for (const auto& p : *r) out += p.Key + ";";
    return out;
  };
  // FetchDVPorts without criteria sends no criteria element at all, rather than an empty one. As
  // with option queries, a reply without any returnval counts as an empty list. ReconfigureLACP
  // goes out under a quite different wire name, UpdateDVSLacpGroupConfig_Task.
  Check(*bench, {
    {"Portgroup Reconfigure", "ReconfigureDVPortgroup_Task", kTaskReturned,
     [&] { return Text(pg->Reconfigure(Bg(), pg_spec)); },
     NS("ReconfigureDVPortgroup_Task") + this_pg +
         "<spec><name>pg-a</name><numPorts>8</numPorts></spec></ReconfigureDVPortgroup_Task>",
     "Task:task-1"},
    {"Switch Reconfigure names the spec's type", "ReconfigureDvs_Task", kTaskReturned,
     [&] { return Text(dvs->Reconfigure(Bg(), dvs_spec)); },
     NS("ReconfigureDvs_Task") + this_dvs +
         "<spec xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "_XMLSchema-instance:type=\"CorvanDVSConfigSpec\"><maxMtu>9000</maxMtu></spec></ReconfigureDvs_Task>",
     "Task:task-1"},
    {"AddPortgroup", "AddDVPortgroup_Task", kTaskReturned,
     [&] { return Text(dvs->AddPortgroup(Bg(), {pg_spec, pg_spec})); },
     NS("AddDVPortgroup_Task") + this_dvs +
         "<spec><name>pg-a</name><numPorts>8</numPorts></spec><spec><name>pg-a</name><numPorts>8</numPorts></spec>"
         "</AddDVPortgroup_Task>",
     "Task:task-1"},
    {"FetchDVPorts without criteria", "FetchDVPorts", "<returnval><key>1</key></returnval><returnval><key>2</key></returnval>",
     [&] { return ports(dvs->FetchDVPorts(Bg())); }, NS("FetchDVPorts") + this_dvs + "</FetchDVPorts>", "1;2;"},
    {"FetchDVPorts with criteria", "FetchDVPorts", "", [&] { return ports(dvs->FetchDVPorts(Bg(), criteria)); },
     NS("FetchDVPorts") + this_dvs + "<criteria><connected>true</connected></criteria></FetchDVPorts>", ""},
    {"ReconfigureDVPort", "ReconfigureDVPort_Task", kTaskReturned,
     [&] { return Text(dvs->ReconfigureDVPort(Bg(), {port})); },
     NS("ReconfigureDVPort_Task") + this_dvs +
         "<port><operation>edit</operation><key>12</key></port></ReconfigureDVPort_Task>",
     "Task:task-1"},
    {"ReconfigureLACP", "UpdateDVSLacpGroupConfig_Task", kTaskReturned,
     [&] { return Text(dvs->ReconfigureLACP(Bg(), {lacp})); },
     NS("UpdateDVSLacpGroupConfig_Task") + this_dvs +
         "<lacpGroupSpec><lacpGroupConfig></lacpGroupConfig><operation>add</operation></lacpGroupSpec>"
         "</UpdateDVSLacpGroupConfig_Task>",
     "Task:task-1"},
  });
}

// A successful reply that lacks the value an operation needs is an error.
TEST(Requests, RepliesWithoutTheirResult) {
  auto bench = Bench::New();
  auto folder = NewFolder(bench->Client(), Ref("Folder", "group-d1"));
  auto options = NewOptionManager(bench->Client(), Ref("OptionManager", "o"));
  auto dvs = NewDistributedVirtualSwitch(bench->Client(), Ref("DistributedVirtualSwitch", "dvs-3"));
  auto task = NewTask(bench->Client(), Ref("Task", "task-3"));
  // Answers are registered under wire names, so CreateCluster needs CreateClusterEx and Query
  // needs QueryOptions. This must happen before the calls below. A new check in this test needs
  // its method added to the list.
  for (const char* m : {"CreateStoragePod", "PlaceVmsXCluster", "QueryOptions", "FetchDVPorts", "MoveIntoFolder_Task",
                        "CreateDatacenter", "CreateClusterEx", "CancelTask"})
    bench->On(m, Answer::Body(""));
  EXPECT_EQ(Text(folder->CreateStoragePod(Bg(), "p")), "error: CreateStoragePod: the reply holds no result");
  auto placed = folder->PlaceVmsXCluster(Bg(), {});
  // An assertion that ends the test, because the next line reads error(), which makes sense only
  // for a failed result.
  ASSERT_FALSE(placed);
  // The message read directly has no "error: " in front; that prefix comes from Text.
  EXPECT_EQ(placed.error().Message(), "PlaceVmsXCluster: the reply holds no result");
  // For the two list operations, this and FetchDVPorts, an empty body is a failure and must not
  // pass for a query that matched nothing.
  auto queried = options->Query(Bg(), "");
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error().Message(), "QueryOptions: the reply holds no result");
  auto fetched = dvs->FetchDVPorts(Bg());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().Message(), "FetchDVPorts: the reply holds no result");
  // The list of objects to move is empty, but the expected failure is about the reply: a
  // task-starting call needs its task reference.
  EXPECT_EQ(Text(folder->MoveInto(Bg(), {})), "error: MoveIntoFolder_Task: the reply holds no result");
  // The two the server may answer without an object, and a method that returns nothing.
  EXPECT_EQ(Text(folder->CreateDatacenter(Bg(), "dc")), "none");
  EXPECT_EQ(Text(folder->CreateCluster(Bg(), "c", {})), "none");
  // Cancel has no value to look for, so the same empty body that fails the calls above counts as
  // success here.
  EXPECT_EQ(Text(task->Cancel(Bg())), "ok");
}

}  // namespace
}  // namespace stratolink::object
