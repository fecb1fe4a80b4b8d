// The host's operations: its requests, the pool of its compute resource and its management
// addresses against the stand-in's retrieval.
#include "stratolink/object/host_system.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stratolink/object/host_config_manager.h"
#include "stratolink/object/resource_pool.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/oxla25/types/records/ArrayOfVirtualNicManagerNetConfig.gen.h"
#include "stratolink/oxla25/types/records/HostConfigInfo.gen.h"
#include "stratolink/oxla25/types/records/HostVirtualNic.gen.h"
#include "stratolink/oxla25/types/records/VirtualNicManagerNetConfig.gen.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;
using namespace testing;  // NOLINT: the bench's vocabulary

// Opens the expected body of every request row below: a reference is written as its type in an
// attribute and its id as text, so "host-12" has to match the reference the wrapper is made on.
const char* const kThisHost = "<_this type=\"HostSystem\">host-12</_this>";
// Ends in a space so that the type attribute can follow directly. Only the UpdatePodVMProperty
// rows need it, since their property element has to say which type it carries.
const char* const kXsi = "xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" ";

// Fills both levels of the record, so one value serves all three accepted property paths. The two
// overheads differ (120 without page sharing, 80 with it), so a mix-up of the fields would show in
// the request.
oxtypes::HostRuntimeInfoPodVMInfo PodVM() {
  oxtypes::HostRuntimeInfoPodVMInfo v;
  v.HasPageSharingPodVM = true;
  v.PodVMOverheadInfo.TuvoPageSharingSupported = true;
  v.PodVMOverheadInfo.PodVMOverheadWithoutPageSharing = 120;
  v.PodVMOverheadInfo.PodVMOverheadWithPageSharing = 80;
  return v;
}

