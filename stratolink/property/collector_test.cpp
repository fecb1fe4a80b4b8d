#include "stratolink/property/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/testing/server_text.h"
#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/soap/testing/retrieval.h"
#include "stratolink/oxla25/types/records/CancelWaitForUpdates.gen.h"
#include "stratolink/oxla25/types/records/CreatePropertyCollector.gen.h"
#include "stratolink/oxla25/types/records/InvalidArgument.gen.h"
#include "stratolink/oxla25/types/records/InvalidCollectorVersion.gen.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/NotAuthenticated.gen.h"
#include "stratolink/oxla25/types/records/ObjectUpdate.gen.h"
#include "stratolink/oxla25/types/records/PropertyChange.gen.h"
#include "stratolink/oxla25/types/records/PropertyFilterUpdate.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesEx.gen.h"
#include "stratolink/oxla25/types/records/TaskInfo.gen.h"
#include "stratolink/oxla25/types/records/TraversalSpec.gen.h"
#include "stratolink/oxla25/types/records/UpdateSet.gen.h"
#include "stratolink/oxla25/types/records/VirtualE1000.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfVirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachinePowerState.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesEx.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesExResponse.gen.h"

namespace stratolink::property {
namespace {

using namespace ::stratolink::oxla25::soap::testing;
namespace context = ::platform::context;
using namespace std::chrono_literals;

types::ManagedObjectReference Ref(std::string type, std::string value) {
  types::ManagedObjectReference r;
  r.Type = std::move(type);
  r.Value = std::move(value);
  return r;
}

// The requests of one method the stand-in received, in order.
std::vector<std::string> RequestsOf(const Standin& s, const std::string& method) {
  std::vector<std::string> out;
  for (const auto& r : s.Requests())
    if (Standin::MethodOf(r.body) == method) out.push_back(r.body);
  return out;
}

// A body that does not decode is recorded as a failure and gives a default M, so the caller's own
// expectations still run. The check is EXPECT and not ASSERT because gtest's fatal assertions need
// a function that returns void.
template <class M>
M Decoded(const std::string& envelope) {
  auto m = DecodeRequest<M>(envelope);
  EXPECT_TRUE(m) << (m ? "" : m.error().Message()) << "\n" << envelope;
  return m ? std::move(*m) : M{};
}

// A stand-in with its property collector and an API client of it.
struct World {
  // The server has to be the first member: the two initializers below dereference it, and members
  // are built in the order of declaration and destroyed in reverse, so the server outlives what
  // was made from it.
  std::unique_ptr<Standin> s = StartStandin();
  std::unique_ptr<StandinCollector> pc = ServeCollector(*s);
  std::shared_ptr<oxla25::Client> client = NewApiClient(*s);
};

// Both arguments are pasted into the XML as they are, without escaping, so they must not hold
// characters such as "<" or "&".
std::string VmObject(const std::string& id, const std::string& name) {
  return "<obj type=\"VirtualMachine\">" + id +
         "</obj><propSet><name>name</name><val xsi:type=\"xsd:string\">" + name +
         "</val></propSet>";
}

// Four references of two types have to give two property specs, in the order in which the types
// first appear, but four object specs: the repeated vm-1 is sent twice, not folded into one.
TEST(Retrieve, OnePropertySpecPerTypeAndAnObjectSpecPerReference) {
  World w;
  ServeRetrieval(*w.s, Retrieval{.objects = {VmObject("vm-1", "a")}});
  auto pc = DefaultCollector(w.client);
  struct Case {
    std::string name;
    rt::List<std::string> paths;
  } cases[] = {{"with paths", {"name", "runtime.powerState"}}, {"without paths", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::List<types::ObjectContent> got;
    // The types run VirtualMachine, HostSystem, VirtualMachine, VirtualMachine, so a merge that
    // only looked at neighbours would give three property specs instead of two.
    const rt::List<types::ManagedObjectReference> objs = {
        Ref("VirtualMachine", "vm-1"), Ref("HostSystem", "host-1"), Ref("VirtualMachine", "vm-2"),
        Ref("VirtualMachine", "vm-1")};
    ASSERT_TRUE(pc->Retrieve(context::Context::Background(), objs, c.paths, &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Obj, Ref("VirtualMachine", "vm-1"));
    auto req =
        Decoded<types::RetrievePropertiesEx>(RequestsOf(*w.s, "RetrievePropertiesEx").back());
    // The request must address the server's own root collector, since this handle is the default
    // collector and not a private one.
    EXPECT_EQ(req.This, w.pc->Root());
    ASSERT_EQ(req.SpecSet.size(), 1u);
    const types::PropertyFilterSpec& spec = req.SpecSet[0];
    ASSERT_EQ(spec.PropSet.size(), 2u);
    EXPECT_EQ(spec.PropSet[0].Type, "VirtualMachine");
    EXPECT_EQ(spec.PropSet[1].Type, "HostSystem");
    for (const auto& ps : spec.PropSet) {
      EXPECT_EQ(ps.PathSet, c.paths);
      // No paths means all properties, and that has to be said by setting All to true. With paths,
      // All must be left out altogether, not sent as false.
      if (c.paths.empty()) {
        ASSERT_TRUE(ps.All);
        EXPECT_TRUE(*ps.All);
      } else {
        EXPECT_FALSE(ps.All);
      }
    }
    ASSERT_EQ(spec.ObjectSet.size(), 4u);
    for (std::size_t i = 0; i < objs.size(); ++i) {
      EXPECT_EQ(spec.ObjectSet[i].Obj, objs[i]);
      // Skip is present and false here, in contrast to the specs WaitFilter::Add makes, which
      // leave it unset. The ASSERT guards the dereference that follows.
      ASSERT_TRUE(spec.ObjectSet[i].Skip);
      EXPECT_FALSE(*spec.ObjectSet[i].Skip);
    }
    EXPECT_FALSE(spec.ReportMissingObjectsInResults);
    EXPECT_EQ(req.Options.MaxObjects, 0);
  }
}

// No retrieval is served in this world, because the check of the arguments has to end the call
// before anything is sent. The empty request log proves that it did.
TEST(Retrieve, NoReferenceFailsBeforeAnyCall) {
  World w;
  auto pc = DefaultCollector(w.client);
  rt::List<types::ObjectContent> got;
  auto st = pc->Retrieve(context::Context::Background(), {}, {"name"}, &got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "object references is empty");
  EXPECT_TRUE(RequestsOf(*w.s, "RetrievePropertiesEx").empty());
}

TEST(Retrieve, TheReplyToAReadOfOneObjectIsAboutThatObject) {
  World w;
  // Both objects come back whichever is asked for, with the right one first, so a reader that only
  // looked at the first object would wrongly succeed.
  ServeRetrieval(*w.s, Retrieval{.objects = {VmObject("vm-7", "seven"), VmObject("vm-9", "nine")}});
  auto pc = DefaultCollector(w.client);
  const auto ctx = context::Context::Background();
  // The message names the object asked for and then the stranger found in the reply, each as type,
  // colon and value.
  const std::string one = "VirtualMachine:vm-7: the reply is about VirtualMachine:vm-9";
  rt::List<types::ObjectContent> contents;
  rt::List<rt::Any> records;
  oxla25::mo::VirtualMachine record;  // one record: the loader would have taken either object
  struct Case {
    std::string name;
    // Each closure picks a different overload of RetrieveOne by the type of its destination. The
    // destinations are captured by reference and live outside the table, so they must be declared
    // before it.
    std::function<errors::Status()> read;
    std::string want;
  } cases[] = {
      {"one object, into contents",
       [&] { return pc->RetrieveOne(ctx, Ref("VirtualMachine", "vm-7"), {"name"}, &contents); },
       one},
      {"one object, into records",
       [&] { return pc->RetrieveOne(ctx, Ref("VirtualMachine", "vm-7"), {"name"}, &records); },
       one},
      {"one object, into its record",
       [&] { return pc->RetrieveOne(ctx, Ref("VirtualMachine", "vm-7"), {"name"}, &record); }, one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.read();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // Of several objects asked for, the reader keeps those it wants; both asked for: both read.
  ASSERT_TRUE(pc->Retrieve(ctx, {Ref("VirtualMachine", "vm-9"), Ref("VirtualMachine", "vm-7")},
                           {"name"}, &contents));
  // The list was also the destination of the first failing case, so a size of exactly 2 shows in
  // addition that nothing of that read is left in it.
  EXPECT_EQ(contents.size(), 2u);
}

// Reads into a list of rt::Any instead of ObjectContent, so the raw reply has to go through the
// loader. What comes out is a record whose type name is the managed object's type.
TEST(Retrieve, IntoAManagedObjectRecordThroughTheLoader) {
  World w;
  ServeRetrieval(*w.s, Retrieval{.objects = {VmObject("vm-7", "seven")}});
  auto pc = DefaultCollector(w.client);
  rt::List<rt::Any> records;
  ASSERT_TRUE(pc->RetrieveOne(context::Context::Background(), Ref("VirtualMachine", "vm-7"),
                              {"name"}, &records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].IsNil());
  EXPECT_EQ(records[0].type().Name(), "VirtualMachine");
}

TEST(RetrieveProperties, MaximumObjectCountsAndContinuation) {
  World w;
  std::vector<std::string> objects;
  // The ids run from vm-1 to vm-5 in the order served, which lets the paged read below check the
  // order as well as the number of objects.
  for (int i = 1; i <= 5; ++i)
    objects.push_back(VmObject("vm-" + std::to_string(i), "m" + std::to_string(i)));
  ServeRetrieval(*w.s, Retrieval{.objects = objects});
  auto pc = DefaultCollector(w.client);
  types::RetrieveProperties req;
  // The reference is wrong on purpose: the collector has to put its own in place of whatever the
  // caller filled in, which is checked against the root collector below.
  req.This = Ref("PropertyCollector", "ignored");
  types::PropertyFilterSpec spec;
  spec.ObjectSet.push_back(types::ObjectSpec{.Obj = Ref("VirtualMachine", "vm-1")});
  req.SpecSet.push_back(spec);
  const auto ctx = context::Context::Background();

  // Without a count: no maxObjects on the wire, everything in one reply.
  auto all = pc->RetrieveProperties(ctx, req);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->Returnval.size(), 5u);
  std::string sent = RequestsOf(*w.s, "RetrievePropertiesEx").back();
  EXPECT_EQ(sent.find("maxObjects"), std::string::npos) << sent;
  EXPECT_EQ(Decoded<types::RetrievePropertiesEx>(sent).This, w.pc->Root());

  // One count: sent, and the pages it makes are followed to the end in order.
  auto paged = pc->RetrieveProperties(ctx, req, {2});
  ASSERT_TRUE(paged) << paged.error().Message();
  ASSERT_EQ(paged->Returnval.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(paged->Returnval[i].Obj.Value, "vm-" + std::to_string(i + 1));
  EXPECT_EQ(Decoded<types::RetrievePropertiesEx>(RequestsOf(*w.s, "RetrievePropertiesEx").back())
                .Options.MaxObjects,
            2);
  // Five objects in pages of 2 come as 2, 2 and 1: the first page answers the retrieval itself, so
  // two continuations are left.
  EXPECT_EQ(RequestsOf(*w.s, "ContinueRetrievePropertiesEx").size(), 2u);

  // Two counts: refused before any call.
  const std::size_t before = w.s->Requests().size();
  auto two = pc->RetrieveProperties(ctx, req, {1, 2});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "maxObjectsArgs accepts a single value");
  EXPECT_EQ(w.s->Requests().size(), before);
}

// Unlike Retrieve, which makes one property spec per type, Add does not look at what the filter
// already holds: two calls for the type Task leave two property specs beside the two object specs.
TEST(WaitFilter, AddAppendsBothSpecsEveryTime) {
  WaitFilter f;
  rt::List<rt::Iface<types::SelectionSpec>> select;
  types::TraversalSpec ts;
  ts.Type = "Folder";
  ts.Path = "childEntity";
  select.push_back(ts);
  // The first call gives paths and no selection, the second a selection and no paths, so each
  // object and property spec below shows one of the two forms. Empty paths again turn into All.
  f.Add(Ref("Task", "task-1"), "Task", {"info"}).Add(Ref("Task", "task-2"), "Task", {}, select);
  ASSERT_EQ(f.Spec.ObjectSet.size(), 2u);
  ASSERT_EQ(f.Spec.PropSet.size(), 2u);
  EXPECT_FALSE(f.Spec.ObjectSet[0].Skip);
  EXPECT_TRUE(f.Spec.ObjectSet[0].SelectSet.empty());
  EXPECT_EQ(f.Spec.ObjectSet[1].SelectSet.size(), 1u);
  EXPECT_EQ(f.Spec.PropSet[0].PathSet, (rt::List<std::string>{"info"}));
  EXPECT_FALSE(f.Spec.PropSet[0].All);
  ASSERT_TRUE(f.Spec.PropSet[1].All);
  EXPECT_TRUE(*f.Spec.PropSet[1].All);
  // Both settings start out false, so a wait judges missing properties only when the caller asks
  // for that.
  EXPECT_FALSE(f.PartialUpdates);
  EXPECT_FALSE(f.FailOnMissing);
}

// A wait on a private collector of the default one over obj's paths.
WaitFilter Watching(const types::ManagedObjectReference& obj, const rt::List<std::string>& paths) {
  WaitFilter f;
  // The property spec takes its type from the reference, so the two specs of the filter cannot
  // name different types.
  f.Add(obj, obj.Type, paths);
  return f;
}

// The first reply to a new filter holds the present value as an "enter", and later replies hold
// what changed as a "modify". The callback returns false after the first value and true after the
// second, which is what ends the wait.
TEST(WaitForUpdates, ReportsFirstWhatIsThereThenWhatChanges) {
  World w;
  const auto vm = Ref("VirtualMachine", "vm-1");
  w.pc->Set(vm, "name", rt::Any::Of(std::string("first")));
  auto pc = DefaultCollector(w.client);
  WaitFilter f = Watching(vm, {"name"});
  std::vector<std::string> names;
  std::vector<std::string> kinds;
  std::thread mover([&] {
    // The change may only come once the server holds the second request. Set any earlier, "second"
    // could already be the present value when the filter is first read, and "first" would never be
    // seen.
    ASSERT_TRUE(w.pc->AwaitHeld());
    w.pc->Set(vm, "name", rt::Any::Of(std::string("second")));
  });
  auto st = WaitForUpdates(context::Context::Background(), *pc, f,
                           [&](const rt::List<types::ObjectUpdate>& updates) {
                             for (const auto& u : updates) {
                               kinds.push_back(u.Kind.value);
                               for (const auto& c : u.ChangeSet)
                                 names.push_back(*c.Val.As<std::string>());
                             }
                             return names.size() == 2;
                           });
  // The join comes before the first fatal check: ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  mover.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"enter", "modify"}));
  // The second request asked for what changed after the first reply's version.
  auto waits = RequestsOf(*w.s, "WaitForUpdatesEx");
  // One request for each of the two replies. The callback returned true on the second, so no third
  // request may go out.
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(Decoded<types::WaitForUpdatesEx>(waits[0]).Version, "");
  EXPECT_NE(Decoded<types::WaitForUpdatesEx>(waits[1]).Version, "");
  // The private collector was made on the default one, and is gone with its filter.
  auto create =
      Decoded<types::CreatePropertyCollector>(RequestsOf(*w.s, "CreatePropertyCollector").at(0));
  EXPECT_EQ(create.This, w.pc->Root());
  EXPECT_EQ(Decoded<types::CreateFilter>(RequestsOf(*w.s, "CreateFilter").at(0)).This.Value,
            "collector-1");
  EXPECT_TRUE(w.pc->Collectors().empty());
  EXPECT_TRUE(w.pc->Filters().empty());
}

TEST(WaitForUpdates, MaxWaitSecondsEndsQuietlyAndWithoutItAnEmptyReplyIsAskedAgain) {
  World w;
  w.pc->SetSecond(10ms);
  const auto vm = Ref("VirtualMachine", "vm-1");
  w.pc->Set(vm, "name", rt::Any::Of(std::string("n")));
  auto pc = DefaultCollector(w.client);
  const auto ctx = context::Context::Background();
  {
    WaitFilter f = Watching(vm, {"name"});
    // Only this option is set. The last check of the block shows that the others stay off the wire
    // instead of going out as zeros.
    f.ServerOptions = types::WaitOptions{.MaxWaitSeconds = 3};
    int calls = 0;
    // The callback returns false on its first call, so it does not end the wait. The success comes
    // from the empty reply, which a wait with MaxWaitSeconds takes as its regular end.
    auto st = WaitForUpdates(ctx, *pc, f, [&](const auto&) { return ++calls > 5; });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(calls, 1);  // the present value; then the server's wait ran out
    auto waits = RequestsOf(*w.s, "WaitForUpdatesEx");
    // The first request brings the present value, and the second is held until the server gives up
    // and answers with nothing.
    ASSERT_EQ(waits.size(), 2u);
    auto sent = Decoded<types::WaitForUpdatesEx>(waits[1]);
    ASSERT_TRUE(sent.Options);
    EXPECT_EQ(sent.Options->MaxWaitSeconds, 3);
    EXPECT_EQ(waits[1].find("maxObjectUpdates"), std::string::npos);
  }
  {
    // Without maxWaitSeconds the wait asks for a hold of its own, so that every call ends, and
    // the empty replies that end it are followed by the same request again.
    const std::size_t before = RequestsOf(*w.s, "WaitForUpdatesEx").size();
    w.pc->Script("WaitForUpdatesEx", EmptyReply("WaitForUpdatesEx"));
    w.pc->Script("WaitForUpdatesEx", EmptyReply("WaitForUpdatesEx"));
    WaitFilter f = Watching(vm, {"name"});
    auto st = WaitForUpdates(ctx, *pc, f, [&](const auto&) { return true; });
    ASSERT_TRUE(st) << st.error().Message();
    auto waits = RequestsOf(*w.s, "WaitForUpdatesEx");
    ASSERT_EQ(waits.size(), before + 3);
    auto first = Decoded<types::WaitForUpdatesEx>(waits[before]);
    ASSERT_TRUE(first.Options);
    EXPECT_EQ(first.Options->MaxWaitSeconds, kHeldWaitSeconds);
    // An empty reply brings no new version, so each repeat must equal the first request in
    // version, options and collector. A repeat with another version could skip or repeat changes.
    for (std::size_t i = before + 1; i < waits.size(); ++i) {
      auto again = Decoded<types::WaitForUpdatesEx>(waits[i]);
      EXPECT_EQ(again.Version, first.Version);
      EXPECT_EQ(again.Options, first.Options);
      EXPECT_EQ(again.This, first.This);
    }
  }
}

TEST(WaitForUpdates, RepliesWithoutUpdateSetAreAskedAgainOnlyAfterAPause) {
  // A server that answers every wait at once without an update set: the wait asks again at a
  // bounded pace (not hundreds of times a second), and ends with its context as any other.
  World w;
  const auto vm = Ref("VirtualMachine", "vm-1");
  w.pc->Set(vm, "name", rt::Any::Of(std::string("n")));
  // This handler answers each wait, where a scripted reply would be used once. The callback is
  // therefore never the one to end the wait; only the context can.
  w.s->OnMethod("WaitForUpdatesEx", EmptyReply("WaitForUpdatesEx"));
  auto pc = DefaultCollector(w.client);
  static constexpr auto kWindow = 2s;
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "past its deadline");
    // Both rounds share one World and its request log, so the counts are taken as differences from
    // these starting values.
    const std::size_t waits = RequestsOf(*w.s, "WaitForUpdatesEx").size();
    const std::size_t cancels = RequestsOf(*w.s, "CancelWaitForUpdates").size();
    // The context with the deadline is a child of the one that can be cancelled, so either can end
    // the wait. Each round makes sure that only one of the two happens within the window.
    auto [base, cancel] = context::Context::Background().WithCancel();
    auto [ctx, expire] = base.WithTimeout(kWindow);
    std::thread canceller;
    if (cancelled) {
      // Ended by the caller first, the deadline never comes.
      std::tie(ctx, expire) = base.WithTimeout(1h);
      // The thread holds its own copy of the cancel function. It fires after the same 2 s as the
      // deadline of the other round, so the bounds on the number of requests serve both.
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(kWindow);
        cancel();
      });
    }
    WaitFilter f = Watching(vm, {"name"});
    auto st = WaitForUpdates(ctx, *pc, f, [](const auto&) { return false; });
    if (canceller.joinable()) canceller.join();
    expire();
    cancel();
    // With the pauses given below, requests go out at about 0, 0.1, 0.3, 0.7 and 1.5 s, which
    // makes five in the window. The upper bound allows one more, and the lower bound only wants
    // proof that the wait asked again.
    const std::size_t asked = RequestsOf(*w.s, "WaitForUpdatesEx").size() - waits;
    EXPECT_GE(asked, 2u) << "asked again";
    // Pauses of 0.1, 0.2, 0.4 and 0.8 s before the 2 s run out.
    EXPECT_LE(asked, 6u);
    // A cancelled wait is a success for the caller and sends the server exactly one
    // CancelWaitForUpdates. A wait past its deadline is an error and sends none.
    if (cancelled) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_EQ(RequestsOf(*w.s, "CancelWaitForUpdates").size(), cancels + 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(errors::Is(st.error(), context::DeadlineExceeded())) << st.error().Message();
      EXPECT_EQ(RequestsOf(*w.s, "CancelWaitForUpdates").size(), cancels);
    }
    EXPECT_TRUE(w.pc->Collectors().empty());
  }
}

TEST(WaitForUpdates, AnUpdateSetWithoutFilterUpdatesCallsBackOnceAndTheWaitGoesOn) {
  World w;
  const auto vm = Ref("VirtualMachine", "vm-1");
  w.pc->Set(vm, "name", rt::Any::Of(std::string("n")));
  types::WaitForUpdatesExResponse empty_set;
  // The set has a version and the truncated flag but no filter updates. That is different from a
  // reply without any update set, which never reaches the callback.
  empty_set.Returnval = types::UpdateSet{.Version = "1", .Truncated = true};
  w.pc->Script("WaitForUpdatesEx", ResponseReply(empty_set));
  auto pc = DefaultCollector(w.client);
  WaitFilter f = Watching(vm, {"name"});
  std::vector<std::size_t> sizes;
  std::vector<bool> truncated;
  auto st = WaitForUpdates(context::Context::Background(), *pc, f,
                           [&](const rt::List<types::ObjectUpdate>& u) {
                             sizes.push_back(u.size());
                             // LastTruncated is read from the caller's own filter during the
                             // callback, so the wait has to store the flag of each reply there
                             // before it calls back.
                             truncated.push_back(f.LastTruncated);
                             return true;  // ignored for the empty list
                           });
  ASSERT_TRUE(st) << st.error().Message();
  // The empty list comes from the scripted set and does not end the wait although the callback
  // returned true. The one object comes from the request after it.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(truncated, (std::vector<bool>{true, false}));
  auto waits = RequestsOf(*w.s, "WaitForUpdatesEx");
  ASSERT_EQ(waits.size(), 2u);
  // Even a set without content moves the version on: the next request must carry the "1" of the
  // empty set, not the version of the first request.
  EXPECT_EQ(Decoded<types::WaitForUpdatesEx>(waits[1]).Version, "1");
}

TEST(WaitForUpdates, FailOnMissingEndsWithThePropertysFault) {
  World w;
  const auto task = Ref("Task", "task-9");
  types::NoPermission denied;
  denied.PrivilegeId = "System.Read";
  types::LocalizedMethodFault fault;
  fault.Fault = denied;
  fault.LocalizedMessage = "Permission to perform this operation was denied.";
  w.pc->SetMissing(task, "info", fault);
  auto pc = DefaultCollector(w.client);
  const auto ctx = context::Context::Background();
  {
    WaitFilter f = Watching(task, {"info"});
    f.FailOnMissing = true;
    int calls = 0;
    // The comma expression counts the call and returns true. The count has to stay 0, as the fault
    // must end the wait before the callback sees the update.
    auto st = WaitForUpdates(ctx, *pc, f, [&](const auto&) { return ++calls, true; });
    ASSERT_FALSE(st);
    EXPECT_EQ(calls, 0);
    // The message is the name of the fault's type. The localized text set above does not appear in
    // it.
    EXPECT_EQ(st.error().Message(), "NoPermission");
    // The comparison goes by type: an empty NoPermission matches although the fault that was
    // received has its PrivilegeId set.
    EXPECT_TRUE(fault::Is(st.error(), types::NoPermission{}));
  }
  {
    // Without the setting the update with its missing set reaches the callback.
    WaitFilter f = Watching(task, {"info"});
    std::size_t missing = 0;
    auto st = WaitForUpdates(ctx, *pc, f, [&](const rt::List<types::ObjectUpdate>& u) {
      // The list is tested before its first element is read, since a callback may get a list
      // without objects, as the next block shows.
      missing = u.empty() ? 0 : u[0].MissingSet.size();
      return true;
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(missing, 1u);
  }
  {
    // A missing object is not a missing property: the filter update reaches the callback with
    // no object in it.
    const auto vm = Ref("VirtualMachine", "vm-gone");
    w.pc->Set(vm, "name", rt::Any::Of(std::string("soon gone")));
    w.pc->Remove(vm);
    WaitFilter f = Watching(vm, {"name"});
    f.FailOnMissing = true;
    std::vector<std::size_t> sizes;
    auto st = WaitForUpdates(ctx, *pc, f, [&](const rt::List<types::ObjectUpdate>& u) {
      sizes.push_back(u.size());
      return true;
    });
    ASSERT_TRUE(st) << st.error().Message();
    // One callback with no objects, and its true ends the wait. In the test with the scripted
    // empty set above, the same return value was ignored because that set held no filter update at
    // all.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0}));
  }
}

TEST(WaitForUpdatesEx, OneWaiterPerHandleTwoHandlesBothWait) {
  World w;
  auto first = DefaultCollector(w.client);
  auto second = DefaultCollector(w.client);
  auto [ctx, cancel] = context::Context::Background().WithCancel();
  // Starts a wait that only the shared context can end. The thread owns its settings and a copy of
  // the context but writes its status through the pointer, so the status may be read only after
  // the join.
  auto wait_on = [&, ctx = ctx](Collector* c, errors::Status* out) {
    return std::thread([c, out, ctx] {
      WaitSettings settings;
      *out = c->WaitForUpdatesEx(ctx, settings, [](const auto&) { return false; });
    });
  };
  errors::Status a, b;
  std::thread ta = wait_on(first.get(), &a);
  // Once the server holds the request, the first handle is sure to be waiting. Without this step
  // the second wait could win the race and be the one let in.
  ASSERT_TRUE(w.pc->AwaitHeld(1));
  // The handle that waits refuses a second waiter at once, without a call.
  const int calls = w.pc->Calls("WaitForUpdatesEx");
  WaitSettings settings;
  auto busy = first->WaitForUpdatesEx(context::Context::Background(), settings,
                                      [](const auto&) { return true; });
  ASSERT_FALSE(busy);
  // Compared by equality, so callers can rely on getting this very error. The unchanged call count
  // that follows proves that the refusal was local.
  EXPECT_TRUE(busy.error() == ErrCollectorBusy());
  EXPECT_EQ(w.pc->Calls("WaitForUpdatesEx"), calls);
  // Another handle on the same server collector waits beside it; retrievals are not held up.
  std::thread tb = wait_on(second.get(), &b);
  // Two requests held at the same moment show that the limit of one waiter belongs to the handle
  // and not to the collector on the server.
  ASSERT_TRUE(w.pc->AwaitHeld(2));
  // The retrieval below goes through the first handle while that handle is still waiting, so only
  // waits may be shut out, not other calls.
  ServeRetrieval(*w.s, Retrieval{.objects = {VmObject("vm-1", "a")}});
  rt::List<types::ObjectContent> got;
  EXPECT_TRUE(first->RetrieveOne(context::Context::Background(), Ref("VirtualMachine", "vm-1"),
                                 {"name"}, &got));
  // Both threads share this context, so one cancellation ends both waits, and each reports
  // success.
  cancel();
  ta.join();
  tb.join();
  EXPECT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(b) << b.error().Message();
  // The lock is free again.
  w.pc->Script("WaitForUpdatesEx", ResponseReply(types::WaitForUpdatesExResponse{}));
  // With a MaxWaitSeconds of 0 the empty scripted reply ends the wait with success instead of
  // being asked again. A handle that was still locked would answer with the busy error.
  settings.ServerOptions = types::WaitOptions{.MaxWaitSeconds = 0};
  EXPECT_TRUE(first->WaitForUpdatesEx(context::Context::Background(), settings,
                                      [](const auto&) { return true; }));
}

TEST(WaitForUpdates, CancelSendsCancelWaitForUpdatesADeadlineDoesNot) {
  World w;
  const auto vm = Ref("VirtualMachine", "vm-1");
  w.pc->Set(vm, "name", rt::Any::Of(std::string("n")));
  auto pc = DefaultCollector(w.client);
  {
    auto [ctx, cancel] = context::Context::Background().WithCancel();
    std::thread canceller([&, cancel = cancel] {
      // The cancellation has to find a request the server is holding. Coming earlier, it could end
      // the wait before there was anything on the server to cancel.
      ASSERT_TRUE(w.pc->AwaitHeld());
      cancel();
    });
    WaitFilter f = Watching(vm, {"name"});
    auto st = WaitForUpdates(ctx, *pc, f, [](const auto&) { return false; });
    canceller.join();
    EXPECT_TRUE(st) << st.error().Message();
    auto cancels = RequestsOf(*w.s, "CancelWaitForUpdates");
    ASSERT_EQ(cancels.size(), 1u);
    // The cancellation has to name the private collector the wait runs on. Sent to the default
    // collector it would be about other waits.
    EXPECT_EQ(Decoded<types::CancelWaitForUpdates>(cancels[0]).This.Value, "collector-1");
    // The teardown went out after the cancellation, on a context of its own.
    EXPECT_TRUE(w.pc->Collectors().empty());
  }
  {
    // Nothing changes the name after the first reply, so the next request is still held when the
    // 200 ms are over.
    auto [ctx, cancel] = context::Context::Background().WithTimeout(200ms);
    WaitFilter f = Watching(vm, {"name"});
    auto st = WaitForUpdates(ctx, *pc, f, [](const auto&) { return false; });
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), context::DeadlineExceeded())) << st.error().Message();
    // The log still holds the one cancellation of the block above, so a count of 1 means that this
    // wait added none.
    EXPECT_EQ(RequestsOf(*w.s, "CancelWaitForUpdates").size(), 1u);  // none more
    EXPECT_TRUE(w.pc->Collectors().empty());
  }
}

