// The machine's device changes, first-class disks and boot options against the stand-in: what
// each reconfiguration carries, and that every change waits for its task.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stratolink/fault/fault.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/device_list.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/types/records/ArrayOfVirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/InvalidDeviceSpec.gen.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"
#include "stratolink/oxla25/types/records/ParaVirtualSCSIController.gen.h"
#include "stratolink/oxla25/types/records/ReconfigVM_Task.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConnectionState.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineDefinedProfileSpec.gen.h"

namespace stratolink::object {
namespace {

namespace standin = ::stratolink::oxla25::soap::testing;
namespace rt = ::platform::rtype;
using testing::Bg;
using testing::Open;
using testing::Object;
using testing::ServeObjects;
using testing::Server;
using testing::Text;
using testing::Value;

// The machine that the tests act on; its type and value also appear in the expected request text
// and error messages, so a change here must be made there too.
const oxtypes::ManagedObjectReference kVm{"VirtualMachine", "vm-1", ""};
using DiskRef = ::stratolink::object::Ref<oxtypes::VirtualDisk>;

// Builds a task record with nothing but its state. The tests use "queued" and "running" for a task
// still under way, and "success" and "error" for one that has ended.
oxtypes::TaskInfo Info(const std::string& state) {
  oxtypes::TaskInfo info;
  info.State.value = state;
  return info;
}

/// A task that failed with the fault.
oxtypes::TaskInfo Failed(const rt::Iface<oxtypes::MethodFault>& fault, std::string message) {
  // The state and the fault go together: "error" ends the wait, and the fault with its message is
  // what the waiting call then hands back.
  oxtypes::TaskInfo info = Info("error");
  oxtypes::LocalizedMethodFault lmf;
  lmf.Fault = fault;
  lmf.LocalizedMessage = std::move(message);
  info.Error = lmf;
  return info;
}

/// The stand-in with the machine; each task-starting method answers with a new task in the state
/// given.
struct Machine : Server {
  // Members of the base are built before this initializer runs, so the client is ready when the
  // machine object takes it.
  std::shared_ptr<VirtualMachine> vm = NewVirtualMachine(client, kVm);

  // Sets up the reply for one method: a new task is registered with the collector, and its
  // reference is placed in the response. The same reference is returned so that a test can move
  // the task to another state later. Calling this again for a method puts a new task in place of
  // the earlier reply.
  oxtypes::ManagedObjectReference Starts(const std::string& method, oxtypes::TaskInfo info) {
    auto task = collector->NewTask(std::move(info));
    standin::Reply reply;
    reply.body = standin::Standin::Envelope("<" + method + "Response xmlns=\"urn:oxla25\"><returnval type=\"Task\">" +
                                            task.Value + "</returnval></" + method + "Response>");
    standin->OnMethod(method, reply);
    return task;
  }
  /// The requests of method the stand-in received, read back.
  template <class M>
  std::vector<M> Sent(const std::string& method) const {
    std::vector<M> out;
    for (const auto& r : standin->Requests()) {
      if (standin::Standin::MethodOf(r.body) != method) continue;
      auto m = standin::DecodeRequest<M>(r.body);
      // A request that can't be decoded fails the test here and is left out of the result, so the
      // other requests can still be examined.
      EXPECT_TRUE(m) << m.error().Message();
      if (m) out.push_back(std::move(*m));
    }
    return out;
  }
  /// The method element of the last request of method, as the client wrote it.
  std::string LastElement(const std::string& method) const {
    // Each match overwrites the one before, so the last request wins. The result is empty if the
    // method was not called.
    std::string out;
    for (const auto& r : standin->Requests())
      if (standin::Standin::MethodOf(r.body) == method) out = std::string(standin::BodyContent(r.body).value_or(""));
    return out;
  }
};

// Sample devices for the change tests. The members are initialized in the order declared, and that
// order matters: the factory and the datastore must come before the disks made from them, and
// attach before the child that is built on it.
struct Devices {
  VirtualDeviceList factory{DeviceRef::New(oxtypes::ParaVirtualSCSIController{})};
  oxtypes::ManagedObjectReference ds{"Datastore", "datastore-1", ""};
  // No capacity is set on this disk, and its path names a .vmdk file. It stands for a disk that
  // already exists, so adding it must not ask for a file to be created.
  DiskRef attach = factory.CreateDisk(ControllerRef(), ds, "[ds1] vm/old.vmdk");
  // The two sized disks state the same capacity in different fields: 1 << 20 KB is 1,048,576 ×
  // 1024 = 1,073,741,824 bytes, which is 1 << 30. Either field alone must be enough to mark the
  // disk as new.
  DiskRef kb = Sized(1 << 20, 0);
  DiskRef bytes = Sized(0, 1 << 30);
  DiskRef child = *factory.ChildDisk(attach);
  DeviceRef card = *factory.CreateEthernetCard("", BackingSlot());

