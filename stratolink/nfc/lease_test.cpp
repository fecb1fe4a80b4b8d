#include "stratolink/nfc/lease.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "platform/testing/log.h"
#include "platform/testing/testing.h"
#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/soap/testing/files.h"
#include "stratolink/oxla25/soap/testing/lease.h"
#include "stratolink/oxla25/types/records/ArrayOfHttpNfcLeaseDeviceUrl.gen.h"
#include "stratolink/oxla25/types/records/PropertyFilterUpdate.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesEx.gen.h"
#include "stratolink/oxla25/types/records/SystemError.gen.h"
#include "stratolink/oxla25/types/records/UpdateSet.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesExResponse.gen.h"
#include "stratolink/task/task.h"

namespace stratolink::nfc {
namespace {

using namespace ::stratolink::oxla25::soap::testing;
namespace wait = ::platform::wait;
using ::platform::testing::Eventually;
using namespace std::chrono_literals;

struct World {
  std::unique_ptr<Standin> s = StartStandin();
  std::unique_ptr<StandinCollector> pc = ServeCollector(*s);
  std::shared_ptr<oxla25::Client> client = NewApiClient(*s);
  StandinLease server{*s, *pc};
  Lease lease = NewLease(client, server.Reference());

  /// Wait in the background; the stand-in holds it until the test moves the lease.
  std::future<errors::Result<LeaseInfo>> WaitAsync(std::vector<types::OvfFileItem> items = {}) {
    // The launch policy forces a thread of its own; a deferred task would not start before get(),
    // and the check below would fail. The items are copied because the thread outlives this call's
    // parameter.
    auto f = std::async(std::launch::async, [this, items] { return lease.Wait(Bg(), items); });
    // Returning only once the call is held means that what the test sets next reaches the wait as
    // a change, not as part of its first answer.
    EXPECT_TRUE(pc->AwaitHeld()) << "the wait did not reach the server";
    return f;
  }
};

// Puts one text in both the fault and its localized message, so a test can look for the message
// and also match the fault by its SystemError type.
types::LocalizedMethodFault Fault(const std::string& message) {
  types::SystemError f;
  f.Reason = message;
  types::LocalizedMethodFault lmf;
  lmf.Fault = f;
  lmf.LocalizedMessage = message;
  return lmf;
}

// A report of a transfer at a share of its size.
class At final : public progress::Report {
 public:
  // The percentage is given on a scale of 100: 50.0f on an item of 100 bytes stands for 50 bytes.
  // An error turns the report into that of a failed transfer.
  explicit At(float pct, std::optional<errors::Error> err = std::nullopt) : pct_(pct), err_(std::move(err)) {}
  std::string Detail() const override { return ""; }
  std::optional<errors::Error> Error() const override { return err_; }
  float Percentage() const override { return pct_; }

