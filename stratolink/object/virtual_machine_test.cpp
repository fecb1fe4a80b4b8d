// The virtual machine's operations: each request as the encoder writes it, the property reads
// against the stand-in's retrieval, and a clone followed to the new machine's power state.
#include "stratolink/object/virtual_machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "stratolink/fault/fault.h"
#include "stratolink/nfc/lease.h"
#include "stratolink/object/environment_browser.h"
#include "stratolink/object/folder.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/resource_pool.h"
#include "stratolink/object/task.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/soap/testing/retrieval.h"
#include "stratolink/oxla25/types/records/CloneVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/task/task.h"

namespace stratolink::object {
namespace {

namespace standin = ::stratolink::oxla25::soap::testing;
namespace rt = ::platform::rtype;
using namespace testing;  // NOLINT: the bench's vocabulary

// Drives the virtual machine wrapper against two kinds of scripted server. The request tests hand
// CheckRequests a table in which a row pairs one call with a canned reply, the exact request
// element and the text of the outcome. The property tests go through a Server, whose retrieval
// VmWith fills before it makes the wrapper, so the properties served have to be set before a read.
// The clone test adds the collector, which holds the wait for a task while a second thread moves
// the task's state forward. This constant is the target element shared by the expected requests
// addressed to vm-7.
const char* const kThisVm = "<_this type=\"VirtualMachine\">vm-7</_this>";

// The rows share one bench and one set of wrappers, and differ only in the call they make. A row
// whose canned reply has no body expects "ok", while a row answered with kTaskReturned expects the
// text of that task's reference, "Task:task-1".
TEST(VirtualMachineRequests, EveryOperation) {
  auto bench = Bench::New();
  auto vm = NewVirtualMachine(bench->Client(), Ref("VirtualMachine", "vm-7"));
  // Folder, pool and host serve only as arguments here: a request carries just their type and
  // value, as in <pool type="ResourcePool">resgroup-8</pool>.
  auto folder = NewFolder(bench->Client(), Ref("Folder", "group-v3"));
  auto pool = NewResourcePool(bench->Client(), Ref("ResourcePool", "resgroup-8"));
  auto host = NewHostSystem(bench->Client(), Ref("HostSystem", "host-12"));
  oxtypes::UsbScanCodeSpec keys;
  oxtypes::UsbScanCodeSpecKeyEvent key;
  // The encoder writes the code in decimal: 0x70004 is 7 * 65536 + 4 = 458756, the number in the
  // expected usbHidCode element.
  key.UsbHidCode = 0x70004;
  keys.KeyEvents.push_back(key);
  oxtypes::VirtualMachineCloneSpec clone;
  // Only the power flag is set, yet the expected element also holds an empty location and a false
  // template: these fields are written even when nobody set them. The same holds for the empty
  // location in the instant clone's request.
  clone.PowerOn = true;
  oxtypes::VirtualMachineInstantCloneSpec instant;
  instant.Name = "web-2";
  oxtypes::CustomizationSpec custom;
  oxtypes::VirtualMachineRelocateSpec relocate;
  // The spec takes the pool's reference, not the wrapper, so the type attribute in the request
  // comes from the reference itself.
  relocate.Pool = pool->Reference();
  oxtypes::VirtualMachineConfigSpec config;
  // One optional field is enough to show that a reconfigure request names only what changes:
  // numCPUs is the sole child of the spec expected below.
  config.NumCPUs = 4;
  oxtypes::VirtualDisk disk;
  // The key sits in the VirtualDevice part embedded in the disk, but goes out as a direct child of
  // the disks element. The capacity is left untouched and still appears, as 0.
  disk.VirtualDevice.Key = 2000;
  const std::string clone_xml =
      "<spec><location></location><template>false</template><powerOn>true</powerOn></spec>";
  // The elements are compared as whole text, so the order of the children, and whether an unset
  // argument is left out or sent empty, are part of what a row fixes. Relocate and Migrate differ
  // in just this: an empty priority vanishes from the first and is sent as an empty element by the
  // second.
  CheckRequests(
      *bench,
      {
          {"PowerOn sends no host", "PowerOnVM_Task", kTaskReturned,
           [&] { return Text(vm->PowerOn(Bg())); },
           Open("PowerOnVM_Task") + kThisVm + "</PowerOnVM_Task>", "Task:task-1"},
          {"PowerOff", "PowerOffVM_Task", kTaskReturned, [&] { return Text(vm->PowerOff(Bg())); },
           Open("PowerOffVM_Task") + kThisVm + "</PowerOffVM_Task>", "Task:task-1"},
          {"Reset", "ResetVM_Task", kTaskReturned, [&] { return Text(vm->Reset(Bg())); },
           Open("ResetVM_Task") + kThisVm + "</ResetVM_Task>", "Task:task-1"},
          {"Suspend", "SuspendVM_Task", kTaskReturned, [&] { return Text(vm->Suspend(Bg())); },
           Open("SuspendVM_Task") + kThisVm + "</SuspendVM_Task>", "Task:task-1"},
          {"ShutdownGuest", "ShutdownGuest", "", [&] { return Text(vm->ShutdownGuest(Bg())); },
           Open("ShutdownGuest") + kThisVm + "</ShutdownGuest>", "ok"},
          {"StandbyGuest", "StandbyGuest", "", [&] { return Text(vm->StandbyGuest(Bg())); },
           Open("StandbyGuest") + kThisVm + "</StandbyGuest>", "ok"},
          {"RebootGuest", "RebootGuest", "", [&] { return Text(vm->RebootGuest(Bg())); },
           Open("RebootGuest") + kThisVm + "</RebootGuest>", "ok"},
          {"Destroy", "Destroy_Task", kTaskReturned, [&] { return Text(vm->Destroy(Bg())); },
           Open("Destroy_Task") + kThisVm + "</Destroy_Task>", "Task:task-1"},
          {"PutUsbScanCodes gives the server's count", "PutUsbScanCodes",
           "<returnval>1</returnval>", [&] { return Text(vm->PutUsbScanCodes(Bg(), keys)); },
           Open("PutUsbScanCodes") + kThisVm +
               "<spec><keyEvents><usbHidCode>458756</usbHidCode></keyEvents></spec>"
               "</PutUsbScanCodes>",
           "1"},
          {"Clone", "CloneVM_Task", kTaskReturned,
           [&] { return Text(vm->Clone(Bg(), *folder, "web-2", clone)); },
           Open("CloneVM_Task") + kThisVm +
               "<folder type=\"Folder\">group-v3</folder><name>web-2</name>" + clone_xml +
               "</CloneVM_Task>",
           "Task:task-1"},
          {"InstantClone", "InstantClone_Task", kTaskReturned,
           [&] { return Text(vm->InstantClone(Bg(), instant)); },
           Open("InstantClone_Task") + kThisVm +
               "<spec><name>web-2</name><location></location></spec></InstantClone_Task>",
           "Task:task-1"},
          {"Customize", "CustomizeVM_Task", kTaskReturned,
           [&] { return Text(vm->Customize(Bg(), custom)); },
           Open("CustomizeVM_Task") + kThisVm +
               "<spec><globalIPSettings></globalIPSettings></spec></CustomizeVM_Task>",
           "Task:task-1"},
          {"Relocate with a priority", "RelocateVM_Task", kTaskReturned,
           [&] { return Text(vm->Relocate(Bg(), relocate, {"highPriority"})); },
           Open("RelocateVM_Task") + kThisVm +
               "<spec><pool "
               "type=\"ResourcePool\">resgroup-8</pool></spec><priority>highPriority</priority></"
               "RelocateVM_Task>",
           "Task:task-1"},
          {"Relocate leaves out an empty priority", "RelocateVM_Task", kTaskReturned,
           [&] { return Text(vm->Relocate(Bg(), relocate, {})); },
           Open("RelocateVM_Task") + kThisVm +
               "<spec><pool type=\"ResourcePool\">resgroup-8</pool></spec></RelocateVM_Task>",
           "Task:task-1"},
          {"Reconfigure", "ReconfigVM_Task", kTaskReturned,
           [&] { return Text(vm->Reconfigure(Bg(), config)); },
           Open("ReconfigVM_Task") + kThisVm + "<spec><numCPUs>4</numCPUs></spec></ReconfigVM_Task>",
           "Task:task-1"},
          {"RefreshStorageInfo", "RefreshStorageInfo", "",
           [&] { return Text(vm->RefreshStorageInfo(Bg())); },
           Open("RefreshStorageInfo") + kThisVm + "</RefreshStorageInfo>", "ok"},
          {"Answer", "AnswerVM", "", [&] { return Text(vm->Answer(Bg(), "q-1", "button.yes")); },
           Open("AnswerVM") + kThisVm +
               "<questionId>q-1</questionId><answerChoice>button.yes</answerChoice></AnswerVM>",
           "ok"},
          {"AcquireTicket", "AcquireTicket", "<returnval><ticket>t-9</ticket></returnval>",
           [&] {
             // On success the result points to a ticket record, so the row compares its Ticket
             // field. On failure Text gives the error instead, which then shows up in the
             // mismatch.
             auto t = vm->AcquireTicket(Bg(), "webmks");
             return t ? (*t)->Ticket : Text(t);
           },
           Open("AcquireTicket") + kThisVm + "<ticketType>webmks</ticketType></AcquireTicket>",
           "t-9"},
          {"MarkAsTemplate", "MarkAsTemplate", "", [&] { return Text(vm->MarkAsTemplate(Bg())); },
           Open("MarkAsTemplate") + kThisVm + "</MarkAsTemplate>", "ok"},
          {"MarkAsVirtualMachine without host sends no host", "MarkAsVirtualMachine", "",
           [&] { return Text(vm->MarkAsVirtualMachine(Bg(), *pool)); },
           Open("MarkAsVirtualMachine") + kThisVm +
               "<pool type=\"ResourcePool\">resgroup-8</pool></MarkAsVirtualMachine>",
           "ok"},
          {"MarkAsVirtualMachine on a host", "MarkAsVirtualMachine", "",
           [&] { return Text(vm->MarkAsVirtualMachine(Bg(), *pool, host.get())); },
           Open("MarkAsVirtualMachine") + kThisVm +
               "<pool type=\"ResourcePool\">resgroup-8</pool><host "
               "type=\"HostSystem\">host-12</host></MarkAsVirtualMachine>",
           "ok"},
          {"Migrate without pool and host sends neither, and no empty state", "MigrateVM_Task",
           kTaskReturned,
           [&] { return Text(vm->Migrate(Bg(), nullptr, nullptr, {"defaultPriority"}, {})); },
           Open("MigrateVM_Task") + kThisVm + "<priority>defaultPriority</priority></MigrateVM_Task>",
           "Task:task-1"},
          {"Migrate always sends its priority", "MigrateVM_Task", kTaskReturned,
           [&] { return Text(vm->Migrate(Bg(), nullptr, nullptr, {}, {})); },
           Open("MigrateVM_Task") + kThisVm + "<priority></priority></MigrateVM_Task>",
           "Task:task-1"},
          {"Migrate with everything", "MigrateVM_Task", kTaskReturned,
           [&] {
             // Pool and host are passed as plain pointers, null meaning absent as in the two rows
             // above. The shared pointers of this test keep the objects alive during the call.
             return Text(
                 vm->Migrate(Bg(), pool.get(), host.get(), {"lowPriority"}, {"poweredOff"}));
           },
           Open("MigrateVM_Task") + kThisVm +
               "<pool type=\"ResourcePool\">resgroup-8</pool><host "
               "type=\"HostSystem\">host-12</host>"
               "<priority>lowPriority</priority><state>poweredOff</state></MigrateVM_Task>",
           "Task:task-1"},
          {"Unregister", "UnregisterVM", "", [&] { return Text(vm->Unregister(Bg())); },
           Open("UnregisterVM") + kThisVm + "</UnregisterVM>", "ok"},
          {"MountToolsInstaller", "MountToolsInstaller", "",
           [&] { return Text(vm->MountToolsInstaller(Bg())); },
           Open("MountToolsInstaller") + kThisVm + "</MountToolsInstaller>", "ok"},
          {"UnmountToolsInstaller", "UnmountToolsInstaller", "",
           [&] { return Text(vm->UnmountToolsInstaller(Bg())); },
           Open("UnmountToolsInstaller") + kThisVm + "</UnmountToolsInstaller>", "ok"},
          {"UpgradeTools", "UpgradeTools_Task", kTaskReturned,
           [&] { return Text(vm->UpgradeTools(Bg(), "/quiet")); },
           Open("UpgradeTools_Task") + kThisVm +
               "<installerOptions>/quiet</installerOptions></UpgradeTools_Task>",
           "Task:task-1"},
          {"UpgradeTools without options", "UpgradeTools_Task", kTaskReturned,
           [&] { return Text(vm->UpgradeTools(Bg(), "")); },
           Open("UpgradeTools_Task") + kThisVm + "</UpgradeTools_Task>", "Task:task-1"},
          {"UpgradeVM", "UpgradeVM_Task", kTaskReturned,
           [&] { return Text(vm->UpgradeVM(Bg(), "vmx-21")); },
           Open("UpgradeVM_Task") + kThisVm + "<version>vmx-21</version></UpgradeVM_Task>",
           "Task:task-1"},
          {"PromoteDisks with no disks sends none", "PromoteDisks_Task", kTaskReturned,
           [&] { return Text(vm->PromoteDisks(Bg(), true, {})); },
           Open("PromoteDisks_Task") + kThisVm + "<unlink>true</unlink></PromoteDisks_Task>",
           "Task:task-1"},
          {"PromoteDisks with a disk", "PromoteDisks_Task", kTaskReturned,
           [&] { return Text(vm->PromoteDisks(Bg(), false, {disk})); },
           Open("PromoteDisks_Task") + kThisVm +
               "<unlink>false</unlink><disks><key>2000</key><capacityInKB>0</capacityInKB></"
               "disks></PromoteDisks_Task>",
           "Task:task-1"},
      });
}

// The same machine that kThisVm spells out as XML, here as a reference for the tests that read
// properties.
const oxtypes::ManagedObjectReference kVm{"VirtualMachine", "vm-7", ""};

/// The machine on a server whose retrieval answers with the object's properties.
std::shared_ptr<VirtualMachine> VmWith(Server& w, std::initializer_list<Property> props) {
  // The tests call this several times on one server and count on the newest set of properties
  // being the one that answers. An empty list still serves the object itself, only without
  // properties, which is how a missing property is played.
  ServeObjects(*w.standin, {Object(kVm, props)});
  return NewVirtualMachine(w.client, kVm);
}

// The status is compared as exact text, so only one spelling counts as running. Any other text,
// and a missing status, must come back as a plain false and not as an error.
TEST(VirtualMachineProperties, IsToolsRunningOnlyForGuestToolsRunning) {
  Server w;
  const struct {
    const char* name;
    // An empty optional means that the property is not served at all, which is a different case
    // from serving an empty string.
    std::optional<std::string> status;
    bool running;
  } rows[] = {
      {"running", "guestToolsRunning", true},
      {"another text", "guestToolsNotRunning", false},
      {"letter case counts", "GuestToolsRunning", false},
      {"empty", "", false},
      // The server reports no guest information at all: no tools run.
      {"no guest information", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Only a row with a status serves the property. The last row takes the other branch and gets
    // an object without it.
    auto vm =
        row.status ? VmWith(w, {{"guest.toolsRunningStatus", Value(*row.status)}}) : VmWith(w, {});
    auto running = vm->IsToolsRunning(Bg());
    // The result has to hold a value before it is dereferenced. This also fixes that the row
    // without guest information is a successful read.
    ASSERT_TRUE(running) << running.error().Message();
    EXPECT_EQ(*running, row.running);
  }
}

// UUID returns a bare string with no room for an error, so a missing property and a failed
// retrieval both end as "". PowerState reports the same failure to its caller, and the last lines
// set the two side by side.
TEST(VirtualMachineProperties, UuidSwallowsEveryFailure) {
  Server w;
  EXPECT_EQ(VmWith(w, {{"config.uuid", Value(std::string("4203a1b2-0c3d"))}})->UUID(Bg()),
            "4203a1b2-0c3d");
  // The machine is found but has no config.uuid, so the retrieval succeeds and the string is
  // empty.
  EXPECT_EQ(VmWith(w, {})->UUID(Bg()), "");
  // From here on the retrieval answers with a fault, so this has to come after the reads that need
  // properties.
  w.standin->OnMethod("RetrievePropertiesEx",
                      standin::FaultReply(oxtypes::NoPermission{}, "denied"));
  // The wrapper is made directly because VmWith would set up the retrieval again and so undo the
  // fault.
  EXPECT_EQ(NewVirtualMachine(w.client, kVm)->UUID(Bg()), "");
  // The other reads give that fault.
  auto state = NewVirtualMachine(w.client, kVm)->PowerState(Bg());
  // The error is inspected only once the call is known to have failed, and then matched by the
  // kind of fault, not by the message "denied".
  ASSERT_FALSE(state);
  EXPECT_TRUE(fault::Is(state.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
}

TEST(VirtualMachineProperties, WrappersOnTheReferencesRead) {
  Server w;
  oxtypes::VirtualMachinePowerState off;
  off.value = "poweredOff";
  // One object carries the five properties, so each read below has to pick its own path. Had a
  // wrapper asked for a neighbour's path, it would meet a value of the wrong type or the wrong
  // reference.
  auto vm = VmWith(w, {{"summary.runtime.powerState", Value(off)},
                       {"summary.config.template", Value(true)},
                       {"environmentBrowser", Value(Ref("EnvironmentBrowser", "envbrowser-9"))},
                       {"summary.runtime.host", Value(Ref("HostSystem", "host-12"))},
                       {"resourcePool", Value(Ref("ResourcePool", "resgroup-8"))}});
  auto state = vm->PowerState(Bg());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->value, "poweredOff");
  EXPECT_EQ(Text(vm->IsTemplate(Bg())), "true");
  // Text shows a wrapper as type and value, so these three lines check both halves of the
  // reference that was read.
  EXPECT_EQ(Text(vm->EnvironmentBrowser(Bg())), "EnvironmentBrowser:envbrowser-9");
  EXPECT_EQ(Text(vm->HostSystem(Bg())), "HostSystem:host-12");
  EXPECT_EQ(Text(vm->ResourcePool(Bg())), "ResourcePool:resgroup-8");

  // Without the references: the two messages.
  vm = VmWith(w, {});
  // A property that is absent is an error for these two reads, unlike IsToolsRunning, which takes
  // absence as an answer.
  EXPECT_EQ(Text(vm->HostSystem(Bg())), "error: VM doesn't have a HostSystem");
  EXPECT_EQ(Text(vm->ResourcePool(Bg())), "error: VM doesn't have a resourcePool");

  // Values of another type than the property's are the server's fault: an error, no wrapper.
  const std::string host = Text(VmWith(w, {{"summary.runtime.host", Value(std::string("host-12"))}})->HostSystem(Bg()));
  const std::string pool = Text(VmWith(w, {{"resourcePool", Value(std::int32_t{8})}})->ResourcePool(Bg()));
  // A missing status means false, but a status that is present with the wrong type, here a
  // boolean, must not be taken for false.
  const std::string tools = Text(VmWith(w, {{"guest.toolsRunningStatus", Value(true)}})->IsToolsRunning(Bg()));
  // rfind with position 0 can match only at the start of the text, so a result of 0 means that the
  // message begins with this prefix. The rest of the message is left open, and the text is printed
  // if the check fails.
  for (const auto& text : {host, pool, tools}) EXPECT_EQ(text.rfind("error: cannot assign ", 0), 0u) << text;
}

// A clone followed to its end, and the new machine read.
TEST(VirtualMachineEndToEnd, CloneWaitForResultAndThePowerStateOfTheClone) {
  Server w;
  // This record is captured by reference in the thread below. Once that thread has started, the
  // test itself does not touch it again.
  oxtypes::TaskInfo info;
  info.State.value = "queued";
  // The task is registered as queued before the clone is requested, and its reference goes into
  // the canned reply. The task that Clone returns is thus the one the collector can move.
  auto task_ref = w.collector->NewTask(info);
  w.standin->OnMethod("CloneVM_Task",
                      standin::ResponseReply(oxtypes::CloneVM_TaskResponse{task_ref}));
  // A different value from vm-7, and the only object the retrieval knows. The power state read at
  // the end can therefore come only from the clone.
  const oxtypes::ManagedObjectReference clone_ref{"VirtualMachine", "vm-42", ""};
  oxtypes::VirtualMachinePowerState on;
  on.value = "poweredOn";
  ServeObjects(*w.standin, {Object(clone_ref, {{"summary.runtime.powerState", Value(on)}})});

  auto vm = NewVirtualMachine(w.client, kVm);
  oxtypes::VirtualMachineCloneSpec spec;
  spec.PowerOn = true;
  // The folder is a temporary that lives until the end of this statement, which is long enough
  // because Clone has returned by then.
  auto task = vm->Clone(Bg(), *NewFolder(w.client, Ref("Folder", "group-v3")), "web-2", spec);
  // A failure leaves the test here, before the thread exists, so there is nothing to join on this
  // path.
  ASSERT_TRUE(task) << task.error().Message();
  // WaitForResult blocks the test's own thread, so the states have to be changed from another one.
  // The changes are paced by the calls the collector holds, not by sleeping, which keeps the order
  // queued, running, success without depending on timing.
  std::thread mover([&] {
    ASSERT_TRUE(w.collector->AwaitHeldCalls(1));
    info.State.value = "running";
    w.collector->SetTaskInfo(task_ref, info);
    // Waiting for a further held call before going on keeps "running" from being overwritten by
    // "success" before the waiter has come back for more.
    ASSERT_TRUE(w.collector->AwaitHeldCalls(2));
    info.State.value = "success";
    // The result is filled in before the record is handed over, so success and the clone's
    // reference arrive in one update.
    info.Result = rt::Any::Of(clone_ref);
    w.collector->SetTaskInfo(task_ref, info);
  });
  auto done = (*task)->WaitForResult(Bg());
  // The join comes before the first assertion on the outcome. A failed ASSERT returns from the
  // test, and destroying a std::thread that is still joinable ends the whole process.
  mover.join();
  ASSERT_FALSE(done.Err) << done.Err->Message();
  ASSERT_TRUE(done.Info);
  EXPECT_EQ(done.Info->State.value, "success");
  // The result is a value of any type, and As gives a null pointer when it holds something other
  // than a reference. The message then names the type found.
  auto* made = done.Info->Result.As<oxtypes::ManagedObjectReference>();
  ASSERT_NE(made, nullptr) << done.Info->Result.type().String();
  // The new wrapper is built from the reference in the task's result, not from clone_ref, so the
  // chain from clone to task to machine is tested as a caller would use it.
  auto state = NewVirtualMachine(w.client, *made)->PowerState(Bg());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->value, "poweredOn");
  EXPECT_EQ(w.Calls("CloneVM_Task"), 1);
  // The wait has to clean up after itself: no collector may be left on the server once the result
  // is in.
  EXPECT_TRUE(w.collector->Collectors().empty());
}

// A lease is bound to the wrapper's client, whatever object the request addresses.
TEST(VirtualMachineRequests, ExportsGiveLeases) {
  auto bench = Bench::New();
  auto vm = NewVirtualMachine(bench->Client(), Ref("VirtualMachine", "vm-7"));
  // Both calls return a lease wrapper and not a task. The brackets in the lease's value must come
  // through unchanged, as the expected texts show.
  CheckRequests(*bench,
        {
            {"Export", "ExportVm", "<returnval type=\"HttpNfcLease\">session[1]lease-4</returnval>",
             [&] { return Text(vm->Export(Bg())); }, Open("ExportVm") + kThisVm + "</ExportVm>",
             "HttpNfcLease:session[1]lease-4"},
            {"ExportSnapshot addresses the snapshot", "ExportSnapshot",
             "<returnval type=\"HttpNfcLease\">session[1]lease-5</returnval>",
             [&] {
               // The call is made on vm-7's wrapper, but the snapshot's reference becomes the
               // target of the request, so kThisVm does not appear in the expected element.
               auto lease = vm->ExportSnapshot(Bg(), Ref("VirtualMachineSnapshot", "snapshot-3"));
               // Text shows only the reference, so a lease on the wrong client would look right.
               // The comparison turns that case into a text that cannot match the row, and is made
               // only when there is a lease to ask.
               if (lease && lease->Client() != bench->Client())
                 return std::string("a lease on another client");
               return Text(lease);
             },
             Open("ExportSnapshot") +
                 "<_this type=\"VirtualMachineSnapshot\">snapshot-3</_this></ExportSnapshot>",
             "HttpNfcLease:session[1]lease-5"},
        });
}

}  // namespace
}  // namespace stratolink::object