  // The trailing underscores keep the parameters apart from the members kb and bytes. A zero
  // stands for a capacity that is not given.
  DiskRef Sized(std::int64_t kb_, std::int64_t bytes_) const {
    auto d = factory.CreateDisk(ControllerRef(), ds, "[ds1] vm/new");
    d->CapacityInKB = kb_;
    d->CapacityInBytes = bytes_;
    return d;
  }
};

TEST(VirtualMachineDeviceChanges, TheFileOperationOfEachChange) {
  Machine w;
  // The task has already succeeded when it is handed out, so each wait in this test can end
  // without another thread moving the task on.
  w.Starts("ReconfigVM_Task", Info("success"));
  Devices d;
  // Each row pairs one change with the operation and file operation the server should see; an
  // empty file operation means the element must be missing. The lambdas hold w and d by reference,
  // so both must outlive the table.
  const struct {
    const char* name;
    std::function<errors::Status()> change;
    const char* op;
    const char* file_op;
  } rows[] = {
      {"a card added", [&] { return w.vm->AddDevice(Bg(), {d.card}); }, "add", ""},
      {"a disk with CapacityInKB added", [&] { return w.vm->AddDevice(Bg(), {d.kb}); }, "add", "create"},
      {"a disk with bytes only added", [&] { return w.vm->AddDevice(Bg(), {d.bytes}); }, "add", "create"},
      {"a disk on an existing file added", [&] { return w.vm->AddDevice(Bg(), {d.attach}); }, "add", ""},
      {"a child disk added", [&] { return w.vm->AddDevice(Bg(), {d.child}); }, "add", "create"},
      {"a disk edited", [&] { return w.vm->EditDevice(Bg(), {d.attach}); }, "edit", "replace"},
      {"a card edited", [&] { return w.vm->EditDevice(Bg(), {d.card}); }, "edit", ""},
      {"a disk removed with its files", [&] { return w.vm->RemoveDevice(Bg(), false, {d.kb}); }, "remove", "destroy"},
      {"a disk removed, files kept", [&] { return w.vm->RemoveDevice(Bg(), true, {d.kb}); }, "remove", ""},
      {"a card removed", [&] { return w.vm->RemoveDevice(Bg(), false, {d.card}); }, "remove", ""},
  };
  std::size_t n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text(row.change()), "ok");
    auto sent = w.Sent<oxtypes::ReconfigVM_Task>("ReconfigVM_Task");
    ASSERT_EQ(sent.size(), ++n);
    ASSERT_EQ(sent.back().Spec.DeviceChange.size(), 1u);
    const oxtypes::VirtualDeviceConfigSpec* c = sent.back().Spec.DeviceChange[0].Get();
    EXPECT_EQ(c->Operation.value, row.op);
    EXPECT_EQ(c->FileOperation.value, row.file_op);
    // The decoded record shows an empty string both for a missing element and for an empty one, so
    // the raw text is searched too. Both sides are true or both false: the element is there
    // exactly when the row expects a value.
    EXPECT_EQ(w.LastElement("ReconfigVM_Task").find("<fileOperation>") != std::string::npos, *row.file_op != '\0');
  }
  // Each change waited on a collector of its own, gone afterwards.
  EXPECT_EQ(w.Calls("CreatePropertyCollector"), static_cast<int>(n));
  EXPECT_TRUE(w.collector->Collectors().empty());
}