 private:
  float pct_;
  std::optional<errors::Error> err_;
};

// After Done nothing of the updater runs: the server has the reports it had before Done, no
// item's reports are taken, and no tick reports. Done cuts a report that is out, and one whose
// request had left may still reach the server after it: the caller calls Done when the server
// recorded every report it is to see (the reporting task waits for a tick, or the server holds
// the report unanswered), and gives their number.
void ExpectStopped(const LeaseInfo& info, wait::ManualClock& clock, const StandinLease& server,
                   std::size_t reported) {
  // Compared before anything below touches the clock, so a surplus here comes from the time up to
  // the end of Done and not from a later tick.
  EXPECT_EQ(server.Percents().size(), reported) << "a report was made while Done ran";
  for (const FileItem& item : info.Items) {
    if (item.ReportChannel().Closed()) continue;
    // With nobody receiving, a send on an open channel would block for good. The short deadline
    // ends it, and kDone instead of kTaken shows that no one took the report.
    auto [late, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(20));
    EXPECT_EQ(item.ReportChannel().Send(late, std::make_shared<const At>(1.0f)), wait::Sent::kDone)
        << "an item's reports are still taken";
    cancel();
  }
  // Nothing waits for a tick, so no tick wakes anything.
  EXPECT_EQ(clock.Sleepers(), 0) << "the reporting task still waits for a tick";
  // The updater tests get a report from a step of 2 s, so 10 s would be more than enough to set
  // off another if anything still listened.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(server.Percents().size(), reported) << "a tick after Done reported";
}

// The items follow the order of the device URLs, not of the list given to Wait: disk-1 is passed
// first and comes out second. The nvram URL matches no given item and yields none, so three URLs
// make two items.
TEST(Wait, InitializingWaitsReadyGivesTheItems) {
  World w;
  types::HttpNfcLeaseInfo info;
  info.DeviceUrl.push_back(DeviceURL("/vm/disk-0", "/ovf/disk-0", "https://*/nfc/1/disk-0.vmdk", "AA:BB"));
  info.DeviceUrl.push_back(DeviceURL("/vm/nvram", "/ovf/none", "https://*/nfc/1/nvram", "CC:DD"));
  info.DeviceUrl.push_back(DeviceURL("/vm/disk-1", "/ovf/disk-1", "https://10.0.0.7:443/nfc/1/disk-1.vmdk", "EE:FF"));
  auto f = w.WaitAsync({OvfItem("/ovf/disk-1", "disk-1.vmdk", 300), OvfItem("/ovf/disk-0", "disk-0.vmdk", 100, true)});
  w.server.SetInfo(info);  // still initializing: the wait goes on
  // A second held call proves that the wait has taken in the info and gone back to the server.
  // Without it the check below could pass merely because the change had not arrived yet.
  ASSERT_TRUE(w.pc->AwaitHeldCalls(2));
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  w.server.SetState("ready");
  auto got = f.get();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Items.size(), 2u);
  EXPECT_EQ(got->Items[0].Path, "disk-0.vmdk");
  EXPECT_TRUE(got->Items[0].Create);
  EXPECT_EQ(got->Items[0].Thumbprint, "AA:BB");
  EXPECT_EQ(got->Items[1].Path, "disk-1.vmdk");
  EXPECT_EQ(got->Items[1].Thumbprint, "EE:FF");
  // "*" is the client's own host. The devices' thumbprints go with the items, not into the
  // client's pins: the endpoint's pin stays the user's.
  const std::string endpoint = w.client->Soap->URL().host;
  EXPECT_EQ(got->Items[0].URL.host, endpoint);
  EXPECT_EQ(got->Items[1].URL.host, "10.0.0.7:443");
  EXPECT_EQ((*w.client)->Thumbprint(endpoint), "");
  EXPECT_EQ((*w.client)->Thumbprint("10.0.0.7"), "");
  EXPECT_EQ(got->DeviceUrl.size(), 3u) << "the info comes with the items";
  // Each item's channel is its own and lives with it.
  EXPECT_FALSE(got->Items[0].Sink() == got->Items[1].Sink());
  // A copy of the info shares its items' channels, so an updater started on one copy hears
  // transfers made with another.
  EXPECT_TRUE(got->Items[0].Sink() == LeaseInfo(*got).Items[0].Sink());
  // Size and device id come from the item handed to Wait, since the device URL was matched to it
  // by its import key.
  EXPECT_EQ(got->Items[1].File().Size, 300);
  EXPECT_EQ(got->Items[1].File().DeviceId, "/ovf/disk-1");
}

// With no items given, each device URL becomes one. Its path is the target id or, when that is
// empty, the last part of the URL's path. Its size is the file size or, when that is 0, the total
// disk capacity: 2048 kB gives 2048 * 1024 = 2097152 bytes.
TEST(Wait, AnExportMakesItsItemsFromTheDeviceURLs) {
  World w;
  types::HttpNfcLeaseInfo info;
  info.TotalDiskCapacityInKB = 2048;
  auto disk = DeviceURL("/vm/disk-0", "", "https://*/nfc/1/disk-0.vmdk");
  disk.FileSize = 0;
  auto nvram = DeviceURL("/vm/nvram", "", "https://*/nfc/1/vm.nvram");
  nvram.TargetId = "";
  nvram.FileSize = 8684;
  disk.TargetId = "vm-disk1.vmdk";
  info.DeviceUrl.push_back(disk);
  info.DeviceUrl.push_back(nvram);
  // Info and state are both in place before the wait begins, so it can run on the test's own
  // thread without anything having to move the lease meanwhile.
  w.server.SetInfo(info);
  w.server.SetState("ready");
  auto got = w.lease.Wait(Bg(), {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Items.size(), 2u);
  EXPECT_EQ(got->Items[0].Path, "vm-disk1.vmdk");
  EXPECT_EQ(got->Items[0].Size, 2048 * 1024);
  EXPECT_EQ(got->Items[1].Path, "vm.nvram");
  EXPECT_EQ(got->Items[1].Size, 8684);
  EXPECT_EQ(got->Items[1].DeviceId, "/vm/nvram");
  EXPECT_EQ(got->Items[1].Thumbprint, "") << "exports carry no thumbprint";
}

// The lease's device URLs are what the change set leaves of them: a URL a later change replaced,
// in the info's list or in one of its elements, is not the one handed out.
TEST(Wait, AReplacedURLIsTheNewOne) {
  const std::string old_url = "https://*/nfc/1/disk-0.vmdk", new_url = "https://10.0.0.9/nfc/2/disk-0.vmdk";
  // Builds one property change; the empty default value serves the removals, which carry none.
  const auto change = [](std::string name, std::string op, rt::Any val = {}) {
    return types::PropertyChange{.Name = std::move(name), .Op = {std::move(op)}, .Val = std::move(val)};
  };
  types::HttpNfcLeaseInfo info;
  info.DeviceUrl.push_back(DeviceURL("/vm/disk-0", "/ovf/disk-0", old_url, "AA:BB"));
  types::ArrayOfHttpNfcLeaseDeviceUrl replaced;
  replaced.HttpNfcLeaseDeviceUrl.push_back(DeviceURL("/vm/disk-0", "/ovf/disk-0", new_url, "AA:BB"));
  // One element of the list is addressed by its key, quoted in brackets after the property's path;
  // a further ".url" reaches a single field of it.
  const std::string element = "info.deviceUrl[\"/vm/disk-0\"]";
  // Each row first assigns the whole info with the old URL, then removes and reassigns a smaller
  // part of it. The changes have to be applied in this order: with the first one last, the old URL
  // would win.
  const struct {
    const char* name;
    std::vector<types::PropertyChange> changes;
  } rows[] = {
      {"the list replaced",
       {change("info", "assign", rt::Any::Of(info)), change("info.deviceUrl", "remove"),
        change("info.deviceUrl", "assign", rt::Any::Of(replaced))}},
      {"the element replaced",
       {change("info", "assign", rt::Any::Of(info)), change(element, "remove"),
        change(element, "assign", rt::Any::Of(replaced.HttpNfcLeaseDeviceUrl[0]))}},
      {"the element's URL replaced",
       {change("info", "assign", rt::Any::Of(info)), change(element + ".url", "remove"),
        change(element + ".url", "assign", rt::Any::Of(new_url))}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh world for each row, so no scripted reply or lease state carries over from the row
    // before.
    World w;
    // A wait that asked again would get the old URL.
    w.server.SetInfo(info);
    w.server.SetState("ready");
    auto changes = row.changes;
    // The state travels in the same update as the info changes, so this single reply is enough to
    // end the wait.
    changes.push_back(change("state", "assign", rt::Any::Of(types::HttpNfcLeaseState{"ready"})));
    w.pc->Script("WaitForUpdatesEx", UpdateReply(w.server.Reference(), std::move(changes)));
    auto got = w.lease.Wait(Bg(), {OvfItem("/ovf/disk-0", "disk-0.vmdk", 100)});
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->Items.size(), 1u);
    EXPECT_EQ(got->Items[0].URL.host, "10.0.0.9");
    EXPECT_EQ(got->Items[0].URL.path, "/nfc/2/disk-0.vmdk");
    // One URL and not two: the reassigned list or element takes the place of the old one and is
    // not appended to it.
    ASSERT_EQ(got->DeviceUrl.size(), 1u);
    EXPECT_EQ(got->DeviceUrl[0].Url, new_url);
  }
}

// Whatever the lease moves to other than a sound ready state must end the wait with an error. The
// whole message is compared, because it repeats text that the server chose.
TEST(Wait, EndsThatAreNoReadyLease) {
  // A case's move runs once the wait is held at the server. Setting task_error asks in addition
  // that the lease's own fault can be got back out of the error.
  struct Case {
    std::string name;
    std::function<void(StandinLease&)> move;
    std::string want;
    bool task_error = false;
  };
  // A state with a line feed is quoted and escaped, so the message stays on one line. A long one
  // is cut: of 200000 bytes 256 are kept, and the message ends with "(199744 more bytes)".
  const std::vector<Case> cases = {
      {"done without error", [](StandinLease& l) { l.SetState("done"); }, "unexpected nfc lease state: done"},
      {"a state with a line feed", [](StandinLease& l) { l.SetState("done\nok"); }, "unexpected nfc lease state: \"done\\nok\""},
      {"a state of 200 kB", [](StandinLease& l) { l.SetState(std::string(200'000, 's')); },
       "unexpected nfc lease state: " + std::string(256, 's') + "... (" + std::to_string(200'000 - 256) + " more bytes)"},
      {"error with its value",
       [](StandinLease& l) {
         // The error is set before the state, so the wait cannot be shown the state "error" while
         // its fault is still missing. An error alone ends the wait too, as the next case shows.
         l.SetError(Fault("Disk is out of space."));
         l.SetState("error");
       },
       "Disk is out of space.", true},
      {"an error while initializing", [](StandinLease& l) { l.SetError(Fault("The import was cancelled.")); },
       "The import was cancelled.", true},
      {"ready without info", [](StandinLease& l) { l.SetState("ready"); }, "nfc lease is ready without info"},
      {"a state that is no state",
       [](StandinLease& l) { l.Set("state", rt::Any::Of(std::string("ready"))); },
       "nfc lease state is of type string, not HttpNfcLeaseState"},
      {"info that is no info",
       [](StandinLease& l) { l.Set("info", rt::Any::Of(std::int32_t{7})); },
       "nfc lease info is of type int32, not HttpNfcLeaseInfo"},
      {"an error that is no fault",
       [](StandinLease& l) { l.Set("error", rt::Any::Of(std::string("bad"))); },
       "nfc lease error is of type string, not LocalizedMethodFault"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    World w;
    auto f = w.WaitAsync();
    k.move(w.server);
    auto got = f.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), k.want);
    if (k.task_error) {
      const auto* te = errors::As<task::Error>(got.error());
      ASSERT_TRUE(te) << "the lease's fault is a task error";
      EXPECT_FALSE(te->Description());
      // The SystemError given here has no reason while the lease's has one, so this matches by the
      // fault's type and not by its contents.
      EXPECT_TRUE(fault::Is(got.error(), types::SystemError{}));
    }
  }
}

TEST(Wait, ACancelledWaitSaysSo) {
  World w;
  auto [ctx, cancel] = Bg().WithCancel();
  // The init capture gives the thread its own copy of the context; the world is used by reference,
  // and f.get() below ends that use before the world goes.
  auto f = std::async(std::launch::async, [&, ctx = ctx] { return w.lease.Wait(ctx, {}); });
  // Cancelling only once the call is held tests the interruption of a wait under way, not the
  // refusal of one that never started.
  ASSERT_TRUE(w.pc->AwaitHeld());
  cancel();
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ::platform::context::Canceled())) << got.error().Message();
}

// The server records its calls in the order they arrive, so the checks below go by index: the
// manifest, the progress, an abort with a fault, one without, and the completion.
TEST(LeaseMethods, AreSentWithTheirArgumentsAndErrorsComeBack) {
  World w;
  types::HttpNfcLeaseManifestEntry e;
  e.Key = "/vm/disk-0";
  e.Sha1 = "8d1b";
  e.Size = 4096;
  w.server.SetManifest({e});
  auto manifest = w.lease.GetManifest(Bg());
  ASSERT_TRUE(manifest) << manifest.error().Message();
  ASSERT_EQ(manifest->size(), 1u);
  EXPECT_EQ((*manifest)[0].Sha1, "8d1b");
  ASSERT_TRUE(w.lease.Progress(Bg(), 42));
  // Needs a name because Abort takes the fault by pointer; leaving the argument out sends none.
  const auto fault = Fault("The transfer failed.");
  ASSERT_TRUE(w.lease.Abort(Bg(), &fault));
  ASSERT_TRUE(w.lease.Abort(Bg()));
  ASSERT_TRUE(w.lease.Complete(Bg()));
  auto calls = w.server.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].method, "HttpNfcLeaseGetManifest");
  EXPECT_EQ(calls[1].method, "HttpNfcLeaseProgress");
  EXPECT_EQ(calls[1].percent, 42);
  EXPECT_EQ(calls[2].method, "HttpNfcLeaseAbort");
  ASSERT_TRUE(calls[2].fault);
  EXPECT_EQ(calls[2].fault->LocalizedMessage, "The transfer failed.");
  EXPECT_FALSE(calls[3].fault) << "no fault given, none sent";
  EXPECT_EQ(calls[4].method, "HttpNfcLeaseComplete");
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].at, calls[i].at);

