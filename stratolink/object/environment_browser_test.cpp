// The environment browser's queries, and what every wrapper of these operations makes of a
// server's fault and of a reply that lacks the record it needs.
#include "stratolink/object/environment_browser.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "stratolink/fault/fault.h"
#include "stratolink/nfc/lease.h"
#include "stratolink/object/calls.h"
#include "stratolink/object/compute_resource.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/resource_pool.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/types/records/InvalidState.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;
using namespace testing;  // NOLINT: the bench's vocabulary

// Each row gives a label, the method to answer, the content of the canned reply, the call, the
// request expected on the wire and the call's outcome as text. Text turns a null record into
// "none" and a record that is there into "record", so a missing returnval shows up as a success
// without a value and not as an error.
TEST(EnvironmentBrowserRequests, TheFourQueries) {
  auto bench = Bench::New();
  auto browser = NewEnvironmentBrowser(bench->Client(), Ref("EnvironmentBrowser", "envbrowser-9"));
  auto host = NewHostSystem(bench->Client(), Ref("HostSystem", "host-12"));
  oxtypes::EnvironmentBrowserConfigOptionQuerySpec spec;
  spec.Key = "vmx-21";
  // Only these two fields are set. The row that sends the spec expects exactly key and guestId, in
  // that order, so a field left unset must produce no element.
  spec.GuestId = {"otherLinux64Guest"};
  // The element that names the browser. Each expected request starts with it, right after the
  // opening tag, and a host or spec follows it.
  const char* this_browser = "<_this type=\"EnvironmentBrowser\">envbrowser-9</_this>";
  // Folds a descriptor list into one string so that its rows can be compared like the others. Two
  // entries give "vmx-20;vmx-21;", which also fixes their order, and an empty list gives "", which
  // stays distinct from a failure because that starts with "error: ".
  auto descriptors =
      [](const errors::Result<rt::List<oxtypes::VirtualMachineConfigOptionDescriptor>>& r) {
        if (!r) return "error: " + r.error().Message();
        std::string out;
        for (const auto& d : *r) out += d.Key + ";";
        return out;
      };
  CheckRequests(
      *bench,
      {
          {"QueryConfigTarget without host", "QueryConfigTarget",
           "<returnval><numCpus>8</numCpus></returnval>",
           [&] {
             // The first test asks whether the call succeeded, the second whether it brought a
             // record. Either failing goes to Text, so neither an error nor a null pointer is
             // dereferenced; with the reply above, numCpus 8 becomes "8".
             auto t = browser->QueryConfigTarget(Bg());
             return t && *t ? std::to_string((*t)->NumCpus) : Text(t);
           },
           Open("QueryConfigTarget") + this_browser + "</QueryConfigTarget>", "8"},
          {"QueryConfigTarget of a host; the server returns none", "QueryConfigTarget", "",
           [&] { return Text(browser->QueryConfigTarget(Bg(), host.get())); },
           Open("QueryConfigTarget") + this_browser +
               "<host type=\"HostSystem\">host-12</host></QueryConfigTarget>",
           "none"},
          {"QueryTargetCapabilities without host", "QueryTargetCapabilities",
           "<returnval><recursiveResourcePoolsSupported>true</recursiveResourcePoolsSupported></"
           "returnval>",
           [&] { return Text(browser->QueryTargetCapabilities(Bg())); },
           Open("QueryTargetCapabilities") + this_browser + "</QueryTargetCapabilities>", "record"},
          {"QueryTargetCapabilities of a host", "QueryTargetCapabilities", "",
           [&] { return Text(browser->QueryTargetCapabilities(Bg(), host.get())); },
           Open("QueryTargetCapabilities") + this_browser +
               "<host type=\"HostSystem\">host-12</host></QueryTargetCapabilities>",
           "none"},
          {"QueryConfigOption without spec", "QueryConfigOptionEx",
           "<returnval><version>vmx-21</version></returnval>",
           [&] {
             // The same double test as for the config target: the version is read only from a
             // successful result that holds a record. The wire name is QueryConfigOptionEx
             // although the wrapper's method is QueryConfigOption.
             auto o = browser->QueryConfigOption(Bg());
             return o && *o ? (*o)->Version : Text(o);
           },
           Open("QueryConfigOptionEx") + this_browser + "</QueryConfigOptionEx>", "vmx-21"},
          {"QueryConfigOption with a spec", "QueryConfigOptionEx", "",
           [&] { return Text(browser->QueryConfigOption(Bg(), spec)); },
           Open("QueryConfigOptionEx") + this_browser +
               "<spec><key>vmx-21</key><guestId>otherLinux64Guest</guestId></spec></"
               "QueryConfigOptionEx>",
           "none"},
          {"QueryConfigOptionDescriptor", "QueryConfigOptionDescriptor",
           "<returnval><key>vmx-20</key><createSupported>true</"
           "createSupported><defaultConfigOption>false"
           "</defaultConfigOption><runSupported>true</runSupported><upgradeSupported>true</"
           "upgradeSupported></returnval>"
           "<returnval><key>vmx-21</key><createSupported>true</"
           "createSupported><defaultConfigOption>true"
           "</defaultConfigOption><runSupported>true</runSupported><upgradeSupported>true</"
           "upgradeSupported></returnval>",
           [&] { return descriptors(browser->QueryConfigOptionDescriptor(Bg())); },
           Open("QueryConfigOptionDescriptor") + this_browser + "</QueryConfigOptionDescriptor>",
           "vmx-20;vmx-21;"},
          {"QueryConfigOptionDescriptor of none", "QueryConfigOptionDescriptor", "",
           [&] { return descriptors(browser->QueryConfigOptionDescriptor(Bg())); },
           Open("QueryConfigOptionDescriptor") + this_browser + "</QueryConfigOptionDescriptor>", ""},
      });
}