TEST(VirtualMachineDeviceChanges, OneReconfigurationInOrderWithTheSameProfiles) {
  Machine w;
  Devices d;
  // The task starts as queued, not ended, so the call under test has to block until the other
  // thread moves the task on.
  auto task = w.Starts("ReconfigVM_Task", Info("queued"));
  oxtypes::VirtualMachineDefinedProfileSpec gold;
  gold.ProfileId = "gold";
  oxtypes::VirtualMachineDefinedProfileSpec silver;
  silver.ProfileId = "silver";
  ProfileSpecs profiles;
  profiles.push_back(rt::Iface<oxtypes::VirtualMachineProfileSpec>(gold));
  profiles.push_back(rt::Iface<oxtypes::VirtualMachineProfileSpec>(silver));
  // Distinct keys mark the three devices, so the order of the changes can be read back from the
  // request.
  d.card->Key = -7;
  d.kb->VirtualDevice.Key = -8;
  d.attach->VirtualDevice.Key = -9;

  // The call returns only once the task has ended.
  std::thread mover([&] {
    // The thread moves the task only after a wait is being held by the server. The second held
    // wait shows that the client took "running" as not finished and asked again; only then is the
    // task set to success.
    ASSERT_TRUE(w.collector->AwaitHeldCalls(1));
    w.collector->SetTaskInfo(task, Info("running"));
    ASSERT_TRUE(w.collector->AwaitHeldCalls(2));
    w.collector->SetTaskInfo(task, Info("success"));
  });
  auto st = w.vm->AddDeviceWithProfile(Bg(), profiles, {d.card, d.kb, d.attach});
  // The thread must be joined before w and task go out of scope, since it uses both by reference,
  // and a std::thread destroyed while joinable ends the program.
  mover.join();
  EXPECT_EQ(Text(st), "ok");
  // One wait is answered with "running" and a later one with "success", so there are at least two.
  // The test sets no upper bound.
  EXPECT_GE(w.Calls("WaitForUpdatesEx"), 2);

  auto sent = w.Sent<oxtypes::ReconfigVM_Task>("ReconfigVM_Task");
  ASSERT_EQ(sent.size(), 1u);
  const auto& changes = sent[0].Spec.DeviceChange;
  ASSERT_EQ(changes.size(), 3u);
  const std::int32_t keys[] = {-7, -8, -9};
  // The three devices go through the same add, yet only the sized disk gets "create"; the card and
  // the disk on an existing file get none.
  const char* file_ops[] = {"", "create", ""};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const oxtypes::VirtualDeviceConfigSpec* c = changes[i].Get();
    EXPECT_EQ(c->Operation.value, "add");
    EXPECT_EQ(c->FileOperation.value, file_ops[i]);
    EXPECT_EQ(c->Device.Get()->Key, keys[i]);
    // Both profiles must be on each of the three changes, in the order given, not just on the
    // first or only on the disks.
    ASSERT_EQ(c->Profile.size(), 2u) << i;
    EXPECT_EQ(c->Profile[0].As<oxtypes::VirtualMachineDefinedProfileSpec>()->ProfileId, "gold");
    EXPECT_EQ(c->Profile[1].As<oxtypes::VirtualMachineDefinedProfileSpec>()->ProfileId, "silver");
  }
  // Nothing else of the configuration is sent.
  const std::string element = w.LastElement("ReconfigVM_Task");
  // Both searches give the same position only if deviceChange follows directly after the opening
  // spec tag, so no other setting comes before it. The element is printed on failure to show what
  // did.
  EXPECT_EQ(element.find("<spec><deviceChange "), element.find("<spec>")) << element;
}

TEST(VirtualMachineDeviceChanges, AnEmptyListStillReconfiguresOnceAndWaits) {
  Machine w;
  w.Starts("ReconfigVM_Task", Info("success"));
  EXPECT_EQ(Text(w.vm->RemoveDevice(Bg(), true, {})), "ok");
  // The exact text matters here: the spec element is present but empty, with no deviceChange
  // inside it.
  EXPECT_EQ(w.LastElement("ReconfigVM_Task"),
            Open("ReconfigVM_Task") + "<_this type=\"VirtualMachine\">vm-1</_this><spec></spec></ReconfigVM_Task>");
  EXPECT_EQ(w.Calls("ReconfigVM_Task"), 1);
  EXPECT_EQ(w.Calls("CreatePropertyCollector"), 1);
}

