#include "stratolink/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/testing.h"
#include "platform/wait/task.h"
#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/progress/testing/recorder.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/types/records/InvalidPowerState.gen.h"
#include "stratolink/oxla25/types/records/InvalidState.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectNotFound.gen.h"
#include "stratolink/oxla25/types/records/PropertyFilterUpdate.gen.h"
#include "stratolink/oxla25/types/records/UpdateSet.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesExResponse.gen.h"

namespace stratolink::task {
namespace {

using namespace ::stratolink::oxla25::soap::testing;
namespace context = ::platform::context;
namespace progress = ::stratolink::oxla25::progress;
namespace wait = ::platform::wait;
using namespace std::chrono_literals;

types::TaskInfo Info(const std::string& state, std::int32_t progress = 0) {
  types::TaskInfo info;
  info.State.value = state;
  info.Progress = progress;
  info.DescriptionId = "VirtualMachine.powerOn";
  return info;
}

types::LocalizedMethodFault Failed() {
  types::InvalidPowerState f;
  f.RequestedState.value = "poweredOn";
  f.ExistingState.value = "poweredOn";
  types::LocalizedMethodFault lmf;
  lmf.Fault = f;
  lmf.LocalizedMessage = "The attempted operation cannot be performed in the current state (Powered on).";
  return lmf;
}

using Reports = progress::testing::Recorder;

// The reports a recorder took, once its channels are closed.
std::vector<progress::ReportRef> Closed(const Reports& r) {
  auto got = r.WhenClosed();
  EXPECT_TRUE(got.has_value()) << "the report channel was not closed";
  return got.value_or(std::vector<progress::ReportRef>{});
}

const types::TaskInfo& InfoOf(const progress::ReportRef& r) { return dynamic_cast<const Progress&>(*r).Info(); }

struct World {
  std::unique_ptr<Standin> s = StartStandin();
  std::unique_ptr<StandinCollector> pc = ServeCollector(*s);
  std::shared_ptr<oxla25::Client> client = NewApiClient(*s);

  // A private collector for one wait, as callers make them.
  std::unique_ptr<property::Collector> Private() {
    auto made = property::DefaultCollector(client)->Create(context::Context::Background());
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }
};

TEST(WaitEx, ATaskAlreadyDoneTakesOneReplyAndOneFinalReport) {
  World w;
  types::TaskInfo done = Info("success", 100);
  done.Result = rt::Any::Of(std::string("vm-42"));
  const auto task = w.pc->NewTask(done);
  auto sink = std::make_shared<Reports>();
  auto pc = w.Private();
  WaitResult r = WaitEx(context::Context::Background(), task, *pc, sink);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  ASSERT_TRUE(r.Info);
  EXPECT_EQ(r.Info->State.value, "success");
  EXPECT_EQ(r.Info->Task, task);
  EXPECT_EQ(*r.Info->Result.As<std::string>(), "vm-42");
  EXPECT_EQ(w.pc->Calls("WaitForUpdatesEx"), 1);
  auto reports = Closed(*sink);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->Percentage(), 100);
  EXPECT_EQ(reports[0]->Error(), std::nullopt);
  // The filter watched the one task's info, failing on a missing one, and is gone.
  auto filter = DecodeRequest<types::CreateFilter>(w.s->Requests().at(2).body);
  ASSERT_TRUE(filter);
  ASSERT_EQ(filter->Spec.ObjectSet.size(), 1u);
  EXPECT_EQ(filter->Spec.ObjectSet[0].Obj, task);
  EXPECT_EQ(filter->Spec.PropSet[0].Type, "Task");
  EXPECT_EQ(filter->Spec.PropSet[0].PathSet, (rt::List<std::string>{"info"}));
  EXPECT_TRUE(w.pc->Filters().empty());
}

// Moves the task through states, each seen by the wait in a reply of its own.
void MoveThrough(World& w, const types::ManagedObjectReference& task, const std::vector<types::TaskInfo>& states) {
  for (std::size_t i = 0; i < states.size(); ++i) {
    ASSERT_TRUE(w.pc->AwaitHeldCalls(static_cast<int>(i) + 1));
    w.pc->SetTaskInfo(task, states[i]);
  }
}

TEST(WaitEx, QueuedRunningThenErrorReportsAsFarAsTakenAndGivesTheTaskError) {
  World w;
  const auto task = w.pc->NewTask(Info("queued"));
  types::TaskInfo failed = Info("error", 50);
  failed.Error = Failed();
  types::LocalizableMessage description;
  description.Key = "com.corvan.power";
  description.Message = "Power on";
  failed.Description = description;
  auto sink = std::make_shared<Reports>();
  auto pc = w.Private();
  std::thread mover([&] { MoveThrough(w, task, {Info("running", 10), Info("running", 50), failed}); });
  WaitResult r = WaitEx(context::Context::Background(), task, *pc, sink);
  mover.join();
  ASSERT_TRUE(r.Info);
  EXPECT_EQ(r.Info->State.value, "error");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), Failed().LocalizedMessage);
  EXPECT_TRUE(fault::Is(*r.Err, types::InvalidPowerState{}));
  auto* task_error = errors::As<Error>(*r.Err);
  ASSERT_NE(task_error, nullptr);
  ASSERT_TRUE(task_error->Description());
  EXPECT_EQ(task_error->Description()->Key, "com.corvan.power");
  EXPECT_EQ(w.pc->Calls("WaitForUpdatesEx"), 4);
  // Progress as far as the sink was ready for it, in order, and the final report last.
  auto reports = Closed(*sink);
  ASSERT_FALSE(reports.empty());
  std::vector<float> seen;
  for (const auto& rep : reports) seen.push_back(rep->Percentage());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LE(reports.size(), 4u);
  const auto& last = reports.back();
  EXPECT_EQ(InfoOf(last).State.value, "error");
  ASSERT_TRUE(last->Error());
  EXPECT_EQ(last->Error()->Message(), Failed().LocalizedMessage);
  EXPECT_TRUE(fault::Is(*last->Error(), types::InvalidPowerState{}));
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i]->Error(), std::nullopt);
}

