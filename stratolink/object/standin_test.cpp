// Wrappers against the SOAP stand-in: task waits on its property collector with tasks, the
// power-on of machines on a host, and typed property replies through its paged retrieval.
#include "stratolink/object/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stratolink/fault/fault.h"
#include "stratolink/object/datacenter.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/progress/testing/recorder.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/types/records/InvalidPowerState.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectNotFound.gen.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"
#include "stratolink/oxla25/types/records/PowerOnVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/property/collector.h"
#include "stratolink/task/task.h"

namespace stratolink::object {
namespace {

namespace standin = ::stratolink::oxla25::soap::testing;
namespace progress = ::stratolink::oxla25::progress;
namespace context = ::platform::context;
namespace rt = ::platform::rtype;
using Reports = progress::testing::Recorder;
using testing::Bg;

oxtypes::TaskInfo Info(const std::string& state, std::int32_t percent = 0) {
  oxtypes::TaskInfo info;
  info.State.value = state;
  info.Progress = percent;
  return info;
}

oxtypes::LocalizedMethodFault PoweredOn() {
  oxtypes::InvalidPowerState f;
  f.ExistingState.value = "poweredOn";
  oxtypes::LocalizedMethodFault lmf;
  lmf.Fault = f;
  lmf.LocalizedMessage = "The attempted operation cannot be performed in the current state (Powered on).";
  return lmf;
}

// The default argument is evaluated at each call, so every task gets a fault of its own to move
// from. Another fault can be passed for an end that is not InvalidPowerState.
oxtypes::TaskInfo Failed(oxtypes::LocalizedMethodFault fault = PoweredOn()) {
  auto info = Info("error");
  info.Error = std::move(fault);
  return info;
}

// Gives the recorded reports once the channel is closed. Without a close it records a failed
// expectation and returns an empty list, and the test goes on, so callers check the size before
// they use back() or an index.
std::vector<progress::ReportRef> Closed(const Reports& r) {
  auto got = r.WhenClosed();
  EXPECT_TRUE(got.has_value()) << "the report channel was not closed";
  return got.value_or(std::vector<progress::ReportRef>{});
}

// Casts to a reference, so a report of another type throws std::bad_cast and fails the test
// instead of giving a null pointer.
std::string StateOf(const progress::ReportRef& r) { return dynamic_cast<const ::stratolink::task::Progress&>(*r).Info().State.value; }

// Member order matters: the collector and the client are built from *s, so s comes first, and as
// members are destroyed in reverse it also goes last.
struct World {
  std::unique_ptr<standin::Standin> s = standin::StartStandin();
  std::unique_ptr<standin::StandinCollector> pc = standin::ServeCollector(*s);
  std::shared_ptr<oxla25::Client> client = standin::NewApiClient(*s);