TEST(VirtualMachineDeviceChanges, TheTasksErrorAndAFailedStart) {
  Machine w;
  Devices d;
  // The start succeeds and the task itself ends in an error, so the failure below can only have
  // come through the wait.
  w.Starts("ReconfigVM_Task", Failed(oxtypes::InvalidDeviceSpec{}, "Invalid configuration for device '0'."));
  auto st = w.vm->EditDevice(Bg(), {d.card});
  ASSERT_FALSE(st);
  // The message is the localized one from the task's record, unchanged, and the fault stays
  // attached so that callers can test for its type.
  EXPECT_EQ(st.error().Message(), "Invalid configuration for device '0'.");
  EXPECT_TRUE(fault::Is(st.error(), fault::BaseMethodFault(oxtypes::InvalidDeviceSpec{})));

  // A reconfiguration the server refuses: its fault, and no wait.
  w.standin->OnMethod("ReconfigVM_Task", standin::FaultReply(oxtypes::NoPermission{}, "denied"));
  // Counted before the refused call, because the edit above has already made a collector. An
  // unchanged count afterwards shows that no wait began.
  const int collectors = w.Calls("CreatePropertyCollector");
  st = w.vm->AddDevice(Bg(), {d.card});
  ASSERT_FALSE(st);
  EXPECT_TRUE(fault::Is(st.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
  EXPECT_EQ(w.Calls("CreatePropertyCollector"), collectors);
  // A reply without a task is an error, not a success.
  w.standin->OnMethod("ReconfigVM_Task", standin::EmptyReply("ReconfigVM_Task"));
  EXPECT_EQ(Text(w.vm->AddDevice(Bg(), {d.card})), "error: ReconfigVM_Task: the reply holds no result");
}

TEST(VirtualMachineFirstClassDisks, AttachAndDetachSendTheDiskAndWait) {
  Machine w;
  w.Starts("AttachDisk_Task", Info("success"));
  w.Starts("DetachDisk_Task", Info("success"));
  auto ds = NewDatastore(w.client, testing::Ref("Datastore", "datastore-1"));
  const std::string head = "<_this type=\"VirtualMachine\">vm-1</_this><diskId><id>fcd-1</id></diskId>";
  const std::string on_ds = "<datastore type=\"Datastore\">datastore-1</datastore>";
  // The rows cover the two ways of saying "not given": a zero controller key is left out, whereas
  // the unit is left out only when it has no value. Unit 0 on controller 1000 must therefore be
  // written.
  const struct {
    const char* name;
    std::int32_t controller;
    std::optional<std::int32_t> unit;
    std::string element;
  } rows[] = {
      {"no unit, controller 0: neither sent", 0, std::nullopt, head + on_ds},
      {"a controller and unit 0", 1000, 0, head + on_ds + "<controllerKey>1000</controllerKey><unitNumber>0</unitNumber>"},
      {"a unit on controller 0", 0, 3, head + on_ds + "<unitNumber>3</unitNumber>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text(w.vm->AttachDisk(Bg(), "fcd-1", *ds, row.controller, row.unit)), "ok");
    // The whole element is compared, so the order of the fields is checked as well as their
    // values.
    EXPECT_EQ(w.LastElement("AttachDisk_Task"), Open("AttachDisk_Task") + row.element + "</AttachDisk_Task>");
  }
  EXPECT_EQ(Text(w.vm->DetachDisk(Bg(), "fcd-1")), "ok");
  EXPECT_EQ(w.LastElement("DetachDisk_Task"), Open("DetachDisk_Task") + head + "</DetachDisk_Task>");
  // Three attaches and one detach make four waits, each with a collector of its own.
  EXPECT_EQ(w.Calls("CreatePropertyCollector"), 4);

  // Each gives its task's error.
  const auto failed = Failed(oxtypes::NotFound{}, "The object or item referred to could not be found.");
  // New replies take over from the successful ones above, so the next attach and detach each get a
  // task that has already failed.
  w.Starts("AttachDisk_Task", failed);
  w.Starts("DetachDisk_Task", failed);
  // Both calls run while the list is being built, attach before detach, and the loop then checks
  // the two finished results.
  for (const errors::Status& st :
       {w.vm->AttachDisk(Bg(), "fcd-2", *ds, 0, std::nullopt), w.vm->DetachDisk(Bg(), "fcd-2")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(fault::Is(st.error(), fault::BaseMethodFault(oxtypes::NotFound{})));
  }
}

// Wraps the devices in the array record that serves as the value of the hardware property, keeping
// their order.
oxtypes::ArrayOfVirtualDevice Hardware(const VirtualDeviceList& list) {
  oxtypes::ArrayOfVirtualDevice out;
  for (const auto& d : list) out.VirtualDevice.push_back(d.Slot());
  return out;
}

TEST(VirtualMachineHardware, DeviceListOrTheConnectionState) {
  Machine w;
  Devices d;
  // The keys are set before the reply is built, and the higher one comes first, so a list sorted
  // by key would fail the checks below.
  d.card->Key = 4000;
  d.attach->VirtualDevice.Key = 2000;
  ServeObjects(*w.standin, {Object(kVm, {{"config.hardware.device", Value(Hardware({d.card, d.attach}))},
                                         {"summary.runtime.connectionState",
                                          Value(oxtypes::VirtualMachineConnectionState{"connected"})}})});
  auto list = w.vm->Device(Bg());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->Key, 4000);
  EXPECT_EQ((*list)[1]->Key, 2000);
  // The item must come back as a disk and not just as a plain device, which shows that the
  // concrete type survives the reading.
  EXPECT_TRUE((*list)[1].Is<oxtypes::VirtualDisk>());
  // Both properties in one retrieval.
  EXPECT_EQ(w.Calls("RetrievePropertiesEx"), 1);

  // The device property is missing altogether, as for a machine whose configuration can't be read.
  // Device must then fail and name the connection state, not return an empty list.
  ServeObjects(*w.standin, {Object(kVm, {{"summary.runtime.connectionState",
                                          Value(oxtypes::VirtualMachineConnectionState{"disconnected"})}})});
  list = w.vm->Device(Bg());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "VirtualMachine:vm-1 Config is not available, connectionState=disconnected");
}

TEST(VirtualMachineHardware, BootOptionsReadAndSet) {
  Machine w;
  // Two fields are set and the rest left alone, so the set request at the end can show that unset
  // options are not sent.
  oxtypes::VirtualMachineBootOptions options;
  options.BootDelay = 3000;
  options.EfiSecureBootEnabled = true;
  ServeObjects(*w.standin, {Object(kVm, {{"config.bootOptions", Value(options)}})});
  auto got = w.vm->BootOptions(Bg());
  ASSERT_TRUE(got) << got.error().Message();
  // Two checks are needed: the result says whether the read worked, and the pointer inside it
  // whether there are options. The secure boot flag is checked in the same way below, first for
  // being present and then for its value.
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->BootDelay, 3000);
  ASSERT_TRUE((*got)->EfiSecureBootEnabled);
  EXPECT_TRUE(*(*got)->EfiSecureBootEnabled);

  // No configuration in the reply (a machine whose configuration is unavailable): no options.
  ServeObjects(*w.standin, {Object(kVm, {})});
  got = w.vm->BootOptions(Bg());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(*got);
  // A refused read must stay an error; it must not look like the null result above, which means
  // that the machine has no options to give.
  w.standin->OnMethod("RetrievePropertiesEx", standin::FaultReply(oxtypes::NoPermission{}, "denied"));
  got = w.vm->BootOptions(Bg());
  ASSERT_FALSE(got);
  EXPECT_TRUE(fault::Is(got.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));

  w.Starts("ReconfigVM_Task", Info("success"));
  EXPECT_EQ(Text(w.vm->SetBootOptions(Bg(), options)), "ok");
  EXPECT_EQ(w.LastElement("ReconfigVM_Task"),
            Open("ReconfigVM_Task") +
                "<_this type=\"VirtualMachine\">vm-1</_this><spec><bootOptions><bootDelay>3000</bootDelay>"
                "<efiSecureBootEnabled>true</efiSecureBootEnabled></bootOptions></spec></ReconfigVM_Task>");
  // Only the set call waits for a task. The reads before it added no collector to this count.
  EXPECT_EQ(w.Calls("CreatePropertyCollector"), 1);
}

}  // namespace
}  // namespace stratolink::object