TEST(WaitEx, ProgressReportsNeverHoldTheWaitUp) {
  World w;
  const auto task = w.pc->NewTask(Info("queued"));
  // A sink that never reads: queued and running are dropped; the final report waits for the
  // receiver, which the test is once the wait has seen the end.
  auto sink = std::make_shared<progress::SinkFunc>([ch = progress::Channel()] { return ch; });
  progress::Channel ch = sink->Sink();
  auto pc = w.Private();
  std::thread mover([&] { MoveThrough(w, task, {Info("running", 30), Info("running", 60), Info("success", 100)}); });
  std::optional<progress::ReportRef> final;
  std::thread receiver([&] {
    ASSERT_TRUE(w.pc->AwaitHeldCalls(3));
    while (w.pc->Calls("WaitForUpdatesEx") < 4) std::this_thread::sleep_for(1ms);
    final = ch.Receive();
  });
  WaitResult r = WaitEx(context::Context::Background(), task, *pc, sink);
  mover.join();
  receiver.join();
  ASSERT_FALSE(r.Err) << r.Err->Message();
  ASSERT_TRUE(final);
  EXPECT_EQ((*final)->Percentage(), 100);
  EXPECT_EQ(ch.Receive(), std::nullopt);  // closed after the wait
}

TEST(WaitEx, ChangesThatCarryNoInfoAndOtherObjectsAreSkipped) {
  World w;
  const auto task = w.pc->NewTask(Info("success", 100));
  const auto other = types::ManagedObjectReference{.Type = "Task", .Value = "task-other"};
  auto update_of = [&](const types::ManagedObjectReference& obj, std::string op, rt::Any val) {
    types::PropertyChange c;
    c.Name = "info";
    c.Op.value = std::move(op);
    c.Val = std::move(val);
    return UpdateReply(obj, {std::move(c)});
  };
  types::TaskInfo done_elsewhere = Info("success", 100);
  // Each of these would end the wait if it counted; the collector's own reply then does.
  w.pc->Script("WaitForUpdatesEx", update_of(task, "remove", rt::Any::Of(Info("error"))));
  w.pc->Script("WaitForUpdatesEx", update_of(task, "assign", rt::Any()));
  w.pc->Script("WaitForUpdatesEx", update_of(other, "assign", rt::Any::Of(done_elsewhere)));
  for (bool with_sink : {true, false}) {
    SCOPED_TRACE(with_sink ? "with a sink" : "without a sink");
    auto sink = with_sink ? std::make_shared<Reports>() : nullptr;
    auto pc = w.Private();
    WaitResult r = WaitEx(context::Context::Background(), task, *pc, sink);
    ASSERT_FALSE(r.Err) << r.Err->Message();
    ASSERT_TRUE(r.Info);
    EXPECT_EQ(r.Info->Task, task);
    if (sink) {
      auto reports = Closed(*sink);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(InfoOf(reports[0]).Task, task);
    }
  }
  EXPECT_EQ(w.pc->Calls("WaitForUpdatesEx"), 5);
}