TEST(WaitForUpdates, ACancelledWaitEndsAlsoWhenTheServerStopsAnswering) {
  // The server takes the cancellation and the teardown and never answers them: the caller who
  // gave up must still get its call back, with the teardown's failure.
  const auto before = TeardownTimeout();
  // The timeout is global to the process. It is made short so that the teardown, which is never
  // answered, gives up soon, and it has to be put back afterwards.
  SetTeardownTimeout(300ms);
  World w;
  const auto vm = Ref("VirtualMachine", "vm-1");
  w.pc->Set(vm, "name", rt::Any::Of(std::string("n")));
  // Both calls made after a cancellation hang, so each needs a limit of its own for the wait to
  // return.
  w.s->Hang("CancelWaitForUpdates");
  w.s->Hang("DestroyPropertyCollector");
  auto pc = DefaultCollector(w.client);
  auto [ctx, cancel] = context::Context::Background().WithCancel();
  // The status travels through a promise so that the test can give up after 20 s. Joining the
  // thread directly would hang the whole run if the wait did not return.
  std::promise<errors::Status> result;
  auto returned = result.get_future();
  std::thread waiter([&, ctx = ctx] {
    WaitFilter f = Watching(vm, {"name"});
    result.set_value(WaitForUpdates(ctx, *pc, f, [](const auto&) { return false; }));
  });
  ASSERT_TRUE(w.pc->AwaitHeld());
  cancel();
  const bool ended = returned.wait_for(20s) == std::future_status::ready;
  // Stopping the stand-in lets a hung call go, so that the thread can be joined either way.
  w.pc.reset();
  // The collector goes before the server it was made from. The waiter thread uses neither of them
  // directly, only the client's handle.
  w.s.reset();
  waiter.join();
  // Put back before the fatal checks that follow, as those return at once on failure and would
  // leave the short timeout to the tests that run later.
  SetTeardownTimeout(before);
  ASSERT_TRUE(ended) << "the cancelled wait did not return";
  auto st = returned.get();
  ASSERT_FALSE(st);
  // The deadline is the teardown's own. The caller's context was cancelled and had none, and a
  // cancellation that tears down well is reported as a success.
  EXPECT_TRUE(errors::Is(st.error(), context::DeadlineExceeded())) << st.error().Message();
}

