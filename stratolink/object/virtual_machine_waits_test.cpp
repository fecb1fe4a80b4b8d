// The machine's waits against the stand-in's property collector, whose machine properties each
// test moves on after the wait has taken the value before.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stratolink/object/device_list.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/types/records/ArrayOfGuestNicInfo.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfVirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/GuestNicInfo.gen.h"
#include "stratolink/oxla25/types/records/NetIpConfigInfo.gen.h"
#include "stratolink/oxla25/types/records/NetIpConfigInfoIpAddress.gen.h"
#include "stratolink/oxla25/types/records/VirtualE1000.gen.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;
namespace context = ::platform::context;
using testing::Bg;
using testing::Server;

// The moving threads and the waits must name the same machine, since the collector is given each
// value for a reference and a path.
const oxtypes::ManagedObjectReference kWaitVm{"VirtualMachine", "vm-1", ""};

struct Watched : Server {
  // The base Server is built before this member, so its client is ready here. Each Watched brings
  // a server of its own, which is why call counts start at zero in each.
  std::shared_ptr<VirtualMachine> vm = NewVirtualMachine(client, kWaitVm);
  /// A bound for the waits of a test that goes wrong.
  std::pair<context::Context, context::CancelFunc> limit = Bg().WithTimeout(std::chrono::seconds(30));
  const context::Context& Ctx() const { return limit.first; }

  /// Sets the path to each value in turn, each once the wait has asked again after the one
  /// before (the first once it has asked at all).
  std::thread Moves(std::string path, std::vector<rt::Any> values) {
    // The thread outlives this call, so it owns path and values; the parameters would be gone by
    // the time it reads them. It keeps only a pointer to the fixture and has to be joined before
    // the fixture goes.
    return std::thread([this, path = std::move(path), values = std::move(values)] {
      for (std::size_t i = 0; i < values.size(); ++i) {
        // The call numbers start at 1: values[0] is set after the first held call, values[1] after
        // the second. Setting a value sooner could replace the one before it unseen. A failed
        // ASSERT leaves only this lambda, so the remaining values are then not set.
        ASSERT_TRUE(collector->AwaitHeldCalls(static_cast<int>(i) + 1)) << path << " " << i;
        collector->Set(kWaitVm, path, values[i]);
      }
    });
  }
  /// Cancels the context once the wait has asked n times and been held.
  std::thread CancelsAfter(int n, context::CancelFunc cancel) {
    return std::thread([this, n, cancel = std::move(cancel)] {
      // These are EXPECTs so that cancel still runs when one of them fails; with ASSERT the
      // waiting thread would sit until its context's own time limit.
      EXPECT_TRUE(collector->AwaitHeldCalls(n));
      EXPECT_TRUE(collector->AwaitHeld(1));
      cancel();
    });
  }
  /// Every private collector and filter of the waits is gone.
  void ExpectTornDown() const {
    // To be called once the waits have returned. Creations are compared with removals rather than
    // with a fixed number, so the check fits WaitForIP with its one collector and WaitForNetIP
    // with its two.
    EXPECT_TRUE(collector->Collectors().empty());
    EXPECT_TRUE(collector->Filters().empty());
    EXPECT_EQ(Calls("CreatePropertyCollector"), Calls("DestroyPropertyCollector"));
  }
};

// Wraps a std::string and not the char pointer, because the waits ask a change for a value of
// exactly the type they watch and pass over others.
rt::Any Str(const char* s) { return rt::Any::Of(std::string(s)); }
/// The address a wait gave, or "error: " and its error.
std::string Got(const errors::Result<std::string>& ip) { return ip ? *ip : "error: " + ip.error().Message(); }
// Carries the power state type the wait looks for. Str with the same text is a different value to
// it, which the power state test makes use of.
rt::Any State(const char* s) { return rt::Any::Of(oxtypes::VirtualMachinePowerState{s}); }