  // A reply without response is an empty manifest; a fault is the call's error.
  w.server.Script("HttpNfcLeaseGetManifest", EmptyReply("HttpNfcLeaseGetManifest"));
  manifest = w.lease.GetManifest(Bg());
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->empty());
  // From here on the completion fails on the server, though the same call succeeded above; the
  // fault has to come back typed and not just as text.
  w.server.FailAll("HttpNfcLeaseComplete", "The lease has timed out.");
  auto st = w.lease.Complete(Bg());
  ASSERT_FALSE(st);
  EXPECT_TRUE(fault::Is(st.error(), types::SystemError{})) << st.error().Message();
}

TEST(Properties, WithoutNamesTheSevenDefaultsInOrder) {
  World w;
  types::HttpNfcLeaseInfo info;
  info.LeaseTimeout = 300;
  w.server.SetInfo(info);
  w.server.SetState("ready");
  oxla25::mo::HttpNfcLease got;
  auto st = w.lease.Properties(Bg(), got);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got.Self, w.server.Reference());
  EXPECT_EQ(got.State.value, "ready");
  ASSERT_TRUE(got.Info);
  EXPECT_EQ(got.Info->LeaseTimeout, 300);
  EXPECT_EQ(got.Mode, "pushOrGet");
  std::vector<std::string> asked;
  for (const auto& r : w.s->Requests()) {
    if (Standin::MethodOf(r.body) != "RetrievePropertiesEx") continue;
    auto req = DecodeRequest<types::RetrievePropertiesEx>(r.body);
    ASSERT_TRUE(req) << req.error().Message();
    ASSERT_EQ(req->SpecSet.size(), 1u);
    ASSERT_EQ(req->SpecSet[0].PropSet.size(), 1u);
    for (const auto& p : req->SpecSet[0].PropSet[0].PathSet) asked.push_back(p);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"initializeProgress", "transferProgress", "mode", "capabilities", "info",
                                             "state", "error"}));
  // Names given replace the defaults: the server still has an info, but it stays unset in the
  // result because it was not asked for.
  oxla25::mo::HttpNfcLease only;
  ASSERT_TRUE(w.lease.Properties(Bg(), only, {"state"}));
  EXPECT_EQ(only.State.value, "ready");
  EXPECT_FALSE(only.Info);
}