  std::shared_ptr<Task> NewTaskOf(oxtypes::TaskInfo info) { return NewTask(client, pc->NewTask(std::move(info))); }
  /// Moves the task through the states, each after the wait has taken the one before.
  void MoveThrough(const Task& task, const std::vector<oxtypes::TaskInfo>& states) {
    for (std::size_t i = 0; i < states.size(); ++i) {
      // State i waits for i + 1 held calls. With {running, success}, running is set after the
      // first held call and success after the second, so success can't overwrite running before
      // the wait has seen it. A failed ASSERT leaves this function only, not the test.
      ASSERT_TRUE(pc->AwaitHeldCalls(static_cast<int>(i) + 1));
      pc->SetTaskInfo(task.Reference(), states[i]);
    }
  }
};

TEST(TaskWait, QueuedRunningSuccessReportsInOrderAndClosesTheQueue) {
  World w;
  auto task = w.NewTaskOf(Info("queued"));
  auto sink = std::make_shared<Reports>();
  // WaitForResult blocks this thread until the task ends, so the states have to be changed from
  // another one.
  std::thread mover([&] { w.MoveThrough(*task, {Info("running", 40), Info("success", 100)}); });
  auto res = task->WaitForResult(Bg(), {sink});
  // Joined before the first ASSERT: that macro returns from the test on failure, and destroying a
  // thread that is still joinable calls std::terminate.
  mover.join();
  ASSERT_FALSE(res.Err) << res.Err->Message();
  ASSERT_TRUE(res.Info);
  EXPECT_EQ(res.Info->State.value, "success");
  auto reports = Closed(*sink);
  ASSERT_FALSE(reports.empty());
  std::vector<float> seen;
  for (const auto& r : reports) seen.push_back(r->Percentage());
  // Equal neighbours pass as sorted. Three states allow up to three reports, at 0, 40 and 100
  // percent; fewer are accepted, but the last must be the success.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LE(reports.size(), 3u);
  EXPECT_EQ(StateOf(reports.back()), "success");
  EXPECT_EQ(reports.back()->Detail(), "");
  EXPECT_EQ(reports.back()->Error(), std::nullopt);
  // One private collector, made for the wait and gone after it.
  EXPECT_EQ(w.pc->Calls("CreatePropertyCollector"), 1);
  EXPECT_EQ(w.pc->Calls("DestroyPropertyCollector"), 1);
  EXPECT_TRUE(w.pc->Collectors().empty());
}

TEST(TaskWait, AFinishedTaskGivesOneFinalReport) {
  World w;
  auto task = w.NewTaskOf(Info("success", 100));
  auto sink = std::make_shared<Reports>();
  auto res = task->WaitForResult(Bg(), {sink});
  ASSERT_FALSE(res.Err) << res.Err->Message();
  EXPECT_EQ(res.Info->State.value, "success");
  auto reports = Closed(*sink);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->Percentage(), 100);
  EXPECT_TRUE(task->Wait(Bg()));
}

TEST(TaskWait, AFailingTaskGivesItsFaultAsTheError) {
  World w;
  auto task = w.NewTaskOf(Failed());
  auto err = task->Wait(Bg());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), PoweredOn().LocalizedMessage);
  // The default-made InvalidPowerState has no ExistingState while the task's has "poweredOn", and
  // still they must match: the comparison goes by the kind of fault, not its values.
  EXPECT_TRUE(fault::Is(err.error(), fault::BaseMethodFault(oxtypes::InvalidPowerState{})));
  EXPECT_FALSE(fault::Is(err.error(), fault::BaseMethodFault(oxtypes::NotFound{})));
  auto res = task->WaitForResult(Bg());
  ASSERT_TRUE(res.Info);
  EXPECT_EQ(res.Info->State.value, "error");
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->Message(), PoweredOn().LocalizedMessage);
  EXPECT_NE(errors::As<::stratolink::task::Error>(*res.Err), nullptr);
  EXPECT_TRUE(w.pc->Collectors().empty());
}

TEST(TaskWait, OnlyOneSinkGetsReports) {
  World w;
  auto task = w.NewTaskOf(Info("success", 100));
  auto a = std::make_shared<Reports>();
  auto b = std::make_shared<Reports>();
  // Three lists that name no single usable sink: two sinks, none, and one null. Each wait must
  // still succeed, and with a and b given together neither is used.
  for (const Sinks& sinks : {Sinks{a, b}, Sinks{}, Sinks{nullptr}}) {
    auto res = task->WaitForResult(Bg(), sinks);
    ASSERT_FALSE(res.Err) << res.Err->Message();
    EXPECT_EQ(res.Info->State.value, "success");
  }
  EXPECT_EQ(a->Sinks(), 0);
  EXPECT_EQ(b->Sinks(), 0);
}

TEST(TaskWait, TheCollectorsEndAndItsFailures) {
  World w;
  auto gone = standin::FaultReply(oxtypes::ManagedObjectNotFound{}, "The object has already been deleted");

  // After a failed wait: both in one error that still matches the task's fault, which the sink's
  // final report carries too.
  auto failing = w.NewTaskOf(Failed());
  w.pc->Script("DestroyPropertyCollector", gone);
  auto told = std::make_shared<Reports>();
  auto res = failing->WaitForResult(Bg(), {told});
  ASSERT_TRUE(res.Err);
  // rfind with position 0 finds the prefix at the very start or not at all, so == 0 reads as
  // starts-with. The two checks below ask for both causes in the one message.
  EXPECT_EQ(res.Err->Message().rfind("destroy property collector failed with ", 0), 0u) << res.Err->Message();
  EXPECT_NE(res.Err->Message().find("The object has already been deleted"), std::string::npos);
  EXPECT_NE(res.Err->Message().find(PoweredOn().LocalizedMessage), std::string::npos);
  EXPECT_TRUE(fault::Is(*res.Err, fault::BaseMethodFault(oxtypes::InvalidPowerState{})));
  ASSERT_TRUE(res.Info);
  EXPECT_EQ(res.Info->State.value, "error");
  auto reports = Closed(*told);
  ASSERT_FALSE(reports.empty());
  ASSERT_TRUE(reports.back()->Error());
  // The returned message includes the destroy's failure, so an equal one in the sink means the
  // final report is sent after the collector's teardown, not when the task ends.
  EXPECT_EQ(reports.back()->Error()->Message(), res.Err->Message());

  // After a good wait: the destroy's error alone, and no sink reads success.
  auto done = w.NewTaskOf(Info("success", 100));
  w.pc->Script("DestroyPropertyCollector", gone);
  told = std::make_shared<Reports>();
  res = done->WaitForResult(Bg(), {told});
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(fault::Is(*res.Err, fault::BaseMethodFault(oxtypes::ManagedObjectNotFound{})));
  EXPECT_FALSE(fault::Is(*res.Err, fault::BaseMethodFault(oxtypes::InvalidPowerState{})));
  ASSERT_TRUE(res.Info);
  EXPECT_EQ(res.Info->State.value, "success");
  reports = Closed(*told);
  // One report carries both facts: the state is success, yet Error is set because the teardown
  // failed.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(StateOf(reports[0]), "success");
  ASSERT_TRUE(reports[0]->Error());
  EXPECT_EQ(reports[0]->Error()->Message(), res.Err->Message());

  // No collector: its error, nothing else asked; the sink is told that error.
  const int destroys = w.pc->Calls("DestroyPropertyCollector");
  w.pc->Script("CreatePropertyCollector", standin::FaultReply(oxtypes::NoPermission{}, "Permission to perform this operation was denied."));
  auto sink = std::make_shared<Reports>();
  res = done->WaitForResult(Bg(), {sink});
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(fault::Is(*res.Err, fault::BaseMethodFault(oxtypes::NoPermission{})));
  EXPECT_FALSE(res.Info);
  EXPECT_EQ(w.pc->Calls("DestroyPropertyCollector"), destroys);
  reports = Closed(*sink);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0]->Error());
  EXPECT_EQ(reports[0]->Error()->Message(), res.Err->Message());
}