TEST(WaitForIP, TheFirstAddressOrTheFirstIPv4One) {
  // In each row the last report is the one that must end the wait. The flags are a list, and only
  // a list of exactly one true asks for IPv4: {true, true} has size 2, so "fe80::1" is accepted
  // there.
  const struct {
    const char* name;
    std::vector<bool> flags;
    std::vector<rt::Any> reports;
    const char* ip;
  } rows[] = {
      {"no flag: IPv6 too", {}, {Str("fe80::1")}, "fe80::1"},
      {"flag true goes past IPv6", {true}, {Str("fe80::1"), Str("10.0.0.5")}, "10.0.0.5"},
      {"the mapped form is IPv4", {true}, {Str("fe80::1"), Str("::ffff:10.0.0.5")}, "::ffff:10.0.0.5"},
      {"text that is no address is not IPv4", {true}, {Str("10.0.0.999"), Str("10.0.0.6")}, "10.0.0.6"},
      {"two flags: the first address", {true, true}, {Str("fe80::1")}, "fe80::1"},
      {"flag false: the first address", {false}, {Str("fe80::1")}, "fe80::1"},
      {"a value of another type is passed over", {}, {rt::Any::Of(std::int32_t{5}), Str("10.0.0.7")}, "10.0.0.7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Watched w;
    // Started before the wait because WaitForIP blocks this thread until the mover has supplied an
    // address it accepts.
    auto mover = w.Moves("guest.ipAddress", row.reports);
    auto ip = w.vm->WaitForIP(w.Ctx(), row.flags);
    // Joined before the ASSERT below, which may leave the test: destroying a thread that is still
    // joinable ends the program.
    mover.join();
    ASSERT_TRUE(ip) << ip.error().Message();
    EXPECT_EQ(*ip, row.ip);
    // One call for each report and one besides: two reports make three calls. A wait that asked
    // again after its answer would make a fourth.
    EXPECT_EQ(w.Calls("WaitForUpdatesEx"), static_cast<int>(row.reports.size()) + 1);
    w.ExpectTornDown();
  }
}

/// A network card with the MAC address on the unit that names it ethernet-<unit - 7>.
DeviceRef Card(std::int32_t key, std::int32_t unit, std::string mac) {
  // The card's base records are nested members, so key and unit sit two levels down. WaitForNetIP
  // sees it as a VirtualEthernetCard all the same. Unit 7 gives ethernet-0 and unit 8 ethernet-1;
  // an empty mac stands for a card still without its address.
  oxtypes::VirtualE1000 card;
  card.VirtualEthernetCard.VirtualDevice.Key = key;
  card.VirtualEthernetCard.VirtualDevice.UnitNumber = unit;
  card.VirtualEthernetCard.MacAddress = std::move(mac);
  return DeviceRef::New(std::move(card));
}

// Builds the whole device list, since a report of this property replaces the list and does not add
// to it.
rt::Any Hardware(std::initializer_list<DeviceRef> devices) {
  oxtypes::ArrayOfVirtualDevice out;
  for (const auto& d : devices) out.VirtualDevice.push_back(d.Slot());
  return rt::Any::Of(out);
}

struct Nic {
  std::string mac;
  std::vector<std::string> ips;
  // Leaves IpConfig unset, which is not the same as a configuration with no addresses: the wait
  // skips such an entry before it looks at any address.
  bool no_config = false;
};

rt::Any Net(std::initializer_list<Nic> nics) {
  oxtypes::ArrayOfGuestNicInfo out;
  for (const auto& n : nics) {
    oxtypes::GuestNicInfo info;
    info.MacAddress = n.mac;
    if (!n.no_config) {
      oxtypes::NetIpConfigInfo config;
      for (const auto& ip : n.ips) {
        oxtypes::NetIpConfigInfoIpAddress a;
        a.IpAddress = ip;
        config.IpAddress.push_back(a);
      }
      info.IpConfig = config;
    }
    out.GuestNicInfo.push_back(info);
  }
  return rt::Any::Of(out);
}

// Lower case, as WaitForNetIP lowers the MACs of both cards and guest entries before it uses them
// as keys of its result.
const char* const kMac1 = "00:50:56:aa:bb:01";
const char* const kMac2 = "00:50:56:aa:bb:02";

TEST(WaitForNetIP, TheAddressesOfEveryCardOrOfTheCardsGiven) {
  // The first MAC is in upper case to show the lowering, and the disk is there to be skipped as no
  // network card.
  const auto cards = Hardware({Card(4000, 7, "00:50:56:AA:BB:01"), Card(4001, 8, kMac2),
                               DeviceRef::New(oxtypes::VirtualDisk{})});
  // The last three entries must leave no trace: a MAC that no card has, an empty MAC, and a second
  // entry for kMac2 without a configuration.
  const auto net = Net({{"00:50:56:AA:BB:01", {"fe80::1", "10.0.0.5"}}, {kMac2, {"10.0.0.6"}},
                        {"00:50:56:aa:bb:03", {"10.0.0.9"}}, {"", {"10.0.0.10"}}, {kMac2, {}, true}});
  // The third row below depends on this name, so a change in the naming shows here first.
  EXPECT_EQ(VirtualDeviceList::Name(Card(4000, 7, "")), "ethernet-0");
  const struct {
    const char* name;
    bool v4;
    std::vector<std::string> devices;
    NetIPs want;
  } rows[] = {
      {"every card, any address", false, {}, {{kMac1, {"fe80::1", "10.0.0.5"}}, {kMac2, {"10.0.0.6"}}}},
      {"every card, IPv4", true, {}, {{kMac1, {"10.0.0.5"}}, {kMac2, {"10.0.0.6"}}}},
      {"a card by device name: its lower-case MAC", false, {"ethernet-0"}, {{kMac1, {"fe80::1", "10.0.0.5"}}}},
      {"a card by MAC", true, {kMac2}, {{kMac2, {"10.0.0.6"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Watched w;
    // Both properties are in place before the wait starts, so the first report ends each of its
    // two stages and no moving thread is needed.
    w.collector->Set(kWaitVm, "config.hardware.device", cards);
    w.collector->Set(kWaitVm, "guest.net", net);
    auto got = w.vm->WaitForNetIP(w.Ctx(), row.v4, row.devices);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, row.want);
    // Two waits, each on a collector of its own.
    EXPECT_EQ(w.Calls("CreatePropertyCollector"), 2);
    w.ExpectTornDown();
  }
}

TEST(WaitForNetIP, WithoutCardsTheFirstReportEndsIt) {
  Watched w;
  // A disk alone yields no MAC, so the result starts as an empty map. The check for cards without
  // addresses then has nothing to find, and even an empty guest list ends the second wait.
  w.collector->Set(kWaitVm, "config.hardware.device", Hardware({DeviceRef::New(oxtypes::VirtualDisk{})}));
  auto mover = w.Moves("guest.net", {Net({})});
  auto got = w.vm->WaitForNetIP(w.Ctx(), true);
  mover.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST(WaitForNetIP, WaitsForEveryMacThenEveryAddress) {
  // A card without its MAC keeps the first wait going.
  Watched w;
  w.collector->Set(kWaitVm, "config.hardware.device", Hardware({Card(4000, 7, kMac1), Card(4001, 8, "")}));
  std::thread mover([&] {
    // Held calls are counted over both stages: the first belongs to the wait for MACs, the second
    // and third to the wait for addresses.
    ASSERT_TRUE(w.collector->AwaitHeldCalls(1));
    w.collector->Set(kWaitVm, "config.hardware.device", Hardware({Card(4000, 7, kMac1), Card(4001, 8, kMac2)}));
    // The second wait: an IPv6-only card keeps it going, and a report again appends again.
    ASSERT_TRUE(w.collector->AwaitHeldCalls(2));
    // With v4 set, fe80::2 is dropped and kMac2 stays empty, while kMac1 already collects its
    // 10.0.0.5.
    w.collector->Set(kWaitVm, "guest.net", Net({{kMac1, {"10.0.0.5"}}, {kMac2, {"fe80::2"}}}));
    ASSERT_TRUE(w.collector->AwaitHeldCalls(3));
    w.collector->Set(kWaitVm, "guest.net", Net({{kMac1, {"10.0.0.5"}}, {kMac2, {"fe80::2", "10.0.0.6"}}}));
  });
  auto got = w.vm->WaitForNetIP(w.Ctx(), true);
  mover.join();
  ASSERT_TRUE(got) << got.error().Message();
  // kMac1 was in both reports, and its list is not cleared between them, so its address is there
  // twice. kMac2 got an IPv4 address only from the second.
  EXPECT_EQ(*got, (NetIPs{{kMac1, {"10.0.0.5", "10.0.0.5"}}, {kMac2, {"10.0.0.6"}}}));
  w.ExpectTornDown();
}

TEST(WaitForNetIP, AGivenTextNoCardReportsWaitsUntilCancelled) {
  // A text that is no device name becomes a key as it stands. The upper-case MAC is not lowered,
  // so the guest's lowered one does not match it, and "ethernet-5" matches no MAC; either entry
  // stays empty.
  for (const std::vector<std::string>& devices :
       {std::vector<std::string>{"00:50:56:AA:BB:01"}, std::vector<std::string>{"ethernet-5"}}) {
    SCOPED_TRACE(devices[0]);
    Watched w;
    w.collector->Set(kWaitVm, "config.hardware.device", Hardware({Card(4000, 7, kMac1)}));
    w.collector->Set(kWaitVm, "guest.net", Net({{kMac1, {"10.0.0.5"}}}));
    auto [ctx, cancel] = w.Ctx().WithCancel();
    // The device list is answered at once, so the first held call is already that of the address
    // stage.
    auto canceller = w.CancelsAfter(1, cancel);
    auto got = w.vm->WaitForNetIP(ctx, false, devices);
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "context canceled");
    w.ExpectTornDown();
  }
}

TEST(WaitForPowerState, EndsAtTheWantedStateOnly) {
  Watched w;
  w.collector->Set(kWaitVm, "summary.runtime.powerState", State("poweredOff"));
  // Str("poweredOn") has the right text in the wrong type and must not end the wait; only the last
  // value does.
  auto mover = w.Moves("summary.runtime.powerState",
                       {State("suspended"), Str("poweredOn"), State("poweredOff"), State("poweredOn")});
  EXPECT_EQ(testing::Text(w.vm->WaitForPowerState(w.Ctx(), {"poweredOn"})), "ok");
  mover.join();
  // The poweredOff set beforehand takes one call and the four moves one each.
  EXPECT_EQ(w.Calls("WaitForUpdatesEx"), 5);
  w.ExpectTornDown();
  // Already there: the first report ends it.
  EXPECT_EQ(testing::Text(w.vm->WaitForPowerState(w.Ctx(), {"poweredOn"})), "ok");
  EXPECT_EQ(w.Calls("WaitForUpdatesEx"), 6);
}

// The property wait reports a cancelled wait as a success; the machine's waits give the
// context's error, and still tear their collector down.
TEST(MachineWaits, ACancelledOrExpiredContextIsAnError) {
  const struct {
    const char* name;
    // Gives text, so that waits with different result types can be checked alike. Each row first
    // sets a state that cannot satisfy its wait.
    std::function<std::string(const context::Context&, Watched&)> wait;
  } rows[] = {
      {"WaitForIP", [](const context::Context& ctx, Watched& w) {
         w.collector->Set(kWaitVm, "guest.ipAddress", Str("fe80::1"));
         return Got(w.vm->WaitForIP(ctx, {true}));
       }},
      {"WaitForNetIP in its first wait", [](const context::Context& ctx, Watched& w) {
         w.collector->Set(kWaitVm, "config.hardware.device", Hardware({Card(4000, 7, "")}));
         auto got = w.vm->WaitForNetIP(ctx, false);
         return got ? "ok" : "error: " + got.error().Message();
       }},
      {"WaitForNetIP in its second wait", [](const context::Context& ctx, Watched& w) {
         w.collector->Set(kWaitVm, "config.hardware.device", Hardware({Card(4000, 7, kMac1)}));
         auto got = w.vm->WaitForNetIP(ctx, false);
         return got ? "ok" : "error: " + got.error().Message();
       }},
      {"WaitForPowerState", [](const context::Context& ctx, Watched& w) {
         w.collector->Set(kWaitVm, "summary.runtime.powerState", State("poweredOff"));
         return testing::Text(w.vm->WaitForPowerState(ctx, {"poweredOn"}));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      Watched w;
      auto [ctx, cancel] = w.Ctx().WithCancel();
      auto canceller = w.CancelsAfter(1, cancel);
      EXPECT_EQ(row.wait(ctx, w), "error: context canceled");
      canceller.join();
      // The held call is also called off at the server. Only a lower bound is checked, not an
      // exact number.
      EXPECT_GE(w.Calls("CancelWaitForUpdates"), 1);
      w.ExpectTornDown();
    }
    {
      Watched w;
      // Taken from the background context, and with no cancelling thread, so only the deadline can
      // end this wait.
      auto [ctx, cancel] = Bg().WithTimeout(std::chrono::milliseconds(300));
      // The transport's error, as every call past its deadline gives it.
      const std::string got = row.wait(ctx, w);
      EXPECT_TRUE(got.starts_with("error: ") && got.ends_with(": context deadline exceeded")) << got;
      cancel();
      w.ExpectTornDown();
    }
  }
}

// Each wait on a collector of its own: many at once on one client.
TEST(MachineWaits, EightAtOnceOnOneClient) {
  Watched w;
  w.collector->Set(kWaitVm, "summary.runtime.powerState", State("poweredOff"));
  // Sized up front, so each thread writes an element of its own and the vector does not move under
  // them.
  std::vector<std::string> results(8);
  std::vector<std::thread> waits;
  for (int i = 0; i < 8; ++i)
    waits.emplace_back([&, i] {
      results[i] = i % 2 ? testing::Text(w.vm->WaitForPowerState(w.Ctx(), {"poweredOn"}))
                         : Got(w.vm->WaitForIP(w.Ctx(), {true}));
    });
  // All eight must be held at the same moment before any value is set, which shows that one
  // waiting call does not block the others.
  ASSERT_TRUE(w.collector->AwaitHeld(8));
  w.collector->Set(kWaitVm, "guest.ipAddress", Str("10.0.0.5"));
  w.collector->Set(kWaitVm, "summary.runtime.powerState", State("poweredOn"));
  for (auto& t : waits) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], i % 2 ? "ok" : "10.0.0.5") << i;
  EXPECT_EQ(w.Calls("CreatePropertyCollector"), 8);
  w.ExpectTornDown();
}

}  // namespace
}  // namespace stratolink::object