// Positions are bytes summed over the items: 50% of the first item's 100 bytes is 50 of 400 in
// total.
TEST(Updater, CountsTheItemsAndReportsEveryTick) {
  World w;
  wait::ManualClock clock;
  LeaseInfo info;
  // The items have an empty URL because nothing is transferred; the test plays the transfer by
  // sending reports itself.
  info.Items.push_back(NewFileItem({}, OvfItem("a", "a", 100)));
  info.Items.push_back(NewFileItem({}, OvfItem("b", "b", 300)));
  auto u = w.lease.StartUpdater(Bg(), info, clock);
  EXPECT_EQ(u->Total(), 400);
  ASSERT_EQ(info.Items[0].Sink().Send(Bg(), std::make_shared<const At>(50.0f)), wait::Sent::kTaken);
  // A taken report is not yet a counted one. The updater adds it on its own task, so the position
  // is polled.
  ASSERT_TRUE(Eventually([&] { return u->Pos() == 50; })) << u->Pos();
  // The clock moves only by hand. Advanced before the reporting task sleeps on it, it would pass
  // with nobody to wake, and the report awaited below might never come.
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() > 0; }));
  clock.Advance(2s);
  ASSERT_TRUE(w.server.AwaitCalls("HttpNfcLeaseProgress", 1));
  // 50 of 400 is 12.5%, and the fraction is dropped.
  EXPECT_EQ(w.server.Percents(), std::vector<std::int32_t>{12});
  // An item whose channel closes counts whole; one whose report carries an error stops counting.
  info.Items[0].Sink().Close();
  ASSERT_TRUE(Eventually([&] { return u->Pos() == 100; })) << u->Pos();
  ASSERT_EQ(info.Items[1].Sink().Send(Bg(), std::make_shared<const At>(10.0f)), wait::Sent::kTaken);
  // The 90% comes with an error and is not counted: the item stays at 10% of 300, and 100 + 30
  // makes 130.
  ASSERT_EQ(info.Items[1].Sink().Send(Bg(), std::make_shared<const At>(90.0f, errors::New("cut"))), wait::Sent::kTaken);
  ASSERT_TRUE(Eventually([&] { return u->Pos() == 130; })) << u->Pos();
  {
    auto [late, cancel] = Bg().WithTimeout(50ms);
    EXPECT_EQ(info.Items[1].Sink().Send(late, std::make_shared<const At>(95.0f)), wait::Sent::kDone)
        << "nobody takes the item's reports any more";
    cancel();
  }
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() > 0; }));
  clock.Advance(2s);
  // 130 of 400 is 32.5%, reported as 32.
  ASSERT_TRUE(w.server.AwaitCalls("HttpNfcLeaseProgress", 2));
  EXPECT_EQ(w.server.Percents(), (std::vector<std::int32_t>{12, 32})) << "the same share is reported again and again";
  // The task sleeps again only after its report was answered. Calling Done earlier could cut that
  // report, and the count of 2 below would no longer be certain.
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() > 0; })) << "the second report was answered";
  u->Done();
  ExpectStopped(info, clock, w.server, 2);
}