// A change set that gives the info and then, after a removal, a path under it again is read as
// what the task holds after it: the wait ends as the last word says, not as the first record did.
// The server's own info, which a wait that asked again would get, says the other thing.
TEST(WaitEx, TheInfoIsWhatTheLastChangesUnderItSay) {
  const auto change = [](std::string name, std::string op, rt::Any val = {}) {
    return types::PropertyChange{.Name = std::move(name), .Op = {std::move(op)}, .Val = std::move(val)};
  };
  const auto state = [](const char* s) { return rt::Any::Of(types::TaskInfoState{s}); };
  types::TaskInfo failed = Info("error");
  failed.Error = Failed();
  const struct {
    const char* name;
    std::vector<types::PropertyChange> changes;
    types::TaskInfo on_server;
    std::string state;
    std::string error;  // empty: the task succeeded
  } rows[] = {
      {"success, then the state removed and given as error",
       {change("info", "assign", rt::Any::Of(Info("success", 100))), change("info.state", "remove"),
        change("info.state", "assign", state("error"))},
       Info("success", 100),
       "error",
       "task ended in state error without a fault"},
      {"running, then the state removed and given as success",
       {change("info", "assign", rt::Any::Of(Info("running", 40))), change("info.state", "remove"),
        change("info.state", "assign", state("success"))},
       failed,
       "success",
       ""},
      {"error with a fault, then the fault removed and the state given as success",
       {change("info", "assign", rt::Any::Of(failed)), change("info.error", "remove"),
        change("info.state", "remove"), change("info.state", "assign", state("success"))},
       failed,
       "success",
       ""},
      {"running, then a fault given after its removal",
       {change("info", "assign", rt::Any::Of(Info("running"))), change("info.error", "remove"),
        change("info.error", "assign", rt::Any::Of(Failed())), change("info.state", "remove"),
        change("info.state", "assign", state("error"))},
       Info("success", 100),
       "error",
       Failed().LocalizedMessage},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    const auto task = w.pc->NewTask(row.on_server);
    w.pc->Script("WaitForUpdatesEx", UpdateReply(task, row.changes));
    auto pc = w.Private();
    WaitResult r = WaitEx(context::Context::Background(), task, *pc, nullptr);
    EXPECT_EQ(r.Info ? r.Info->State.value : "no info", row.state);
    EXPECT_EQ(r.Err ? r.Err->Message() : "", row.error);
    EXPECT_EQ(w.pc->Calls("WaitForUpdatesEx"), 1);
  }
}