TEST(TaskWait, EightWaitsAtOnceOnOneClient) {
  World w;
  constexpr int kWaits = 8;
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < kWaits; ++i) tasks.push_back(w.NewTaskOf(Info("running", i)));
  // Sized before the threads start: each writes its own element, so they need no lock, and the
  // vector never reallocates under them.
  std::vector<errors::Status> results(kWaits);
  std::vector<std::thread> waits;
  for (int i = 0; i < kWaits; ++i) waits.emplace_back([&, i] { results[i] = tasks[i]->Wait(Bg()); });
  // Returns once eight waits are held, so all eight private collectors must exist at the same
  // moment, which the next line counts.
  ASSERT_TRUE(w.pc->AwaitHeld(kWaits));
  EXPECT_EQ(w.pc->Collectors().size(), static_cast<std::size_t>(kWaits));
  // Even tasks fail and odd ones succeed: 0, 2, 4 and 6 against 1, 3, 5 and 7. Mixed ends let a
  // reply handed to the wrong wait show as a wrong result.
  for (int i = 0; i < kWaits; ++i) w.pc->SetTaskInfo(tasks[i]->Reference(), i % 2 ? Info("success", 100) : Failed());
  for (auto& t : waits) t.join();
  for (int i = 0; i < kWaits; ++i) {
    if (i % 2)
      EXPECT_TRUE(results[i]) << i;
    else
      EXPECT_FALSE(results[i]) << i;
  }
  EXPECT_EQ(w.pc->Calls("CreatePropertyCollector"), kWaits);
  EXPECT_EQ(w.pc->Calls("DestroyPropertyCollector"), kWaits);
  EXPECT_TRUE(w.pc->Collectors().empty());
  EXPECT_TRUE(w.pc->Filters().empty());
}

// A wait whose context is cancelled is no success: the context's error, and the collector goes.
TEST(TaskWait, ACancelledWaitEndsWithTheContextsError) {
  World w;
  auto task = w.NewTaskOf(Info("running", 30));
  auto [ctx, cancel] = Bg().WithCancel();
  auto sink = std::make_shared<Reports>();
  ::stratolink::task::WaitResult res;
  // ctx is a structured binding, so the init-capture copies it into the closure; res is shared by
  // reference and read here after the join.
  std::thread waiter([&, ctx = ctx] { res = task->WaitForResult(ctx, {sink}); });
  // Cancelling only after the wait is held ensures it has read the running state, on which the
  // checks of res.Info below depend.
  ASSERT_TRUE(w.pc->AwaitHeld());
  cancel();
  waiter.join();
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(errors::Is(*res.Err, context::Canceled())) << res.Err->Message();
  // With the last information seen: the task is still running.
  ASSERT_TRUE(res.Info);
  EXPECT_EQ(res.Info->State.value, "running");
  EXPECT_EQ(res.Info->Progress, 30);
  EXPECT_EQ(w.pc->Calls("DestroyPropertyCollector"), 1);
  EXPECT_TRUE(w.pc->Collectors().empty());
  // Called for the expectation inside it: a cancelled wait closes its sink too.
  Closed(*sink);
  EXPECT_FALSE(task->Wait(ctx));
}