// When a report fails, the reporting ends but the counting goes on: the log has one line about it,
// later ticks send nothing, and the item's reports still move the position.
TEST(Updater, AFailingReportIsLoggedOnceAndEndsTheReporting) {
  World w;
  ::platform::testing::CapturedLog log;
  wait::ManualClock clock;
  w.server.FailAll("HttpNfcLeaseProgress", "The lease is gone.");
  LeaseInfo info;
  info.Items.push_back(NewFileItem({}, OvfItem("a", "a", 100)));
  auto u = w.lease.StartUpdater(Bg(), info, clock);
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() > 0; }));
  clock.Advance(2s);
  ASSERT_TRUE(w.server.AwaitCalls("HttpNfcLeaseProgress", 1));
  // The server records the call before the client has seen the failure, so the log line is waited
  // for separately.
  ASSERT_TRUE(Eventually([&] { return log.str().find("NFC lease progress: ") != std::string::npos; })) << log.str();
  // Three more ticks, then some real time for a wrong report to reach the server; nothing can be
  // awaited for something that must not happen.
  for (int i = 0; i < 3; ++i) clock.Advance(2s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.server.Percents().size(), 1u) << "no report after the failure";
  const std::string text = log.str();
  // The first and the last occurrence are the same, so the line was logged exactly once.
  EXPECT_EQ(text.find("NFC lease progress: "), text.rfind("NFC lease progress: ")) << text;
  EXPECT_NE(text.find("The lease is gone."), std::string::npos) << text;
  // The transfer is not stopped: its reports are still taken.
  ASSERT_EQ(info.Items[0].Sink().Send(Bg(), std::make_shared<const At>(40.0f)), wait::Sent::kTaken);
  ASSERT_TRUE(Eventually([&] { return u->Pos() == 40; }));
  u->Done();
}