TEST(WaitEx, AnUnknownStateEndsTheWaitWithTheInfo) {
  World w;
  const auto task = w.pc->NewTask(Info("paused", 20));
  auto pc = w.Private();
  auto sink = std::make_shared<Reports>();
  WaitResult r = WaitEx(context::Context::Background(), task, *pc, sink);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "unknown state: paused");
  ASSERT_TRUE(r.Info);
  EXPECT_EQ(r.Info->Progress, 20);
  // The sink is told how the wait ended.
  auto reports = Closed(*sink);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0]->Error());
  EXPECT_EQ(reports[0]->Error()->Message(), "unknown state: paused");
  EXPECT_EQ(reports[0]->Percentage(), 20);
  // A state the server fills with controls is quoted in the error.
  const auto odd = w.pc->NewTask(Info("paused\n\u202e", 20));
  EXPECT_EQ(WaitEx(context::Context::Background(), odd, *pc, nullptr).Err->Message(), "unknown state: \"paused\\n\\u202e\"");
  // However long it is, 256 bytes of it.
  const auto huge = w.pc->NewTask(Info(std::string(200'000, 'p'), 20));
  EXPECT_EQ(WaitEx(context::Context::Background(), huge, *pc, nullptr).Err->Message(),
            "unknown state: " + std::string(256, 'p') + "... (" + std::to_string(200'000 - 256) + " more bytes)");
  EXPECT_TRUE(w.pc->Filters().empty());
}

TEST(WaitEx, AnErrorStateWithoutAFaultIsStillAFailure) {
  // A server that says the task failed but not why: the caller must not take it for a success.
  World w;
  const auto task = w.pc->NewTask(Info("error", 70));
  auto pc = w.Private();
  WaitResult r = WaitEx(context::Context::Background(), task, *pc, nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "task ended in state error without a fault");
  ASSERT_TRUE(r.Info);
  EXPECT_EQ(r.Info->State.value, "error");
  EXPECT_EQ(r.Info->Progress, 70);
  EXPECT_TRUE(w.pc->Filters().empty());
}

// A sink reads the outcome from the final report alone: it carries the error the caller gets,
// also where the task's information names none.
TEST(WaitEx, TheFinalReportCarriesTheErrorTheCallerGets) {
  World w;
  const auto gone =
      FaultReply(types::ManagedObjectNotFound{}, "The object has already been deleted");
  const struct {
    const char* name;
    types::TaskInfo info;
    bool filter_teardown_fails;
    std::string error;
  } rows[] = {
      {"state error without a fault", Info("error", 70), false,
       "task ended in state error without a fault"},
      {"success, then the filter's teardown fails", Info("success", 100), true,
       "The object has already been deleted"},
      {"state error without a fault, then the filter's teardown fails", Info("error", 70), true,
       "The object has already been deleted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto task = w.pc->NewTask(row.info);
    if (row.filter_teardown_fails) w.pc->Script("DestroyPropertyFilter", gone);
    auto pc = w.Private();
    auto sink = std::make_shared<Reports>();
    WaitResult r = WaitEx(context::Context::Background(), task, *pc, sink);
    ASSERT_TRUE(r.Err);
    EXPECT_NE(r.Err->Message().find(row.error), std::string::npos) << r.Err->Message();
    auto reports = Closed(*sink);
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_TRUE(reports[0]->Error()) << "a sink would read success";
    EXPECT_EQ(reports[0]->Error()->Message(), r.Err->Message());
    EXPECT_EQ(reports[0]->Percentage(), float(row.info.Progress));
    EXPECT_EQ(InfoOf(reports[0]).State.value, row.info.State.value);
  }
}

TEST(WaitEx, ServerDataThatIsNoTaskStateEndsWithAnError) {
  World w;
  const auto task = types::ManagedObjectReference{.Type = "Task", .Value = "task-odd"};
  w.pc->Set(task, "info", rt::Any::Of(std::string("not a task info")));
  auto pc = w.Private();
  WaitResult r = WaitEx(context::Context::Background(), task, *pc, nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "task info is of type string, not TaskInfo");
  EXPECT_FALSE(r.Info);
  EXPECT_TRUE(w.pc->Filters().empty());

  // A task whose info the server reports missing: that property's fault.
  const auto gone = types::ManagedObjectReference{.Type = "Task", .Value = "task-gone"};
  types::LocalizedMethodFault missing;
  missing.Fault = types::ManagedObjectNotFound{.Obj = gone};
  w.pc->SetMissing(gone, "info", missing);
  r = WaitEx(context::Context::Background(), gone, *pc, nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(fault::Is(*r.Err, types::ManagedObjectNotFound{}));
  EXPECT_FALSE(r.Info);
}

TEST(WaitEx, ACancelledWaitWithoutAFinalStateGivesTheContextsError) {
  World w;
  for (bool seen_running : {false, true}) {
    SCOPED_TRACE(seen_running ? "after a running state" : "before any state");
    // Before any state: the task object has no info yet, so the filter's first reply is held.
    const auto task = seen_running ? w.pc->NewTask(Info("running", 40))
                                   : types::ManagedObjectReference{.Type = "Task", .Value = "task-pending"};
    if (!seen_running) w.pc->Set(task, "name", rt::Any::Of(std::string("pending")));
    auto [ctx, cancel] = context::Context::Background().WithCancel();
    const int cancels = w.pc->Calls("CancelWaitForUpdates");
    // The call the last row left held wakes on its cancel in the stand-in's own time: the hold
    // the canceller waits for must be this row's.
    ASSERT_TRUE(platform::testing::Eventually([&] { return w.pc->Held() == 0; }));
    std::thread canceller([&, cancel = cancel] {
      ASSERT_TRUE(w.pc->AwaitHeld());
      cancel();
    });
    auto pc = w.Private();
    auto sink = std::make_shared<Reports>();
    WaitResult r = WaitEx(ctx, task, *pc, sink);
    canceller.join();
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(errors::Is(*r.Err, context::Canceled())) << r.Err->Message();
    // The last info seen goes with the error.
    EXPECT_EQ(r.Info ? r.Info->State.value : "none", seen_running ? "running" : "none");
    // The server's wait was cancelled and the filter destroyed all the same.
    EXPECT_EQ(w.pc->Calls("CancelWaitForUpdates"), cancels + 1);
    EXPECT_TRUE(w.pc->Filters().empty());
    // The sink's last report says how the wait ended, whatever came before it.
    auto reports = Closed(*sink);
    ASSERT_FALSE(reports.empty());
    ASSERT_TRUE(reports.back()->Error());
    EXPECT_TRUE(errors::Is(*reports.back()->Error(), context::Canceled()));
  }
}

// The localized message is the server's text: an error shows it bounded and quoted, the fault
// keeps it whole.
TEST(Error, TheMessageIsShownBoundedAndQuoted) {
  struct Case {
    std::string message, want;
  } cases[] = {
      {Failed().LocalizedMessage, Failed().LocalizedMessage},
      {"failed\nSHA-1 Thumbprint: FA:KE", R"("failed\nSHA-1 Thumbprint: FA:KE")"},
      {std::string(1 << 20, 'm'),
       std::string(4096, 'm') + "... (" + std::to_string((1 << 20) - 4096) + " more bytes)"},
  };
  for (const auto& tc : cases) {
    types::LocalizedMethodFault lmf = Failed();
    lmf.LocalizedMessage = tc.message;
    const errors::Error err = Error::New(lmf, rt::Opt<types::LocalizableMessage>());
    EXPECT_EQ(err.Message(), tc.want);
    EXPECT_EQ(errors::As<Error>(err)->LocalizedMethodFault().LocalizedMessage, tc.message);
  }
}

TEST(Progress, PercentageDetailAndError) {
  types::TaskInfo info;
  EXPECT_EQ(Progress(info).Percentage(), 0);
  EXPECT_EQ(Progress(info).Detail(), "");
  EXPECT_EQ(Progress(info).Error(), std::nullopt);
  info.Progress = 73;
  info.Error = Failed();
  Progress p(info);
  EXPECT_EQ(p.Percentage(), 73.0f);
  EXPECT_EQ(p.Detail(), "");
  ASSERT_TRUE(p.Error());
  EXPECT_EQ(p.Error()->Message(), Failed().LocalizedMessage);
  // A fault without message gives an empty text.
  types::LocalizedMethodFault silent;
  silent.Fault = types::InvalidState{};
  EXPECT_EQ(Error::New(silent, {}).Message(), "");
  EXPECT_TRUE(fault::Is(Error::New(silent, {}), types::InvalidState{}));
}

// Fifty waits at once, each on a collector of its own over a task of its own, moved through
// queued, running and success by one thread: every wait sees its own task end, and nothing
// is left afterwards: no server collector or filter, no task, no thread.
TEST(WaitExConcurrency, FiftyWaitsOnPrivateCollectors) {
  constexpr int kWaits = 50;
  {
    // The teardown's deadlines start the process's one deadline thread, which stays: it is the
    // contexts', not a wait's.
    auto [started, stop] = context::Context::Background().WithTimeout(std::chrono::hours(1));
    stop();
  }
  const int threads = ::platform::testing::ThreadCount();
  {
    World w;
    std::vector<types::ManagedObjectReference> tasks;
    for (int i = 0; i < kWaits; ++i) tasks.push_back(w.pc->NewTask(Info("queued")));
    std::vector<WaitResult> results(kWaits);
    std::vector<std::shared_ptr<Reports>> sinks(kWaits);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaits; ++i)
      waiters.emplace_back([&, i] {
        sinks[i] = std::make_shared<Reports>();
        auto pc = w.Private();
        if (!pc) return;
        results[i] = WaitEx(context::Context::Background(), tasks[i], *pc, sinks[i]);
        EXPECT_TRUE(pc->Destroy(context::Context::Background()));
      });
    ASSERT_TRUE(w.pc->AwaitHeld(kWaits));
    for (int i = 0; i < kWaits; ++i) w.pc->SetTaskInfo(tasks[i], Info("running", i));
    for (int i = 0; i < kWaits; ++i) w.pc->SetTaskInfo(tasks[i], Info("success", 100));
    for (auto& t : waiters) t.join();
    for (int i = 0; i < kWaits; ++i) {
      ASSERT_FALSE(results[i].Err) << i << ": " << results[i].Err->Message();
      ASSERT_TRUE(results[i].Info);
      EXPECT_EQ(results[i].Info->Task, tasks[i]);
      EXPECT_EQ(results[i].Info->State.value, "success");
      auto reports = Closed(*sinks[i]);
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(InfoOf(reports.back()).Task, tasks[i]);
    }
    EXPECT_TRUE(w.pc->Collectors().empty());
    EXPECT_TRUE(w.pc->Filters().empty());
    w.client->Soap->CloseIdleConnections();
  }
  for (int i = 0; i < 200000 && wait::RunningTasks() > 0; ++i) std::this_thread::sleep_for(100us);
  EXPECT_EQ(wait::RunningTasks(), 0);
  EXPECT_LE(::platform::testing::WaitForThreadCount(threads), threads);
}

}  // namespace
}  // namespace stratolink::task