TEST(TaskWait, OnTheClientsOwnCollector) {
  World w;
  auto task = w.NewTaskOf(Failed());
  auto sink = std::make_shared<Reports>();
  // The Ex variants use the client's own collector, so the counts of created and destroyed
  // collectors stay 0 for a failing and a successful task alike.
  auto res = task->WaitForResultEx(Bg(), {sink});
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(fault::Is(*res.Err, fault::BaseMethodFault(oxtypes::InvalidPowerState{})));
  EXPECT_EQ(Closed(*sink).size(), 1u);
  auto done = w.NewTaskOf(Info("success"));
  EXPECT_TRUE(done->WaitEx(Bg()));
  EXPECT_EQ(w.pc->Calls("CreatePropertyCollector"), 0);
  EXPECT_EQ(w.pc->Calls("DestroyPropertyCollector"), 0);
}

// On a host the machines are powered on one by one; one on already is passed over.
TEST(PowerOnVM, OnAHostEachMachineInTurn) {
  World w;
  w.client->ServiceContent.About.ApiType = "HostAgent";
  auto dc = NewDatacenter(w.client, oxtypes::ManagedObjectReference{"Datacenter", "ha-datacenter", ""});
  // Guards the rest: with the ApiType set above the client must count as a host, since the
  // one-by-one power-on is what is tested here.
  ASSERT_FALSE(w.client->IsBrixa());
  std::map<std::string, standin::Reply> replies;
  // The handler looks its reply up at each request, so changing the map between the calls to
  // PowerOnVM changes the answers. It captures the map by reference, hence the map is declared
  // first. at() throws for a machine with no entry.
  auto served = w.s->OnMethod("PowerOnVM_Task", [&](const ::platform::testing::server::HttpRequest& req) {
    auto vm = standin::Standin::ElementText(req.body, "_this").value_or("");
    return replies.at(vm);
  });
  auto task_reply = [&](oxtypes::TaskInfo info) {
    return standin::ResponseReply(oxtypes::PowerOnVM_TaskResponse{w.pc->NewTask(std::move(info))});
  };
  auto vms = [](std::initializer_list<const char*> ids) {
    rt::List<oxtypes::ManagedObjectReference> out;
    for (const char* id : ids) out.push_back({"VirtualMachine", id, ""});
    return out;
  };
  // Counts over the whole test and is not reset: the totals expected below are 0, 2, 3 and 4.
  auto calls = [&] {
    int n = 0;
    for (const auto& r : w.s->Requests())
      if (standin::Standin::MethodOf(r.body) == "PowerOnVM_Task") ++n;
    return n;
  };

  // Nothing to do: no call.
  auto none = dc->PowerOnVM(Bg(), {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(calls(), 0);

  // The first is on already (its task fails so), the second goes on.
  replies["vm-1"] = task_reply(Failed());
  replies["vm-2"] = task_reply(Info("success", 100));
  auto on = dc->PowerOnVM(Bg(), vms({"vm-1", "vm-2"}));
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_FALSE(*on);
  EXPECT_EQ(calls(), 2);

  // The call itself refusing is not passed over: later machines are not touched.
  replies["vm-1"] = standin::FaultReply(oxtypes::InvalidPowerState{}, "already on");
  // The same fault as in the case before, but from the call instead of its task. The count goes
  // from 2 to 3: vm-1 was asked and vm-2 was not.
  auto refused = dc->PowerOnVM(Bg(), vms({"vm-1", "vm-2"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fault::Is(refused.error(), fault::BaseMethodFault(oxtypes::InvalidPowerState{})));
  EXPECT_EQ(calls(), 3);

  // Another fault of a task stops it.
  oxtypes::LocalizedMethodFault denied;
  denied.Fault = oxtypes::NoPermission{};
  denied.LocalizedMessage = "denied";
  replies["vm-1"] = task_reply(Failed(denied));
  auto stopped = dc->PowerOnVM(Bg(), vms({"vm-1", "vm-2"}));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "denied");
  EXPECT_EQ(calls(), 4);
}

// A server that stalls holds a call only until the context's deadline.
TEST(StandinStalls, EndAtTheDeadline) {
  World w;
  auto vm = NewVirtualMachine(w.client, oxtypes::ManagedObjectReference{"VirtualMachine", "vm-1", ""});
  w.s->Hang("Destroy_Task");
  auto [ctx, cancel] = Bg().WithTimeout(std::chrono::milliseconds(200));
  auto destroyed = vm->Destroy(ctx);
  cancel();
  ASSERT_FALSE(destroyed);
  EXPECT_TRUE(errors::Is(destroyed.error(), context::DeadlineExceeded())) << destroyed.error().Message();

  // A wait whose collector cannot be made in time: the error, and nothing made.
  auto task = w.NewTaskOf(Info("running"));
  w.s->Hang("CreatePropertyCollector");
  auto [wctx, wcancel] = Bg().WithTimeout(std::chrono::milliseconds(200));
  auto waited = task->Wait(wctx);
  wcancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), context::DeadlineExceeded())) << waited.error().Message();
  EXPECT_TRUE(w.pc->Collectors().empty());
}