TEST(Updater, PercentOfAnyTotal) {
  // A hundred times this value does not fit into 64 bits, so the rows that use it also check that
  // the percentage is worked out without overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t pos, total;
    std::int32_t want;
  };
  // A total of zero or less gives 0, fractions are dropped (1 of 3 is 33), and results beyond 32
  // bits stop at the type's limits. The maximum out of itself is still 100.
  for (const Case& k : {Case{50, 400, 12}, Case{400, 400, 100}, Case{0, 0, 0}, Case{10, 0, 0}, Case{10, -5, 0},
                        Case{kMax, 1, std::numeric_limits<std::int32_t>::max()}, Case{-kMax, 1, std::numeric_limits<std::int32_t>::min()},
                        Case{kMax, kMax, 100}, Case{1, 3, 33}}) {
    EXPECT_EQ(LeaseUpdater::Percent(k.pos, k.total), k.want) << k.pos << " of " << k.total;
  }
  // An updater without items reports 0.
  World w;
  wait::ManualClock clock;
  auto u = w.lease.StartUpdater(Bg(), LeaseInfo{}, clock);
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() > 0; }));
  clock.Advance(2s);
  ASSERT_TRUE(w.server.AwaitCalls("HttpNfcLeaseProgress", 1));
  EXPECT_EQ(w.server.Percents(), std::vector<std::int32_t>{0});
}