// Each row gives a label, the remote method, the body to reply with, the call, the request
// expected and the result as text. The calls capture by reference, so the wrapper and the specs
// have to outlive CheckRequests.
TEST(HostSystemRequests, EveryOperation) {
  auto bench = Bench::New();
  auto host = NewHostSystem(bench->Client(), Ref("HostSystem", "host-12"));
  oxtypes::HostConnectSpec cnx;
  // The only field set on this spec, yet the expected cnxSpec also holds force as false: that
  // field is written even at its default, while an optional one that is unset leaves no element.
  cnx.HostName = "esx1.example";
  oxtypes::HostSystemReconnectSpec reconnect;
  reconnect.SyncState = oxtypes::NewBool(true);
  oxtypes::HostMaintenanceSpec maintenance;
  maintenance.Purpose = "upgrade";
  // Used by two rows at different depths: inside podVMOverheadInfo when the whole value is sent,
  // and directly inside property when the overhead is sent alone.
  const std::string overhead =
      "<tuvoPageSharingSupported>true</tuvoPageSharingSupported>"
      "<podVMOverheadWithoutPageSharing>120</podVMOverheadWithoutPageSharing>"
      "<podVMOverheadWithPageSharing>80</podVMOverheadWithPageSharing>";
  // The rows separate an absent argument from a zero one. Reconnect without specs must send
  // neither element, whereas a timeout of 0 and an evacuate of false must both appear. The last
  // three rows pass the same PodVM() value and differ only in the path, which decides the part
  // that is sent and its type attribute.
  CheckRequests(*bench,
        {
            {"Disconnect", "DisconnectHost_Task", kTaskReturned,
             [&] { return Text(host->Disconnect(Bg())); },
             Open("DisconnectHost_Task") + kThisHost + "</DisconnectHost_Task>", "Task:task-1"},
            {"Reconnect with both specs absent", "ReconnectHost_Task", kTaskReturned,
             [&] { return Text(host->Reconnect(Bg())); },
             Open("ReconnectHost_Task") + kThisHost + "</ReconnectHost_Task>", "Task:task-1"},
            {"Reconnect with both specs", "ReconnectHost_Task", kTaskReturned,
             [&] { return Text(host->Reconnect(Bg(), cnx, reconnect)); },
             Open("ReconnectHost_Task") + kThisHost +
                 "<cnxSpec><hostName>esx1.example</hostName><force>false</force></cnxSpec>"
                 "<reconnectSpec><syncState>true</syncState></reconnectSpec></ReconnectHost_Task>",
             "Task:task-1"},
            {"EnterMaintenanceMode sends evacuate false", "EnterMaintenanceMode_Task",
             kTaskReturned, [&] { return Text(host->EnterMaintenanceMode(Bg(), 0, false)); },
             Open("EnterMaintenanceMode_Task") + kThisHost +
                 "<timeout>0</timeout><evacuatePoweredOffVms>false</evacuatePoweredOffVms></"
                 "EnterMaintenanceMode_Task>",
             "Task:task-1"},
            {"EnterMaintenanceMode with a spec", "EnterMaintenanceMode_Task", kTaskReturned,
             [&] { return Text(host->EnterMaintenanceMode(Bg(), -1, true, maintenance)); },
             Open("EnterMaintenanceMode_Task") + kThisHost +
                 "<timeout>-1</timeout><evacuatePoweredOffVms>true</evacuatePoweredOffVms>"
                 "<maintenanceSpec><purpose>upgrade</purpose></maintenanceSpec></"
                 "EnterMaintenanceMode_Task>",
             "Task:task-1"},
            {"ExitMaintenanceMode", "ExitMaintenanceMode_Task", kTaskReturned,
             [&] { return Text(host->ExitMaintenanceMode(Bg(), 300)); },
             Open("ExitMaintenanceMode_Task") + kThisHost +
                 "<timeout>300</timeout></ExitMaintenanceMode_Task>",
             "Task:task-1"},
            {"UpdatePodVMProperty of the whole value", "UpdatePodVMProperty", "",
             [&] { return Text(host->UpdatePodVMProperty(Bg(), "podVMInfo", PodVM())); },
             Open("UpdatePodVMProperty") + kThisHost +
                 "<propertyPath>podVMInfo</propertyPath><property " + kXsi +
                 "_XMLSchema-instance:type=\"HostRuntimeInfoPodVMInfo\"><hasPageSharingPodVM>true</"
                 "hasPageSharingPodVM>"
                 "<podVMOverheadInfo>" +
                 overhead + "</podVMOverheadInfo></property></UpdatePodVMProperty>",
             "ok"},
            {"UpdatePodVMProperty of the overhead", "UpdatePodVMProperty", "",
             [&] { return Text(host->UpdatePodVMProperty(Bg(), "podVMOverheadInfo", PodVM())); },
             Open("UpdatePodVMProperty") + kThisHost +
                 "<propertyPath>podVMOverheadInfo</propertyPath><property " + kXsi +
                 "_XMLSchema-instance:type=\"PodVMOverheadInfo\">" + overhead +
                 "</property></UpdatePodVMProperty>",
             "ok"},
            {"UpdatePodVMProperty of the boolean", "UpdatePodVMProperty", "",
             [&] { return Text(host->UpdatePodVMProperty(Bg(), "hasPageSharingPodVM", PodVM())); },
             Open("UpdatePodVMProperty") + kThisHost +
                 "<propertyPath>hasPageSharingPodVM</propertyPath><property " + kXsi +
                 "_XMLSchema-instance:type=\"xsd:boolean\">true</property></UpdatePodVMProperty>",
             "ok"},
        });
}

// Covers the calls that must finish locally: rejected property paths and the making of the
// configuration manager.
TEST(HostSystemRequests, WhatSendsNothing) {
  auto bench = Bench::New();
  auto host = NewHostSystem(bench->Client(), Ref("HostSystem", "host-12"));
  // Near misses of the accepted paths: two differ only in letter case, one is empty, and one
  // reaches a part through its parent, although that part is accepted under its plain name
  // hasPageSharingPodVM.
  for (const char* path : {"PodVMInfo", "podvminfo", "", "podVMInfo.hasPageSharingPodVM"}) {
    SCOPED_TRACE(path);
    // The path is echoed unchanged, so for the empty one the message ends right after the colon
    // and the space.
    EXPECT_EQ(Text(host->UpdatePodVMProperty(Bg(), path, PodVM())),
              std::string("error: unsupported propertyPath: ") + path);
  }
  auto manager = host->ConfigManager();
  // The configuration manager is addressed through the host's reference, so the type shown stays
  // HostSystem.
  EXPECT_EQ(oxtypes::String(manager->Reference()), "HostSystem:host-12");
  EXPECT_EQ(manager->Client(), bench->Client());
  // Stands last so that it covers the four rejected updates and the configuration manager
  // together.
  EXPECT_TRUE(bench->Calls().empty());
}