// A cancelled wait gets its call back also when the server answers none of the teardown: its
// private collector's destroy ends at the teardown's bound, and that failure is the error.
TEST(StandinStalls, ACancelledWaitDoesNotWaitForAServerThatStoppedAnswering) {
  // The bound is not tied to World, so it is saved here and put back before the first ASSERT,
  // which could otherwise leave the test with 300 ms still in force.
  const auto before = property::TeardownTimeout();
  property::SetTeardownTimeout(std::chrono::milliseconds(300));
  World w;
  auto task = w.NewTaskOf(Info("running"));
  w.s->Hang("CancelWaitForUpdates");
  w.s->Hang("DestroyPropertyFilter");
  w.s->Hang("DestroyPropertyCollector");
  auto [ctx, cancel] = Bg().WithCancel();
  // A future can be waited for with a time limit, which join can't: a wait that never returns
  // gives a failed check after 20 seconds, not a test that hangs.
  std::promise<::stratolink::task::WaitResult> result;
  auto returned = result.get_future();
  std::thread waiter([&, ctx = ctx] { result.set_value(task->WaitForResult(ctx)); });
  ASSERT_TRUE(w.pc->AwaitHeld());
  cancel();
  const bool ended = returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Stopping the stand-in lets the hung calls go, so that the thread can be joined either way.
  w.pc.reset();
  w.s.reset();
  waiter.join();
  property::SetTeardownTimeout(before);
  ASSERT_TRUE(ended) << "the cancelled wait did not return";
  auto res = returned.get();
  ASSERT_TRUE(res.Err);
  // ctx has no deadline and was cancelled, so DeadlineExceeded comes from the 300 ms teardown
  // bound, not from the caller's context.
  EXPECT_TRUE(errors::Is(*res.Err, context::DeadlineExceeded())) << res.Err->Message();
}

// Typed property replies served by the stand-in's retrieval.
TEST(StandinProperties, DatacenterFoldersAndChildren) {
  World w;
  const oxtypes::ManagedObjectReference dc_ref{"Datacenter", "datacenter-2", ""};
  const oxtypes::ManagedObjectReference vm_folder{"Folder", "group-v3", ""};
  auto script = testing::RetrievalOf(
      {testing::Object(dc_ref, {{"name", testing::Value(std::string("DC"))},
                                {"vmFolder", testing::Value(vm_folder)},
                                {"hostFolder", testing::Value(testing::Ref("Folder", "group-h4"))},
                                {"datastoreFolder", testing::Value(testing::Ref("Folder", "group-s5"))},
                                {"networkFolder", testing::Value(testing::Ref("Folder", "group-n6"))}})});
  standin::ServeRetrieval(*w.s, script);
  auto folders = NewDatacenter(w.client, dc_ref)->Folders(Bg());
  ASSERT_TRUE(folders) << folders.error().Message();
  // The datacenter's reference was given no inventory path; "/DC/vm" starts with the name served
  // above, while the folder's own id, group-v3, plays no part.
  EXPECT_EQ(folders->VmFolder->InventoryPath, "/DC/vm");
  EXPECT_EQ(oxtypes::String(folders->NetworkFolder->Reference()), "Folder:group-n6");

  // Served after Folders has returned, as the next retrieval asks another object, the folder
  // group-v3, for its childEntity.
  standin::ServeRetrieval(*w.s, testing::RetrievalOf({testing::Object(
                                    vm_folder, {{"childEntity", testing::Value(testing::References(
                                                                    {testing::Ref("VirtualMachine", "vm-1"),
                                                                     testing::Ref("Folder", "group-v9")}))}})}));
  auto children = folders->VmFolder->Children(Bg());
  ASSERT_TRUE(children) << children.error().Message();
  ASSERT_EQ(children->size(), 2u);
  EXPECT_EQ(oxtypes::String((*children)[1]->GetReference()), "Folder:group-v9");
}

}  // namespace
}  // namespace stratolink::object