TEST(Updater, DoneReturnsAtOnceAlsoWithAReportInFlight) {
  World w;
  wait::ManualClock clock;
  LeaseInfo info;
  info.Items.push_back(NewFileItem({}, OvfItem("a", "a", 100)));
  auto u = w.lease.StartUpdater(Bg(), info, clock);
  // Set before the first tick, so the first report is already one that the server takes and never
  // answers.
  w.s->Hang("HttpNfcLeaseProgress");
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() > 0; }));
  clock.Advance(2s);
  // The request has reached the server but has no reply, which is the moment at which Done has to
  // cut it. The list is checked for being empty before its last element is read.
  ASSERT_TRUE(Eventually([&] { return w.s->Requests().size() > 0 && Standin::MethodOf(w.s->Requests().back().body) == "HttpNfcLeaseProgress"; }));
  ::platform::testing::CapturedLog log;
  const auto started = std::chrono::steady_clock::now();
  u->Done();
  // The bound is loose on purpose. A Done that waited for the reply would never return, so any
  // finite limit tells the two apart, even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "Done waits for no reply: the server never answers";
  ExpectStopped(info, clock, w.server, 0);
  EXPECT_EQ(log.str(), "") << "a report cut by Done is no failure";
  u->Done();  // again: nothing
}

// A created item goes as a PUT with an Overwrite header, any other as a POST with the streamed
// disk's content type. The given method is used for neither, and the given headers only reach the
// second.
TEST(Transfers, AnItemGoesAsANewFileOrAStreamedDisk) {
  World w;
  auto files = StartFileService();
  const std::string data = Content{.size = 5000, .seed = 2}.Bytes();
  auto url = [&](const std::string& p) { return *::platform::gourl::Parse(files->URL(p)); };
  FileItem created = NewFileItem(url("/created"), OvfItem("/ovf/a", "a.vmdk", 5000, true));
  FileItem streamed = NewFileItem(url("/streamed"), OvfItem("/ovf/b", "b.vmdk", 5000, false));
  auto reader = [&] {
    // Each reader gets an offset of its own, so both uploads start at the first byte. It is shared
    // so that copies of one reader go on from the same place.
    auto at = std::make_shared<std::size_t>(0);
    return soap::Reader([&data, at](char* buf, std::size_t n) -> errors::Result<std::size_t> {
      // Never more than what is left, so the offset cannot pass the end; once all is read this
      // gives 0, which ends the data.
      const std::size_t k = std::min(n, data.size() - *at);
      std::memcpy(buf, data.data() + *at, k);
      *at += k;
      return k;
    });
  };
  soap::Upload given{.Type = "text/plain", .Method = "PATCH", .ContentLength = 5000, .Headers = {{"X-Mine", "1"}}};
  LeaseInfo info;
  // These are copies, but they share their channels with the two items uploaded below, so the
  // updater sees those uploads.
  info.Items = {created, streamed};
  auto u = w.lease.StartUpdater(Bg(), info);  // takes the items' reports
  ASSERT_TRUE(w.lease.Upload(Bg(), created, reader(), given));
  ASSERT_TRUE(w.lease.Upload(Bg(), streamed, reader(), given));
  // Two files of 5000 bytes each, both counted in full.
  ASSERT_TRUE(Eventually([&] { return u->Pos() == 10000; })) << u->Pos();
  u->Done();
  auto c = files->RequestsOf("/created").at(0);
  EXPECT_EQ(c.method, "PUT");
  EXPECT_EQ(c.Values("Overwrite"), std::vector<std::string>{"t"});
  EXPECT_EQ(c.Header("X-Mine"), "") << "the caller's headers are dropped";
  EXPECT_EQ(c.Header("Content-Type"), "text/plain");
  EXPECT_EQ(c.received_digest, DigestOf(data));
  auto s = files->RequestsOf("/streamed").at(0);
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.Header("Content-Type"), "application/x-vnd.corvan-streamVmdk");
  EXPECT_EQ(s.Header("X-Mine"), "1");
  EXPECT_EQ(s.Header("Overwrite"), "");
  EXPECT_EQ(s.received_digest, DigestOf(data));
  EXPECT_EQ(given.Method, "PATCH") << "the caller's parameters are its own";
}