// Both the wrapper under test and the served host object use this reference in the tests below;
// the two have to agree for a read to find the object.
const oxtypes::ManagedObjectReference kHost{"HostSystem", "host-12", ""};

// Follows the lookup in its two steps, from the host to its parent and from the parent to its
// resourcePool, and stops it at each point where it can fail.
TEST(HostSystemPool, ThePoolOfTheParentComputeResource) {
  Server w;
  auto host = NewHostSystem(w.client, kHost);
  const struct {
    const char* name;
    // What the server holds for the row. A property left out of an object is one the server does
    // not report, which is how the "no parent" and "without pool" rows are made.
    std::vector<oxtypes::ObjectContent> inventory;
    std::string result;
  } rows[] = {
      {"in a cluster",
       {Object(kHost, {{"parent", Value(Ref("ClusterComputeResource", "domain-c7"))}}),
        Object(Ref("ClusterComputeResource", "domain-c7"),
               {{"resourcePool", Value(Ref("ResourcePool", "resgroup-8"))}})},
       "ResourcePool:resgroup-8"},
      {"in a plain compute resource",
       {Object(kHost, {{"parent", Value(Ref("ComputeResource", "domain-s7"))}}),
        Object(Ref("ComputeResource", "domain-s7"),
               {{"resourcePool", Value(Ref("ResourcePool", "resgroup-9"))}})},
       "ResourcePool:resgroup-9"},
      {"a parent type that differs in letter case is named unchanged",
       {Object(kHost, {{"parent", Value(Ref("ClustercomputeResource", "domain-c7"))}}),
        Object(Ref("ClustercomputeResource", "domain-c7"),
               {{"resourcePool", Value(Ref("ResourcePool", "resgroup-8"))}})},
       "error: unknown host parent type: ClustercomputeResource"},
      {"a folder is no parent of a pool",
       {Object(kHost, {{"parent", Value(Ref("Folder", "group-h4"))}})},
       "error: unknown host parent type: Folder"},
      {"no parent", {Object(kHost, {})}, "error: HostSystem:host-12: nil parent"},
      {"a compute resource without pool",
       {Object(kHost, {{"parent", Value(Ref("ComputeResource", "domain-s7"))}}),
        Object(Ref("ComputeResource", "domain-s7"))},
       "error: ComputeResource:domain-s7: nil resourcePool"},
  };
  // One server and one wrapper serve all rows, so each row has to install its own inventory before
  // the call.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServeObjects(*w.standin, row.inventory);
    // The counter runs on across the rows, so each row compares against its own starting value.
    const int before = w.Calls("RetrievePropertiesEx");
    auto pool = host->ResourcePool(Bg());
    EXPECT_EQ(Text(pool), row.result);
    if (pool) {
      // The pool is made from a reference alone, so it carries no inventory path.
      EXPECT_EQ((*pool)->InventoryPath, "");
    }
    // A parent of another type is refused before a second read.
    const bool known = row.result.find("unknown host parent") == std::string::npos &&
                       row.result.find("nil parent") == std::string::npos;
    // The expected count follows from the expected text. "nil resourcePool" contains neither
    // phrase, so that row counts two reads: the second one took place and found no pool. "nil
    // parent" and an unknown parent type both end after the first.
    EXPECT_EQ(w.Calls("RetrievePropertiesEx") - before, known ? 2 : 1);
  }
}