TEST(WaitForUpdates, AStalledTeardownHoldsACallerWithADeadlineOnlyForTheGrace) {
  // The server holds the wait until the caller's 5 s are over, and never answers the teardown:
  // the caller gets its call back by its deadline and the grace, not after the teardown's 30 s.
  World w;
  const auto vm = Ref("VirtualMachine", "vm-1");
  w.pc->Set(vm, "name", rt::Any::Of(std::string("n")));
  w.s->Hang("DestroyPropertyCollector");
  auto pc = DefaultCollector(w.client);
  // Unlike a cancelled caller, one with a deadline has said how long it is ready to stay, so the
  // teardown gets only the grace beyond that point.
  auto [ctx, expire] = context::Context::Background().WithTimeout(5s);
  const auto start = std::chrono::steady_clock::now();
  std::promise<errors::Status> result;
  auto returned = result.get_future();
  std::thread waiter([&, ctx = ctx] {
    WaitFilter f = Watching(vm, {"name"});
    result.set_value(WaitForUpdates(ctx, *pc, f, [](const auto&) { return false; }));
  });
  // The waiting time is 5 s longer than the latest moment the call should end. A late return is
  // then told apart from none at all: the first fails the check of the time taken, the second this
  // one.
  const bool ended = returned.wait_for(5s + kTeardownGrace + 5s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - start;
  w.pc.reset();
  w.s.reset();
  waiter.join();
  expire();
  ASSERT_TRUE(ended) << "the wait did not return";
  // The 3 s are room for a slow machine. A teardown that ran for its full 30 s would end far
  // beyond the bound.
  EXPECT_LT(took, 5s + kTeardownGrace + 3s);
  auto st = returned.get();
  ASSERT_FALSE(st);
  // Wait and teardown both failed here, so the message begins with the teardown's part. Only that
  // beginning is compared, and the check after it looks for the deadline inside the joined error.
  EXPECT_TRUE(st.error().Message().starts_with("destroy property collector failed with"))
      << st.error().Message();
  EXPECT_TRUE(errors::Is(st.error(), context::DeadlineExceeded())) << st.error().Message();
}

TEST(TeardownContext, AFreshContextBoundByTheTimeoutAndTheCallersDeadline) {
  using Clock = std::chrono::steady_clock;
  auto [cancelled, cancel] = context::Context::Background().WithCancel();
  cancel();
  auto [soon, soon_done] = context::Context::Background().WithTimeout(1s);
  auto [far, far_done] = context::Context::Background().WithTimeout(1h);
  // The end of the teardown is counted from the caller's deadline and not from the present, so a
  // caller already 2 s late has 2 s less of the grace left.
  auto [past, past_done] = context::Context::Background().WithDeadline(Clock::now() - 2s);
  const auto now = Clock::now();
  // The expected end is the earlier of two moments: the teardown timeout counted from now, and the
  // caller's deadline plus the grace. A deadline an hour away therefore changes nothing, and a
  // cancellation counts like no deadline.
  const struct {
    const char* name;
    context::Context caller;
    Clock::time_point want;  // when the teardown's context ends
  } rows[] = {
      {"no deadline", context::Context::Background(), now + TeardownTimeout()},
      {"cancelled", cancelled, now + TeardownTimeout()},
      {"a deadline beyond the timeout", far, now + TeardownTimeout()},
      {"a deadline soon", soon, *soon.Deadline() + kTeardownGrace},
      {"a deadline past", past, *past.Deadline() + kTeardownGrace},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [ctx, done] = TeardownContext(row.caller);
    EXPECT_FALSE(ctx.Cancelled()) << "the caller's end is not the teardown's";
    ASSERT_TRUE(ctx.Deadline());
    // The context is made a little after the present was taken for the table, so the two ends can
    // differ slightly. The tolerance must stay well below the differences between the rows.
    EXPECT_LT(std::chrono::abs(*ctx.Deadline() - row.want), 1s);
    done();
  }
  soon_done();
  far_done();
  past_done();
}

TEST(WaitForUpdates, TeardownErrors) {
  const auto vm = Ref("VirtualMachine", "vm-1");
  const Reply destroy_failed =
      FaultReply(types::NotAuthenticated{}, "The session is not authenticated.");
  const Reply wait_failed =
      FaultReply(types::InvalidCollectorVersion{}, "The collector version is not valid.");
  struct Case {
    std::string name;
    // Chooses the function under test and with it what is torn down: a collector of the wait's
    // own, or only a filter on the collector that was given.
    bool private_collector;
    bool wait_fails;
    std::string want;
  } cases[] = {
      {"private collector: destroy after a good wait", true, false,
       "ServerFaultCode: The session is not authenticated."},
      {"private collector: both fail", true, true,
       "destroy property collector failed with ServerFaultCode: The session is not authenticated. "
       "after failing to "
       "wait for updates: ServerFaultCode: The collector version is not valid."},
      {"filter: destroy after a good wait", false, false,
       "ServerFaultCode: The session is not authenticated."},
      {"filter: both fail", false, true,
       "destroy property filter failed with ServerFaultCode: The session is not authenticated. "
       "after failing to "
       "wait for updates: ServerFaultCode: The collector version is not valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.pc->Set(vm, "name", rt::Any::Of(std::string("n")));
    // The scripted fault takes the place of the answer to the one destroy call this case makes.
    w.pc->Script(c.private_collector ? "DestroyPropertyCollector" : "DestroyPropertyFilter",
                 destroy_failed);
    if (c.wait_fails) w.pc->Script("WaitForUpdatesEx", wait_failed);
    auto pc = DefaultCollector(w.client);
    WaitFilter f = Watching(vm, {"name"});
    auto done = [](const auto&) { return true; };
    // Both functions are called with the same filter and callback, so what differs in the error
    // comes from the thing that was to be destroyed.
    auto st = c.private_collector ? WaitForUpdates(context::Context::Background(), *pc, f, done)
                                  : WaitForUpdatesEx(context::Context::Background(), *pc, f, done);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // When both fail, the text starts with the teardown but the error must still match the fault
    // of the wait, which is the cause a caller acts on. After a good wait the teardown's fault is
    // all there is.
    if (c.wait_fails) {
      EXPECT_TRUE(fault::Is(st.error(), types::InvalidCollectorVersion{}));
    } else {
      EXPECT_TRUE(fault::Is(st.error(), types::NotAuthenticated{}));
    }
  }
}

TEST(WaitForUpdates, FailuresToSetUpTearDownWhatWasMade) {
  const auto vm = Ref("VirtualMachine", "vm-1");
  // A well-formed envelope with an empty body. It is neither a fault nor a transport error, so the
  // client has to notice by itself that the response is absent.
  const Reply no_response{.body = Standin::Envelope("")};
  // Each row breaks one step of the setup or the wait, and destroys says what had been made by
  // then: 0 if the collector never came to be or was the caller's own, 1 if it was made before the
  // step that failed. An empty reference in the reply counts as no collector.
  struct Case {
    std::string name;
    std::string method;
    Reply reply;
    std::string want;
    bool with_filter;  // the function that makes a filter on the given collector
    int destroys;      // of the private collector
  } cases[] = {
      {"Create fails", "CreatePropertyCollector", FaultReply(types::NotAuthenticated{}, "no"),
       "ServerFaultCode: no", false, 0},
      {"Create without response", "CreatePropertyCollector", no_response,
       "CreatePropertyCollector: the reply holds no response", false, 0},
      {"CreateFilter fails", "CreateFilter", FaultReply(types::InvalidArgument{}, "bad spec"),
       "ServerFaultCode: bad spec", false, 1},
      {"CreateFilter without response", "CreateFilter", no_response,
       "CreateFilter: the reply holds no response", false, 1},
      {"Create gives an empty reference",
       "CreatePropertyCollector",
       {.body =
            Standin::Envelope("<CreatePropertyCollectorResponse xmlns=\"urn:oxla25\"><returnval "
                              "type=\"PropertyCollector\"/></CreatePropertyCollectorResponse>")},
       "CreatePropertyCollector: the reply holds no response",
       false,
       0},
      {"CreateFilter gives a number for a reference",
       "CreateFilter",
       {.body = Standin::Envelope(
            "<CreateFilterResponse xmlns=\"urn:oxla25\"><returnval xsi:type=\"xsd:int\">5"
            "</returnval></CreateFilterResponse>")},
       "xml: type int32 of CreateFilterResponse.returnval does not fit "
       "types.ManagedObjectReference",
       false,
       1},
      {"the wait without response", "WaitForUpdatesEx", no_response,
       "WaitForUpdatesEx: the reply holds no response", false, 1},
      {"a filter on the collector fails", "CreateFilter",
       FaultReply(types::InvalidArgument{}, "bad spec"), "ServerFaultCode: bad spec", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.pc->Set(vm, "name", rt::Any::Of(std::string("n")));
    w.pc->Script(c.method, c.reply);
    auto pc = DefaultCollector(w.client);
    WaitFilter f = Watching(vm, {"name"});
    auto done = [](const auto&) { return true; };
    auto st = c.with_filter ? WaitForUpdatesEx(context::Context::Background(), *pc, f, done)
                            : WaitForUpdates(context::Context::Background(), *pc, f, done);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(w.pc->Calls("DestroyPropertyCollector"), c.destroys);
    // No filter is ever destroyed by a call of its own here: either it was never made, or it goes
    // away with its private collector.
    EXPECT_EQ(w.pc->Calls("DestroyPropertyFilter"), 0);
    EXPECT_TRUE(w.pc->Collectors().empty());
  }
}

TEST(Wait, HandsEachUpdatesChangeSetToTheCallback) {
  World w;
  const auto vm = Ref("VirtualMachine", "vm-1");
  w.pc->Set(vm, "name", rt::Any::Of(std::string("n")));
  // Two properties have values but the wait asks for one, so a "name" among the changes would show
  // that the paths were not passed on.
  w.pc->Set(vm, "runtime.powerState", rt::Any::Of(types::VirtualMachinePowerState{"poweredOff"}));
  auto pc = DefaultCollector(w.client);
  std::vector<std::string> seen;
  std::thread mover([&] {
    // Held until the server keeps the second request, so that poweredOff is reported as the
    // present value before it is replaced.
    ASSERT_TRUE(w.pc->AwaitHeld());
    w.pc->Set(vm, "runtime.powerState", rt::Any::Of(types::VirtualMachinePowerState{"poweredOn"}));
  });
  auto st =
      Wait(context::Context::Background(), *pc, vm, {"runtime.powerState"},
           [&](const rt::List<types::PropertyChange>& changes) {
             for (const auto& c : changes)
               seen.push_back(c.Name + "=" + c.Val.As<types::VirtualMachinePowerState>()->value);
             // The first callback brings one change and returns false, which keeps the wait going
             // until the mover's change arrives.
             return seen.size() == 2;
           });
  mover.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"runtime.powerState=poweredOff",
                                            "runtime.powerState=poweredOn"}));
  auto filter = Decoded<types::CreateFilter>(RequestsOf(*w.s, "CreateFilter").at(0));
  ASSERT_EQ(filter.Spec.PropSet.size(), 1u);
  // Wait takes no type from its caller, so the filter's type has to come from the reference
  // itself.
  EXPECT_EQ(filter.Spec.PropSet[0].Type, "VirtualMachine");
}