// One operation of each wrapper: the server's fault is the error, matched by its type.
TEST(WrapperReplies, AServerFaultComesBackMatchable) {
  auto bench = Bench::New();
  auto c = bench->Client();
  // Left with its default fields, since the test is about the fault's type and not its content.
  oxtypes::InvalidState busy;
  // The method column holds the wire name, which can differ from the wrapper's: UpdateConfig is
  // sent as UpdatePelboConfig. The calls return different result types, so StatusOf drops the
  // value and keeps the error, giving the table one function type; DestroyChildren and
  // UpdateConfig return a Status already.
  const struct {
    const char* name;
    const char* method;
    std::function<errors::Status()> call;
  } rows[] = {
      {"VirtualMachine", "PowerOffVM_Task",
       [&] {
         return detail::StatusOf(
             NewVirtualMachine(c, Ref("VirtualMachine", "vm-7"))->PowerOff(Bg()));
       }},
      {"EnvironmentBrowser", "QueryConfigTarget",
       [&] {
         return detail::StatusOf(
             NewEnvironmentBrowser(c, Ref("EnvironmentBrowser", "e"))->QueryConfigTarget(Bg()));
       }},
      {"HostSystem", "ExitMaintenanceMode_Task",
       [&] {
         return detail::StatusOf(
             NewHostSystem(c, Ref("HostSystem", "h"))->ExitMaintenanceMode(Bg(), 0));
       }},
      {"ComputeResource", "ReconfigureComputeResource_Task",
       [&] {
         return detail::StatusOf(
             NewComputeResource(c, Ref("ComputeResource", "s"))->Reconfigure(Bg(), {}, true));
       }},
      {"ClusterComputeResource", "PlaceVm",
       [&] {
         return detail::StatusOf(
             NewClusterComputeResource(c, Ref("ClusterComputeResource", "c"))->PlaceVm(Bg(), {}));
       }},
      {"ResourcePool", "DestroyChildren",
       [&] { return NewResourcePool(c, Ref("ResourcePool", "p"))->DestroyChildren(Bg()); }},
      {"VirtualApp", "UpdatePelboConfig",
       [&] { return NewVirtualApp(c, Ref("VirtualApp", "a"))->UpdateConfig(Bg(), {}); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The answer has to be registered before the call below, under the name that the wrapper
    // really sends.
    bench->On(row.method,
              Answer::Fault(busy, "The operation is not allowed in the current state."));
    auto st = row.call();
    // An assertion and not an expectation, because the next lines read the error, which a
    // successful status does not have. It ends the whole test, so rows after a failing one are not
    // run.
    ASSERT_FALSE(st);
    // The fault is compared with a freshly made InvalidState, so the match rests on the type and
    // not on the identity of the object. The check against NotFound shows that the match tells
    // types apart and does not accept just any server fault.
    EXPECT_TRUE(fault::Is(st.error(), fault::BaseMethodFault(oxtypes::InvalidState{})));
    EXPECT_FALSE(fault::Is(st.error(), fault::BaseMethodFault(oxtypes::NotFound{})));
  }
}

// A successful reply without the response an operation needs is an error, of every kind of
// result: a task, a lease, a pool, a virtual application, a value.
TEST(WrapperReplies, ALackingResponseIsAnError) {
  auto bench = Bench::New();
  auto c = bench->Client();
  auto vm = NewVirtualMachine(c, Ref("VirtualMachine", "vm-7"));
  auto host = NewHostSystem(c, Ref("HostSystem", "host-12"));
  auto cluster = NewClusterComputeResource(c, Ref("ClusterComputeResource", "domain-c7"));
  auto pool = NewResourcePool(c, Ref("ResourcePool", "resgroup-8"));
  auto app = NewVirtualApp(c, Ref("VirtualApp", "vapp-3"));
  auto browser = NewEnvironmentBrowser(c, Ref("EnvironmentBrowser", "e"));
  // Text brings each kind of result to a string, so one comparison serves tasks, tickets, leases,
  // pools and plain values. The wrappers are made once above and shared by the rows that need
  // them.
  const struct {
    const char* method;
    std::function<std::string()> call;
  } rows[] = {
      {"PowerOffVM_Task", [&] { return Text(vm->PowerOff(Bg())); }},
      {"PromoteDisks_Task", [&] { return Text(vm->PromoteDisks(Bg(), false, {})); }},
      {"PutUsbScanCodes", [&] { return Text(vm->PutUsbScanCodes(Bg(), {})); }},
      {"AcquireTicket", [&] { return Text(vm->AcquireTicket(Bg(), "mks")); }},
      {"ExportVm", [&] { return Text(vm->Export(Bg())); }},
      {"ExportSnapshot",
       [&] { return Text(vm->ExportSnapshot(Bg(), Ref("VirtualMachineSnapshot", "s"))); }},
      {"QueryConfigTarget", [&] { return Text(browser->QueryConfigTarget(Bg())); }},
      {"QueryConfigOptionDescriptor",
       [&] { return Text(detail::StatusOf(browser->QueryConfigOptionDescriptor(Bg()))); }},
      {"DisconnectHost_Task", [&] { return Text(host->Disconnect(Bg())); }},
      {"ReconnectHost_Task", [&] { return Text(host->Reconnect(Bg())); }},
      {"EnterMaintenanceMode_Task",
       [&] { return Text(host->EnterMaintenanceMode(Bg(), 0, false)); }},
      {"ExitMaintenanceMode_Task", [&] { return Text(host->ExitMaintenanceMode(Bg(), 0)); }},
      {"ReconfigureComputeResource_Task",
       [&] { return Text(cluster->Reconfigure(Bg(), {}, true)); }},
      {"AddHost_Task", [&] { return Text(cluster->AddHost(Bg(), {}, true)); }},
      {"MoveInto_Task", [&] { return Text(cluster->MoveInto(Bg(), {host})); }},
      {"PlaceVm", [&] { return Text(cluster->PlaceVm(Bg(), {})); }},
      {"CreateResourcePool", [&] { return Text(pool->Create(Bg(), "c", {})); }},
      {"CreatePelbo", [&] { return Text(pool->CreatePelbo(Bg(), "p", {}, {})); }},
      {"ImportPelbo", [&] { return Text(pool->ImportPelbo(Bg(), {})); }},
      {"CreateChildVM_Task", [&] { return Text(app->CreateChildVM(Bg(), {})); }},
      {"PowerOnPelbo_Task", [&] { return Text(app->PowerOn(Bg())); }},
      {"PowerOffPelbo_Task", [&] { return Text(app->PowerOff(Bg(), true)); }},
      {"SuspendPelbo_Task", [&] { return Text(app->Suspend(Bg())); }},
      {"ClonePelbo_Task",
       [&] {
         // A clone goes to a datastore: one with none would not be sent.
         oxtypes::PelboCloneSpec spec;
         spec.Location = Ref("Datastore", "datastore-1");
         return Text(app->Clone(Bg(), "a", Ref("ResourcePool", "resgroup-9"), spec));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    // The call itself succeeds but its body is empty, without even a response element. That is
    // what separates this case from the first test, where QueryConfigTarget finds a response
    // without a returnval and gives "none".
    bench->On(row.method, Answer::Body(""));
    // The message begins with the wire name, so the row's method serves both as the key of the
    // answer and as the expected prefix, as in "error: PlaceVm: the reply holds no result".
    EXPECT_EQ(row.call(), std::string("error: ") + row.method + ": the reply holds no result");
  }
  // A response without the task's reference is no task either.
  bench->On("PowerOnPelbo_Task", Response("PowerOnPelbo_Task"));
  // Here the response element is present but empty. A query for a nullable record would report
  // that as none; a task has nothing to wait on without its reference, so it gives the same error
  // as a missing response.
  EXPECT_EQ(Text(app->PowerOn(Bg())), "error: PowerOnPelbo_Task: the reply holds no result");
}

}  // namespace
}  // namespace stratolink::object