// An absent ip leaves the NIC without an IP configuration, while an empty string gives it a
// configuration with an empty address. The address test uses both, as NICs "f" and "e".
oxtypes::HostVirtualNic Nic(std::string key, std::optional<std::string> ip) {
  oxtypes::HostVirtualNic nic;
  // Has to come before the key is moved from on the next line; key "b" gives the device "vmk-b".
  nic.Device = "vmk-" + key;
  nic.Key = std::move(key);
  if (ip) {
    oxtypes::HostIpConfig cfg;
    cfg.IpAddress = std::move(*ip);
    nic.Spec.Ip = std::move(cfg);
  }
  return nic;
}

// The selected entries are NIC keys such as "g", not device names such as "vmk-g".
oxtypes::VirtualNicManagerNetConfig NetConfig(std::string type,
                                              std::vector<oxtypes::HostVirtualNic> nics,
                                              std::vector<std::string> selected) {
  oxtypes::VirtualNicManagerNetConfig c;
  c.NicType = std::move(type);
  // Both vectors are taken by value, so moving their elements out leaves the caller's data alone.
  for (auto& n : nics) c.CandidateVnic.push_back(std::move(n));
  for (auto& s : selected) c.SelectedVnic.push_back(std::move(s));
  return c;
}

// Puts each reason for leaving out a NIC into one reply, then checks that a host with nothing to
// report gives an empty list and no error.
TEST(HostSystemManagementIPs, SelectedManagementNicsInOrder) {
  Server w;
  auto host = NewHostSystem(w.client, kHost);
  oxtypes::ArrayOfVirtualNicManagerNetConfig configs;
  // The vmotion entry is dropped for its type, although its NIC is selected and has a valid
  // address. In the first management entry "zz" matches no candidate and adds nothing, which
  // leaves b, c and g. In the second, h is a candidate but not selected, so only i is added.
  // Addresses from both management entries end up in one list.
  configs.VirtualNicManagerNetConfig = {
      NetConfig("vmotion", {Nic("a", "10.0.0.9")}, {"a"}),
      NetConfig(
          "management",
          {Nic("b", "192.168.1.20"), Nic("c", "fe80::250:56ff:fe01:2"), Nic("d", "not-an-address"),
           Nic("e", ""), Nic("f", std::nullopt), Nic("g", "10.1.1.1")},
          {"g", "f", "e", "d", "c", "b", "zz"}),
      NetConfig("management", {Nic("h", "172.16.0.5"), Nic("i", "172.16.0.6")}, {"i"}),
  };
  ServeObjects(*w.standin,
               {Object(kHost, {{"config.virtualNicManagerInfo.netConfig", Value(configs)}})});
  auto ips = host->ManagementIPs(Bg());
  // Stops the test on an error, because the comparison below dereferences the result.
  ASSERT_TRUE(ips) << ips.error().Message();
  // Candidate order, not selection order; an unparsable or empty address and a candidate without
  // IP configuration are passed over.
  EXPECT_EQ(*ips, (std::vector<std::string>{"192.168.1.20", "fe80::250:56ff:fe01:2", "10.1.1.1",
                                            "172.16.0.6"}));

  // Left as constructed, so it has a configuration but no virtual-NIC part. It is served under
  // "config", a parent of the path used above.
  oxtypes::HostConfigInfo without_nics;
  oxtypes::ArrayOfVirtualNicManagerNetConfig none;
  // The list is made empty explicitly instead of being left as constructed.
  none.VirtualNicManagerNetConfig.SetEmpty();
  // No configuration, one without NIC information, no net configs.
  for (const auto& object :
       {Object(kHost), Object(kHost, {{"config", Value(without_nics)}}),
        Object(kHost, {{"config.virtualNicManagerInfo.netConfig", Value(none)}})}) {
    // Replaces the inventory of the previous round, so the addresses served earlier cannot reach
    // this check.
    ServeObjects(*w.standin, {object});
    auto empty = host->ManagementIPs(Bg());
    ASSERT_TRUE(empty) << empty.error().Message();
    EXPECT_TRUE(empty->empty());
  }
}

}  // namespace
}  // namespace stratolink::object