// A transfer that the caller cancelled has not moved its item: the updater does not count it as
// done, though the item's channel is closed as after any transfer.
TEST(Transfers, ACancelledTransferIsNotCountedAsDone) {
  World w;
  auto files = StartFileService();
  const std::string data = Content{.size = 5000, .seed = 3}.Bytes();
  FileItem item = NewFileItem(*::platform::gourl::Parse(files->URL("/cut")), OvfItem("/ovf/a", "a.vmdk", 5000, true));
  LeaseInfo info;
  info.Items = {item};
  auto u = w.lease.StartUpdater(Bg(), info);
  auto [ctx, cancel] = Bg().WithCancel();
  // Cancelled before the upload begins, so the result does not depend on how fast data would have
  // moved.
  cancel();
  auto at = std::make_shared<std::size_t>(0);
  auto st = w.lease.Upload(ctx, item, [&data, at](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    const std::size_t k = std::min(n, data.size() - *at);
    std::memcpy(buf, data.data() + *at, k);
    *at += k;
    return k;
  }, soap::Upload{.ContentLength = 5000});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ::platform::context::Canceled())) << st.error().Message();
  // The item was told the transfer failed, and then closed; nothing was counted.
  EXPECT_TRUE(Eventually([&] { return item.ReportChannel().Closed(); }));
  // Closing a channel by itself counts its item in full, here as 5000 bytes. The position stays 0
  // because the failure is reported before the close.
  EXPECT_EQ(u->Pos(), 0);
  u->Done();
}

// A lease made without an API client, or with one that has no SOAP client, fails each call and
// transfer with an error instead of crashing; a transfer's item is still told and closed.
TEST(CarelessCallers, ALeaseWithoutItsClientsFails) {
  const struct {
    std::shared_ptr<oxla25::Client> client;
    std::string transfer_error;
  } cases[] = {
      {nullptr, "nfc lease: no API client"},
      {std::make_shared<oxla25::Client>(), "nfc lease: the API client has no SOAP client"},
  };
  for (const auto& c : cases) {
    Lease lease(c.client, types::ManagedObjectReference{.Type = "HttpNfcLease", .Value = "lease-1"});
    // The plain calls are checked just for the missing API client; the transfers further down run
    // in both cases.
    if (!c.client) {
      EXPECT_FALSE(lease.Abort(Bg()));
      EXPECT_FALSE(lease.Complete(Bg()));
      EXPECT_FALSE(lease.GetManifest(Bg()));
      EXPECT_FALSE(lease.Progress(Bg(), 50));
      oxla25::mo::HttpNfcLease out;
      EXPECT_FALSE(lease.Properties(Bg(), out));
      EXPECT_FALSE(lease.Wait(Bg(), {}));
    }
    const auto url = *::platform::gourl::Parse("https://127.0.0.1:1/f");
    // Counts an item's reports on a thread of its own until the channel closes. It is started
    // before the transfer, as no updater takes the reports here; a transfer that left the channel
    // open would make get() hang.
    const auto received = [](const FileItem& item) {
      // The item's channel gets the final report and is closed.
      auto got = std::async(std::launch::async, [ch = item.ReportChannel()] {
        int reports = 0;
        while (ch.Receive()) ++reports;
        return reports;
      });
      return got;
    };
    FileItem up_item = NewFileItem(url, OvfItem("/ovf/a", "a.vmdk", 3, true));
    auto up_reports = received(up_item);
    auto up = lease.Upload(Bg(), up_item, [](char*, std::size_t) -> errors::Result<std::size_t> { return 0; },
                           soap::Upload{.ContentLength = 3});
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().Message(), c.transfer_error);
    // Exactly one: the final report that carries the failure, with none about progress.
    EXPECT_EQ(up_reports.get(), 1);
    // A new item, because the upload has closed the first one's channel.
    FileItem down_item = NewFileItem(url, OvfItem("/ovf/a", "a.vmdk", 3, true));
    auto down_reports = received(down_item);
    auto down = lease.DownloadFile(Bg(), "/nonexistent/f", down_item, soap::Download{});
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().Message(), c.transfer_error);
    EXPECT_EQ(down_reports.get(), 1);
  }
}

}  // namespace
}  // namespace stratolink::nfc