/// A reply to WaitForUpdatesEx with one filter update of the objects, each with its name
/// assigned, or reported missing where missing is set.
Reply UpdateOf(std::vector<std::pair<types::ManagedObjectReference, bool>> objects) {
  types::PropertyFilterUpdate fu;
  fu.Filter = Ref("PropertyFilter", "filter-1");
  for (const auto& [obj, missing] : objects) {
    types::ObjectUpdate ou;
    ou.Kind.value = "modify";
    ou.Obj = obj;
    if (missing) {
      types::MissingProperty m;
      m.Path = "name";
      ou.MissingSet.push_back(m);
    } else {
      ou.ChangeSet.push_back(
          types::PropertyChange{.Name = "name", .Op = {"assign"}, .Val = rt::Any::Of(obj.Value)});
    }
    fu.ObjectSet.push_back(std::move(ou));
  }
  types::UpdateSet set;
  set.Version = "99";
  set.FilterSet.push_back(std::move(fu));
  return ResponseReply(types::WaitForUpdatesExResponse{.Returnval = std::move(set)});
}

// The four roads of a wait: a private collector, a filter on the given one, a private collector
// whose filter traverses, and the collector's own wait on a filter it did not make.
enum class How { kPrivate, kFilter, kTraversal, kCollector };
// The tables below run over this list, so a new road has to be added here as well as to Road and
// WaitBy. Otherwise it is never tried.
constexpr How kHows[] = {How::kPrivate, How::kFilter, How::kTraversal, How::kCollector};

const char* Road(How how) {
  // The switch has no default, which lets a compiler warn when a road is added without a name. The
  // return after it is for values that are not enumerators.
  switch (how) {
    case How::kPrivate:
      return "private collector";
    case How::kFilter:
      return "filter";
    case How::kTraversal:
      return "traversing filter";
    case How::kCollector:
      return "the collector's own wait";
  }
  return "";
}

errors::Status WaitBy(How how, Collector& pc, WaitFilter& filter, const UpdateCallback& f) {
  // Changes the caller's filter by adding a selection to its first object spec, so the filter must
  // already hold an object, as those made by Watching do, and should not be used for another wait
  // afterwards.
  if (how == How::kTraversal) {
    types::TraversalSpec ts;
    ts.Type = "VirtualMachine";
    ts.Path = "snapshot";
    filter.Spec.ObjectSet[0].SelectSet.push_back(ts);
  }
  // The private and the traversing road call the same function. They differ only in the selection
  // added above, by which the wait knows that other objects than the named one may turn up.
  switch (how) {
    case How::kPrivate:
    case How::kTraversal:
      return WaitForUpdates(context::Context::Background(), pc, filter, f);
    case How::kFilter:
      return WaitForUpdatesEx(context::Context::Background(), pc, filter, f);
    case How::kCollector:
      // The collector's own wait creates nothing on the server and takes the filter for its
      // settings alone, such as FailOnMissing. The replies in these tests are scripted, so they
      // come without a filter.
      return pc.WaitForUpdatesEx(context::Context::Background(), filter, f);
  }
  return {};
}

// What a wait hands on: of a filter it made over named objects, their updates alone, another
// object's passed over before anything of it is judged; of a filter that traverses, or of the
// collector's own wait, which knows no filter, every object the server reports.
TEST(WaitForUpdates, TheObjectsAWaitHandsOn) {
  const auto vm = Ref("VirtualMachine", "vm-1");
  const auto other = Ref("VirtualMachine", "vm-999");
  // vm-999 is never named in a filter. It must vanish where the wait made a filter over named
  // objects, and come through where a traversal may have reached it or the wait knows no filter.
  const struct {
    const char* name;
    How how;
    bool fail_on_missing;
    std::vector<Reply> replies;
    std::vector<std::string> seen;  // the objects of each callback, in turn
  } rows[] = {
      {"another's update first",
       How::kPrivate,
       false,
       {UpdateOf({{other, false}}), UpdateOf({{vm, false}})},
       {"vm-1"}},
      {"another's beside its own",
       How::kFilter,
       false,
       {UpdateOf({{other, false}, {vm, false}})},
       {"vm-1"}},
      {"another's missing property is not judged",
       How::kPrivate,
       true,
       {UpdateOf({{other, true}}), UpdateOf({{vm, false}})},
       {"vm-1"}},
      {"a filter that traverses takes what it reaches",
       How::kTraversal,
       false,
       {UpdateOf({{other, false}})},
       {"vm-999"}},
      {"the collector's own wait takes every object",
       How::kCollector,
       false,
       {UpdateOf({{other, false}})},
       {"vm-999"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.pc->Set(vm, "name", rt::Any::Of(std::string("vm-1")));
    // The replies are handed out in this order, one to each request, so a row with two of them
    // needs the wait to ask twice.
    for (const Reply& r : row.replies) w.pc->Script("WaitForUpdatesEx", r);
    auto pc = DefaultCollector(w.client);
    std::vector<std::string> seen;
    const auto f = [&](const rt::List<types::ObjectUpdate>& updates) {
      std::string objs;
      // The ids of one callback are joined by blanks, so a stranger let through beside vm-1 would
      // read "vm-999 vm-1" and not just add another entry.
      for (const auto& u : updates) objs += (objs.empty() ? "" : " ") + u.Obj.Value;
      seen.push_back(objs);
      return true;
    };
    WaitFilter filter = Watching(vm, {"name"});
    filter.FailOnMissing = row.fail_on_missing;
    errors::Status st = WaitBy(row.how, *pc, filter, f);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(seen, row.seen);
    // A reply with nothing but another object's update must be followed by a further request, not
    // by an empty callback. In the row about the missing property this also shows that
    // FailOnMissing did not end the wait.
    EXPECT_EQ(w.pc->Calls("WaitForUpdatesEx"), static_cast<int>(row.replies.size()));
  }
}

// A reply to WaitForUpdatesEx of one filter update of obj, its changes given in order as
// "<operation>" of property or as "<property> <operation>"; "@kind" starts another update of obj. A
// value "v<i>" goes with the i-th change (from 0) but a removal. What was sent goes to sent: each
// update's kind, and each change's operation and value.
Reply ChangesOf(const types::ManagedObjectReference& obj, const std::vector<std::string>& ops,
                const std::string& property, std::vector<std::string>& sent) {
  types::PropertyFilterUpdate fu;
  fu.Filter = Ref("PropertyFilter", "filter-1");
  // Counts the changes, removals included, so the number in a value tells its place: "remove" then
  // "assign" is sent as a bare removal and an assignment of "v1", not "v0".
  std::size_t i = 0;
  for (const std::string& op : ops) {
    // A change needs an update to go into, so a list that does not begin with "@kind" gets one of
    // kind "modify". An entry "@leave" opens an update and adds no change, which lets a row have
    // an update that is empty.
    if (fu.ObjectSet.empty() || op[0] == '@') {
      fu.ObjectSet.push_back(
          types::ObjectUpdate{.Kind = {op[0] == '@' ? op.substr(1) : "modify"}, .Obj = obj});
      sent.push_back(fu.ObjectSet[fu.ObjectSet.size() - 1].Kind.value);
      if (op[0] == '@') continue;
    }
    // The split is at the first blank: "config assign" is the property config, while a bare
    // "assign" is about the default property. A name with a blank in it can only be given through
    // that default.
    const std::size_t blank = op.find(' ');
    types::PropertyChange c{.Name = blank == std::string::npos ? property : op.substr(0, blank),
                            .Op = {blank == std::string::npos ? op : op.substr(blank + 1)}};
    // Only these two operations go without a value. Any other word, even one unknown to the
    // protocol such as "merge", is sent with one.
    const bool removal = c.Op.value == "remove" || c.Op.value == "indirectRemove";
    const std::string value = "v" + std::to_string(i++);
    if (!removal) c.Val = rt::Any::Of(value);
    // Written in the very form the callbacks below write what they see, so the two lists can be
    // compared directly. "remove", "assign" gives "modify", "remove", "assign v1".
    sent.push_back(c.Op.value + (removal ? "" : " " + value));
    fu.ObjectSet[fu.ObjectSet.size() - 1].ChangeSet.push_back(std::move(c));
  }
  types::UpdateSet set;
  set.Version = "2";
  set.FilterSet.push_back(std::move(fu));
  return ResponseReply(types::WaitForUpdatesExResponse{.Returnval = std::move(set)});
}

// The ops of ChangesOf as they are and, when they name no update of their own, each change in an
// update of the object of its own: both read as one change set.
std::vector<std::vector<std::string>> AsOneAndSplit(const std::vector<std::string>& ops) {
  std::vector<std::vector<std::string>> out{ops};
  // Rows that name their own updates are about just that arrangement, so splitting them further
  // would test something else.
  if (std::any_of(ops.begin(), ops.end(), [](const std::string& op) { return op[0] == '@'; }))
    return out;
  std::vector<std::string> split;
  // Every change gets a "@modify" before it: {"remove", "assign"} becomes {"@modify", "remove",
  // "@modify", "assign"}. The list doubles in length, by which the callers tell the two forms
  // apart in their traces.
  for (const std::string& op : ops) {
    split.push_back("@modify");
    split.push_back(op);
  }
  out.push_back(std::move(split));
  return out;
}

// A change set gives each property one value at most: two values of one name leave the reader
// to pick one, and end the wait. A change that takes the value away ("remove", "indirectRemove")
// beside one that gives it has one meaning, taken in order, and so have the updates of an object
// that leaves and enters again: the wait hands the changes on as they came, on every road, the
// changes in one update of the object or each in one of its own. A value of a path is one of every
// path under it (after a "." or a "[" of its own), in either order, and its removal takes those
// away too.
TEST(WaitForUpdates, AChangeSetGivesEachPropertyOneValue) {
  const auto vm = Ref("VirtualMachine", "vm-1");
  const auto gives = [](const std::string& name, int n) {
    return "VirtualMachine:vm-1: the update gives " + name + " " + std::to_string(n) + " values";
  };
  const std::string two = gives("name", 2);
  // The second path lies above the first. In byte order "!" sorts before ".", so a name like
  // "summary.runtime!" falls between the two, and a check that compared only neighbours in a
  // sorted list would miss that they are related.
  const std::string power = "summary.runtime.powerState", runtime = "summary.runtime";
  const std::string device = "config.hardware.device";
  // A value adds one to the count of its path and of the paths under it, and a removal sets them
  // back to none. The highest count reached decides: assign, assign, remove, assign goes 1, 2, 0,
  // 1 and is refused for the 2, while assign, remove, assign never passes 1.
  const struct {
    const char* name;
    // The operations on "name", in order; a value goes with every one but a removal. "@kind"
    // starts another update of the object.
    std::vector<std::string> ops;
    std::string error;  // empty: the callback gets the changes as they came
    std::string property = "name";
  } rows[] = {
      {"removed, then assigned", {"remove", "assign"}, ""},
      {"assigned, then removed", {"assign", "remove"}, ""},
      {"removed indirectly, then assigned", {"indirectRemove", "assign"}, ""},
      {"removed twice, then added", {"remove", "indirectRemove", "add"}, ""},
      {"removed alone", {"remove"}, ""},
      {"left, then entered", {"@leave", "@enter", "assign"}, ""},
      {"modified, then left", {"assign", "@leave"}, ""},
      {"assigned, removed, assigned", {"assign", "remove", "assign"}, ""},
      {"assigned, removed indirectly, added", {"assign", "indirectRemove", "add"}, ""},
      {"assigned and removed three times",
       {"assign", "remove", "assign", "remove", "assign", "remove"},
       ""},
      {"two properties, a value each", {"assign", "config assign"}, ""},
      {"assigned twice", {"assign", "assign"}, two},
      {"assigned, removed, assigned twice", {"assign", "remove", "assign", "assign"}, two},
      {"assigned twice, removed, assigned", {"assign", "assign", "remove", "assign"}, two},
      {"a removal of another property between", {"assign", "config remove", "assign"}, two},
      {"added, then assigned", {"add", "assign"}, two},
      {"added twice", {"add", "add"}, two},
      {"an operation nobody knows gives a value", {"merge", "assign"}, two},
      {"assigned three times", {"assign", "assign", "assign"}, gives("name", 3)},
      {"assigned in two updates of the object", {"assign", "@modify", "assign"}, two},
      {"entered twice", {"@enter", "assign", "@enter", "assign"}, two},
      {"assigned, left, entered", {"assign", "@leave", "@enter", "assign"}, two},
      {"a server's long unprintable name assigned twice: quoted and cut",
       {"assign", "assign"},
       "VirtualMachine:vm-1: the update gives " + ::platform::testing::HugeShown() + " 2 values",
       ::platform::testing::kHugeServerText},
      // A path and a path above it.
      {"a path, then the path above it", {power + " assign", runtime + " assign"}, gives(power, 2)},
      {"the path above, then a path under it",
       {runtime + " assign", power + " assign"},
       gives(power, 2)},
      {"a path, then a path two above it", {power + " assign", "summary assign"}, gives(power, 2)},
      {"a path between two values of the path above",
       {runtime + " assign", power + " assign", runtime + " assign"},
       gives(power, 3)},
      {"a path, its removal, the path above",
       {power + " assign", power + " remove", runtime + " assign"},
       ""},
      {"a path, the removal of the path above, the path above",
       {power + " assign", runtime + " remove", runtime + " assign"},
       ""},
      {"a path, the removal of the path above, the path",
       {power + " assign", runtime + " indirectRemove", power + " assign"},
       ""},
      {"the path above, a removal of a path under it, that path",
       {runtime + " assign", power + " remove", power + " assign"},
       ""},
      {"the path above, a removal of a path under it, the path above: still two",
       {runtime + " assign", power + " remove", runtime + " assign"},
       gives(runtime, 2)},
      {"two paths under one removed path above",
       {runtime + ".host assign", runtime + " remove", power + " assign", runtime + ".host assign"},
       ""},
      {"paths side by side under one path", {power + " assign", runtime + ".host assign"}, ""},
      {"a name that merely begins with the path",
       {runtime + " assign", runtime + "X assign", runtime + "X2.powerState assign"},
       ""},
      {"a name between them in byte order hides nothing",
       {power + " assign", runtime + "! assign", runtime + "!x assign", runtime + " assign"},
       gives(power, 2)},
      // Indexed paths: a list and its elements.
      {"an element, then the list",
       {device + "[4000] assign", device + " assign"},
       gives(device + "[4000]", 2)},
      {"the list, then an element's item",
       {device + " assign", device + "[4000].backing assign"},
       gives(device + "[4000].backing", 2)},
      {"an element, then its item",
       {device + "[4000] assign", device + "[4000].backing assign"},
       gives(device + "[4000].backing", 2)},
      {"two elements", {device + "[4000] assign", device + "[4001] assign"}, ""},
      {"an element whose key begins with another's",
       {device + "[40001] assign", device + "[4000] assign", device + "[4000].backing remove",
        device + "[40001].backing remove"},
       ""},
      {"an element, the list removed, the list",
       {device + "[4000] assign", device + " remove", device + " assign"},
       ""},
      {"a key with a dot is no path of its own",
       {"config.extraConfig[\"a.b\"].value assign", "config.extraConfig[\"a assign"},
       ""},
      {"an item under a key with a dot",
       {"config.extraConfig[\"a.b\"] assign", "config.extraConfig[\"a.b\"].value assign"},
       gives("config.extraConfig[\"a.b\"].value", 2)},
  };
  // Each row runs by all four roads and, where it can be split, in both forms. A fatal check
  // leaves the whole test, so the trace is what tells which combination failed.
  for (How how : kHows) {
    for (const auto& row : rows) {
      for (const std::vector<std::string>& ops : AsOneAndSplit(row.ops)) {
        SCOPED_TRACE(std::string(Road(how)) + ": " + row.name +
                     (ops.size() == row.ops.size() ? "" : ", each change in an update of its own"));
        World w;
        w.pc->Set(vm, "name", rt::Any::Of(std::string("vm-1")));
        std::vector<std::string> sent;
        // The scripted reply bypasses the filter, so rows may report properties that the wait
        // never asked for.
        w.pc->Script("WaitForUpdatesEx", ChangesOf(vm, ops, row.property, sent));
        auto pc = DefaultCollector(w.client);
        std::vector<std::string> seen;
        WaitFilter filter = Watching(vm, {"name"});
        errors::Status st =
            WaitBy(how, *pc, filter, [&](const rt::List<types::ObjectUpdate>& updates) {
              for (const auto& u : updates) {
                seen.push_back(u.Kind.value);
                for (const auto& c : u.ChangeSet) {
                  // Null for a removal, which has no value, and then only the operation is
                  // written, as in the list of what was sent.
                  const auto* v = c.Val.As<std::string>();
                  seen.push_back(c.Op.value + (v ? " " + *v : ""));
                }
              }
              return true;
            });
        // With no error expected, the callback must see the same kinds, operations and values in
        // the same order. That includes the split form, as the wait itself neither merges updates
        // nor drops changes.
        if (row.error.empty()) {
          ASSERT_TRUE(st) << st.error().Message();
          EXPECT_EQ(seen, sent);
        } else {
          ASSERT_FALSE(st);
          EXPECT_EQ(st.error().Message(), row.error);
          // The set is judged as a whole before anything is handed on, so the callback must not
          // have seen even the changes that come before the conflict.
          EXPECT_TRUE(seen.empty());
        }
      }
    }
  }
}

// A reply to WaitForUpdatesEx of one filter update of obj with the changes in order: in one
// update of the object, or (split) each in an update of its own.
Reply TypedChangesOf(const types::ManagedObjectReference& obj,
                     const std::vector<types::PropertyChange>& changes, bool split) {
  types::PropertyFilterUpdate fu;
  fu.Filter = Ref("PropertyFilter", "filter-1");
  for (const types::PropertyChange& c : changes) {
    // Without split the condition holds only for the first change, and the rest join its update.
    // With split it holds each time. An empty list of changes gives a filter update without
    // objects.
    if (fu.ObjectSet.empty() || split)
      fu.ObjectSet.push_back(types::ObjectUpdate{.Kind = {"modify"}, .Obj = obj});
    fu.ObjectSet[fu.ObjectSet.size() - 1].ChangeSet.push_back(c);
  }
  types::UpdateSet set;
  set.Version = "2";
  set.FilterSet.push_back(std::move(fu));
  return ResponseReply(types::WaitForUpdatesExResponse{.Returnval = std::move(set)});
}

// The value is nil unless given, which is the form a removal takes.
types::PropertyChange Change(std::string name, std::string op, rt::Any val = {}) {
  return types::PropertyChange{.Name = std::move(name), .Op = {std::move(op)}, .Val = std::move(val)};
}

types::TaskInfo TaskState(const std::string& state, bool failed = false) {
  types::TaskInfo info;
  info.State.value = state;
  // Only the text is filled in, not the fault inside. Shown looks at nothing but whether Error is
  // present.
  if (failed) info.Error = types::LocalizedMethodFault{.LocalizedMessage = "it broke"};
  return info;
}

// A network card of the key, on the unit.
types::VirtualE1000 Card(std::int32_t key, std::int32_t unit) {
  types::VirtualE1000 card;
  // Key and unit belong to the innermost base record, which the card holds by way of its ethernet
  // card record. The list and its keyed paths work on that base.
  card.VirtualEthernetCard.VirtualDevice.Key = key;
  card.VirtualEthernetCard.VirtualDevice.UnitNumber = unit;
  return card;
}

types::ArrayOfVirtualDevice Devices(std::initializer_list<std::pair<std::int32_t, std::int32_t>> cards) {
  types::ArrayOfVirtualDevice list;
  for (const auto& [key, unit] : cards) list.VirtualDevice.push_back(Card(key, unit));
  return list;
}

// A value as the rows below show it: a task's state and whether it holds a fault, the keys and
// units of devices, a text.
std::string Shown(const rt::Any& v) {
  // Nil gives an empty text, which the caller uses to leave out the blank before the value. The
  // casts below give null for another type, so the types are tried one after another.
  if (v.IsNil()) return "";
  if (const auto* info = v.As<types::TaskInfo>())
    return info->State.value + (info->Error ? " with a fault" : "");
  const auto device = [](const types::VirtualDevice& base) {
    // A card with key 4000 on unit 7 reads "4000@7", and once its unit has been removed "4000@-".
    return std::to_string(base.Key) + "@" + (base.UnitNumber ? std::to_string(*base.UnitNumber) : "-");
  };
  if (const auto* list = v.As<types::ArrayOfVirtualDevice>()) {
    std::string out;
    // Elements are held through an interface that may be empty, so each is tested before it is
    // read. The list's order is kept, which lets the rows check that a replaced element stays in
    // place.
    for (const auto& d : list->VirtualDevice)
      out += (out.empty() ? "" : ",") + (d.Get() ? device(*d.Get()) : "nil");
    return "[" + out + "]";
  }
  if (const auto* d = v.As<types::VirtualE1000>()) return device(rt::Get<types::VirtualDevice>(*d));
  if (const auto* state = v.As<types::TaskInfoState>()) return state->value;
  if (const auto* text = v.As<std::string>()) return *text;
  if (const auto* n = v.As<std::int32_t>()) return std::to_string(*n);
  // A type the rows do not expect shows up by its name in the failed comparison instead of passing
  // as an empty value.
  return "a " + std::string(v.type().Name());
}

// What a waiter is handed (HandChanges) is what the object holds after the change set, in its
// order, on every road: a change of a path under a value given before it goes into that value, so
// that whoever reads the value reads the last word, and what the value has no place for stays
// beside it.
TEST(WaitForUpdates, AWaiterReadsWhatTheObjectHoldsAfterTheChangeSet) {
  const auto task = Ref("Task", "task-1");
  const auto vm = Ref("VirtualMachine", "vm-1");
  const std::string device = "config.hardware.device";
  const auto state = [](const char* s) { return rt::Any::Of(types::TaskInfoState{s}); };
  // Many rows remove a path before giving it again. That step is needed: a record and a value of a
  // path under it, with no removal between, would be two values of one path and end the wait. The
  // removal and the new value are then both worked into the record, so {4000, 1} replaced by
  // {4000, 7} is handed on as one assignment of the list with 4000@7 in its old place.
  const struct {
    const char* name;
    types::ManagedObjectReference obj;
    std::vector<types::PropertyChange> changes;
    std::vector<std::string> seen;  // "<name> <operation>[ <value>]" of each change handed on
  } rows[] = {
      {"a record, a removal of a path under it, that path again",
       task,
       {Change("info", "assign", rt::Any::Of(TaskState("success"))), Change("info.state", "remove"),
        Change("info.state", "assign", state("error"))},
       {"info assign error"}},
      {"a record, then a path under it removed",
       task,
       {Change("info", "assign", rt::Any::Of(TaskState("error", true))), Change("info.error", "remove")},
       {"info assign error"}},
      {"the record given again after the path under it",
       task,
       {Change("info.state", "assign", state("error")), Change("info", "remove"),
        Change("info", "assign", rt::Any::Of(TaskState("success")))},
       {"info assign success"}},
      {"a removal of the record above, then a path under it: nothing to go into",
       task,
       {Change("info", "remove"), Change("info.state", "assign", state("error"))},
       {"info remove", "info.state assign error"}},
      {"a path the record's kind does not have stays beside it",
       task,
       {Change("info", "assign", rt::Any::Of(TaskState("success"))), Change("info.nosuch", "remove"),
        Change("info.nosuch", "assign", rt::Any::Of(std::string("x")))},
       {"info assign success", "info.nosuch assign x"}},
      {"a value of another type stays beside the record, which keeps its own",
       task,
       {Change("info", "assign", rt::Any::Of(TaskState("success"))), Change("info.state", "remove"),
        Change("info.state", "assign", rt::Any::Of(std::int32_t{7}))},
       {"info assign success", "info.state assign 7"}},
      {"a text is no record",
       task,
       {Change("info", "assign", rt::Any::Of(std::string("v0"))), Change("info.state", "remove"),
        Change("info.state", "assign", state("error"))},
       {"info assign v0", "info.state assign error"}},
      // Keyed elements of a list.
      {"an element replaced keeps its place",
       vm,
       {Change(device, "assign", rt::Any::Of(Devices({{4000, 1}, {4001, 2}}))),
        Change(device + "[4000]", "remove"),
        Change(device + "[4000]", "assign", rt::Any::Of(Card(4000, 7)))},
       {device + " assign [4000@7,4001@2]"}},
      {"an element removed",
       vm,
       {Change(device, "assign", rt::Any::Of(Devices({{4000, 1}, {4001, 2}, {4002, 3}}))),
        Change(device + "[4001]", "remove")},
       {device + " assign [4000@1,4002@3]"}},
      {"an element added",
       vm,
       {Change(device, "assign", rt::Any::Of(Devices({{4000, 1}}))), Change(device + "[4005]", "remove"),
        Change(device + "[4005]", "add", rt::Any::Of(Card(4005, 9)))},
       {device + " assign [4000@1,4005@9]"}},
      {"an element's item",
       vm,
       {Change(device, "assign", rt::Any::Of(Devices({{4000, 1}, {4001, 2}}))),
        Change(device + "[4001].unitNumber", "remove"),
        Change(device + "[4001].unitNumber", "assign", rt::Any::Of(std::int32_t{5}))},
       {device + " assign [4000@1,4001@5]"}},
      {"an element's item removed",
       vm,
       {Change(device, "assign", rt::Any::Of(Devices({{4000, 1}}))),
        Change(device + "[4000].unitNumber", "remove")},
       {device + " assign [4000@-]"}},
      {"an item of an element no key names stays beside the list",
       vm,
       {Change(device, "assign", rt::Any::Of(Devices({{4000, 1}}))),
        Change(device + "[400].unitNumber", "remove")},
       {device + " assign [4000@1]", device + "[400].unitNumber remove"}},
      {"a key that is text names no numbered element",
       vm,
       {Change(device, "assign", rt::Any::Of(Devices({{4000, 1}}))),
        Change(device + "[\"4000\"].unitNumber", "remove")},
       {device + " assign [4000@1]", device + "[\"4000\"].unitNumber remove"}},
  };
  for (How how : kHows) {
    for (const auto& row : rows) {
      // Split or not, the outcome must be the same, so the changes have to be gathered over all
      // updates of the object before a value is worked on.
      for (bool split : {false, true}) {
        SCOPED_TRACE(std::string(Road(how)) + ": " + row.name +
                     (split ? ", each change in an update of its own" : ""));
        World w;
        w.pc->Set(vm, "name", rt::Any::Of(std::string("vm-1")));
        w.pc->Script("WaitForUpdatesEx", TypedChangesOf(row.obj, row.changes, split));
        auto pc = DefaultCollector(w.client);
        std::vector<std::string> seen;
        // The same two paths serve rows about a task and rows about a machine. The scripted reply
        // does not depend on them.
        WaitFilter filter = Watching(row.obj, {"info", "config"});
        errors::Status st =
            WaitBy(how, *pc, filter, [&](const rt::List<types::ObjectUpdate>& updates) {
              // The wait passes on the raw updates, and it is HandChanges that works the later
              // changes into the earlier values. Its result is returned to the wait, so the inner
              // callback's true ends both.
              return HandChanges(updates, [&](const rt::List<types::PropertyChange>& changes) {
                for (const auto& c : changes) {
                  const std::string v = Shown(c.Val);
                  // A change without a value is written without a trailing blank, so a removal
                  // that stays beside its record reads "config.hardware.device[400].unitNumber
                  // remove".
                  seen.push_back(c.Name + " " + c.Op.value + (v.empty() ? "" : " " + v));
                }
                return true;
              });
            });
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_EQ(seen, row.seen);
      }
    }
  }
}

// What the changes of an object come to, as Wait hands them on: each change that no later change
// of its path, or of a path above it, undoes, in the order of those changes, an object's updates
// (one that leaves and enters again, or each change in an update of its own) taken as one.
TEST(Wait, HandsWhatEachObjectsChangesComeTo) {
  const auto vm = Ref("VirtualMachine", "vm-1");
  const std::string power = "summary.runtime.powerState", runtime = "summary.runtime";
  const std::string device = "config.hardware.device";
  // The values sent are plain texts, which have no place for a path under them, so such a change
  // stays beside the value above it. Of "name assign", "config assign", "name remove" the first is
  // undone by the third, which leaves config with v1 and then the removal, in the order of the
  // changes that survive.
  const struct {
    const char* name;
    // "<property> <operation>" in order; a value goes with every one but a removal. "@kind"
    // starts another update of the object.
    std::vector<std::string> ops;
    std::vector<std::string> seen;
  } rows[] = {
      {"removed, then assigned", {"name remove", "name assign"}, {"name assign v1"}},
      {"assigned, then removed", {"name assign", "name remove"}, {"name remove"}},
      {"removed twice, then added",
       {"name remove", "name indirectRemove", "name add"},
       {"name add v2"}},
      {"assigned, removed, assigned: the last value",
       {"name assign", "name remove", "name assign"},
       {"name assign v2"}},
      {"left, then entered", {"@leave", "@enter", "name assign"}, {"name assign v0"}},
      {"another property between: the last changes in their order",
       {"name assign", "config assign", "name remove"},
       {"config assign v1", "name remove"}},
      {"two properties, one change each",
       {"config assign", "name assign"},
       {"config assign v0", "name assign v1"}},
      {"a path, then the path above removed and given",
       {power + " assign", runtime + " remove", runtime + " assign"},
       {runtime + " assign v2"}},
      {"a path, then the path above removed",
       {power + " assign", runtime + " remove"},
       {runtime + " remove"}},
      {"a path removed, then the path above given",
       {power + " assign", power + " remove", runtime + " assign"},
       {runtime + " assign v2"}},
      {"the path above, then a path under it removed and given",
       {runtime + " assign", power + " remove", power + " assign"},
       {runtime + " assign v0", power + " assign v2"}},
      {"the path above, then a path under it removed",
       {runtime + " assign", power + " remove"},
       {runtime + " assign v0", power + " remove"}},
      {"a name that merely begins with the path stays",
       {runtime + "X assign", runtime + " remove"},
       {runtime + "X assign v0", runtime + " remove"}},
      {"an element, then the list removed and given",
       {device + "[4000] assign", device + " remove", device + " assign"},
       {device + " assign v2"}},
      {"an element whose key begins with another's stays",
       {device + "[40001] assign", device + "[4000] remove"},
       {device + "[40001] assign v0", device + "[4000] remove"}},
  };
  for (const auto& row : rows) {
    for (const std::vector<std::string>& ops : AsOneAndSplit(row.ops)) {
      SCOPED_TRACE(std::string(row.name) +
                   (ops.size() == row.ops.size() ? "" : ", each change in an update of its own"));
      World w;
      w.pc->Set(vm, "name", rt::Any::Of(std::string("vm-1")));
      std::vector<std::string> sent;
      // The default property is never used here, since each change in these rows names its own.
      w.pc->Script("WaitForUpdatesEx", ChangesOf(vm, ops, "name", sent));
      auto pc = DefaultCollector(w.client);
      std::vector<std::string> seen;
      // Wait is called directly, without HandChanges around the callback, so the rows show that it
      // reduces the changes by itself.
      auto st = Wait(context::Context::Background(), *pc, vm, {"name", "config"},
                     [&](const rt::List<types::PropertyChange>& changes) {
                       for (const auto& c : changes) {
                         const auto* v = c.Val.As<std::string>();
                         seen.push_back(c.Name + " " + c.Op.value + (v ? " " + *v : ""));
                       }
                       return true;
                     });
      ASSERT_TRUE(st) << st.error().Message();
      // The list compares equal in the split form too, although the numbers in the values come
      // from the changes alone: the "@modify" entries do not advance them.
      EXPECT_EQ(seen, row.seen);
    }
  }
}

}  // namespace
}  // namespace stratolink::property
