// The wire forms that are easy to get wrong, against reviewed goldens (testdata/wire): each value
// is written as XML (compared in canonical form) and as JSON, and read back equal.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/api/apitest/golden.h"
#include "platform/testing/testing.h"
#include "stratolink/oxla25/json/stream.h"
#include "stratolink/oxla25/types/json.h"
#include "stratolink/oxla25/types/types.h"
#include "stratolink/oxla25/types/typestest.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"
#include "stratolink/oxla25/xml/testregistry.h"

namespace stratolink::oxla25::types {
namespace {

namespace rt = ::platform::rtype;
using typestest::Value;

// The canonical form of an XML document (xmllint --c14n), or the tool's complaint.
std::string Canonical(const std::string& doc, const std::string& dir) {
  const std::string path = dir + "/doc.xml";
  std::ofstream(path) << doc;
  return ::platform::testing::RunShell("xmllint --c14n " + path).output;
}

std::string WriteXML(rt::Type t, const void* v) {
  std::string out;
  xml::Encoder e(out);
  e.Indent("", "  ");
  if (auto st = e.Encode(t, v); !st) return "error: " + st.error().Message();
  return out + "\n";
}

std::string WriteJSON(rt::Type t, const void* v) {
  std::string out;
  json::StringWriter w(out);
  json::Encoder e = NewJSONEncoder(w);
  e.SetIndent("", "  ");
  if (auto st = e.Encode(t, v); !st) return "error: " + st.error().Message();
  return out;
}

// One value and what its read-back forms must show beyond equality.
struct WireCase {
  std::string name;  // testdata/wire/<name>.xml and .json
  rt::Type type;
  std::shared_ptr<void> value;
  std::function<void(const void* from_xml, const void* from_json)> check;
};

template <class T>
WireCase Case(std::string name, T value, std::function<void(const T& from_xml, const T& from_json)> check = {}) {
  WireCase c{std::move(name), rt::TypeOf<T>(), std::make_shared<T>(std::move(value)), {}};
  if (check) c.check = [check](const void* x, const void* j) { check(*static_cast<const T*>(x), *static_cast<const T*>(j)); };
  return c;
}

ManagedObjectReference Ref(std::string type, std::string value) { return {std::move(type), std::move(value), ""}; }

LocalizedMethodFault Localized(MethodFault fault, std::string message) {
  LocalizedMethodFault lmf;
  lmf.Fault = fault;
  lmf.LocalizedMessage = std::move(message);
  return lmf;
}

bool Holds(const rt::Iface<Event>& e, rt::Type base) { return e.type().AssignableTo(base); }

std::vector<WireCase> Cases() {
  std::vector<WireCase> cases;

  // A derived crypto spec in a slot of its base reads back as itself, not as the record it extends.
  DiskCryptoSpec crypto;
  CryptoSpecRegister reg;
  reg.CryptoKeyId.KeyId = "key-1";
  reg.CryptoKeyId.ProviderId = KeyProviderId{{}, "kms"};
  crypto.Crypto = reg;
  cases.push_back(Case<DiskCryptoSpec>("crypto-spec-register", crypto, [](const auto& x, const auto& j) {
    EXPECT_NE(x.Crypto.template As<CryptoSpecRegister>(), nullptr);
    EXPECT_NE(j.Crypto.template As<CryptoSpecRegister>(), nullptr);
  }));

  // Every capability false: the five required ones are written, the nullable ones only when set.
  cases.push_back(Case<DatastoreCapability>("datastore-capability-all-false", DatastoreCapability{}));
  DatastoreCapability upit;
  upit.UpitSupported = false;
  cases.push_back(Case<DatastoreCapability>("datastore-capability-upit-false", upit, [](const auto& x, const auto& j) {
    EXPECT_TRUE(x.UpitSupported.has_value() && !*x.UpitSupported);
    EXPECT_TRUE(j.UpitSupported.has_value() && !*j.UpitSupported);
    EXPECT_FALSE(x.SeSparseSupported.has_value());
  }));

  // enable unset and no config: XML has only the operation, JSON still the config (no opt).
  NetDhcpConfigSpecDhcpOptionsSpec dhcp;
  dhcp.Operation = "add";
  cases.push_back(Case<NetDhcpConfigSpecDhcpOptionsSpec>("dhcp-options-spec", dhcp));

  // The element's name is spelled so.
  DvsOutOfSyncHostArgument outOfSync;
  outOfSync.OutOfSyncHost.Host = Ref("HostSystem", "host-9");
  outOfSync.OutOfSyncHost.EntityEventArgument.Name = "esx-9";
  outOfSync.ConfigParamters = {"mtu", "lacp"};
  cases.push_back(Case<DvsOutOfSyncHostArgument>("dvs-out-of-sync-host", outOfSync));

  // The warnings come before the errors.
  OvfCreateImportSpecResult ovf;
  ovf.Warning = {Localized(MethodFault{}, "a warning")};
  ovf.Error = {Localized(MethodFault{}, "an error")};
  cases.push_back(Case<OvfCreateImportSpecResult>("ovf-import-spec-result", ovf));

  // HostDasErrorEvent extends HostEvent directly; HostExtraNetworksEvent goes through HostDasEvent.
  ArrayOfEvent events;
  HostDasErrorEvent das;
  das.Message = "agent unreachable";
  HostExtraNetworksEvent extra;
  extra.Ips = "10.0.0.7";
  events.Event = {das, extra};
  cases.push_back(Case<ArrayOfEvent>("host-das-error-event", events, [](const auto& x, const auto& j) {
    for (const ArrayOfEvent* back : {&x, &j}) {
      ASSERT_EQ(back->Event.size(), 2u);
      EXPECT_NE(back->Event[0].template As<HostDasErrorEvent>(), nullptr);
      EXPECT_TRUE(Holds(back->Event[0], rt::Iface<HostEvent>::InterfaceType()));
      EXPECT_FALSE(Holds(back->Event[0], rt::Iface<HostDasEvent>::InterfaceType()));
      EXPECT_TRUE(Holds(back->Event[1], rt::Iface<HostDasEvent>::InterfaceType()));
    }
  }));

  // A unit number of 0 is written; an unset one is not.
  ArrayOfVirtualDevice disks;
  VirtualDisk first, second;
  first.VirtualDevice.Key = 2000;
  first.VirtualDevice.UnitNumber = 0;
  second.VirtualDevice.Key = 2001;
  disks.VirtualDevice = {first, second};
  cases.push_back(Case<ArrayOfVirtualDevice>("virtual-disk-unit-number", disks, [](const auto& x, const auto& j) {
    for (const ArrayOfVirtualDevice* back : {&x, &j}) {
      ASSERT_EQ(back->VirtualDevice.size(), 2u);
      EXPECT_TRUE(back->VirtualDevice[0].Get()->UnitNumber.has_value());
      EXPECT_FALSE(back->VirtualDevice[1].Get()->UnitNumber.has_value());
    }
  }));

  // An optional truth value: unset is not written, false is.
  QueryAvailableDvsSpec unset;
  unset.This = Ref("DistributedVirtualSwitchManager", "DVSManager");
  cases.push_back(Case<QueryAvailableDvsSpec>("query-available-dvs-spec-unset", unset));
  QueryAvailableDvsSpec recommended = unset;
  recommended.Recommended = false;
  cases.push_back(Case<QueryAvailableDvsSpec>("query-available-dvs-spec-false", recommended));

  VmToVmGroupsAntiAffinity affinity;
  affinity.SelfTag = TagId{{}, {}, "urn:tag:self"};
  affinity.AntiAffinedVmGroupTags = {TagId{{}, {}, "urn:tag:other"}};
  affinity.PolicyStrictness = "strict";
  cases.push_back(Case<VmToVmGroupsAntiAffinity>("vm-to-vm-groups-anti-affinity", affinity));

  // Records newer than the published API: member names of the placement records as their
  // fields are named, lower-case ones for the others.
  PlaceVmsXClusterSpec placement;
  placement.ResourcePools = {Ref("ResourcePool", "resgroup-1")};
  placement.PlacementType = "createAndPowerOn";
  placement.VmPlacementSpecs = {PlaceVmsXClusterSpecVmPlacementSpec{}};
  placement.HostRecommRequired = true;
  placement.DatastoreRecommRequired = false;
  cases.push_back(Case<PlaceVmsXClusterSpec>("place-vms-x-cluster-spec", placement));
  SharedDiskVmGroupInfo shared;
  SharedDiskVmGroupInfoSharedDiskVmInfo info;
  info.DiskKey = 2000;
  shared.SharedDiskVmInfo = {info};
  cases.push_back(Case<SharedDiskVmGroupInfo>("shared-disk-vm-group-info", shared));
  ClusterClusterInitialPlacementAction initial;
  initial.Pool = Ref("ResourcePool", "resgroup-2");
  initial.AvailableNetworks = {Ref("Network", "network-3")};
  cases.push_back(Case<ClusterClusterInitialPlacementAction>("cluster-initial-placement-action", initial));
  return cases;
}

TEST(WireTest, TheCasesThatAreEasyToGetWrong) {
  ::platform::testing::TempDir tmp("wire");
  const std::string dir = std::string(OZV_TEST_SRCDIR) + "/testdata/wire/";
  for (const WireCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string x = WriteXML(c.type, c.value.get());
    const std::string j = WriteJSON(c.type, c.value.get());
    // The XML goldens hold the canonical form and a line feed.
    EXPECT_EQ(::pkg::api::apitest::CompareGolden(dir + c.name + ".xml", Canonical(x, tmp.path()) + "\n"), "");
    EXPECT_EQ(::pkg::api::apitest::CompareGolden(dir + c.name + ".json", j), "");

    Value from_xml(c.type), from_json(c.type);
    xml::Decoder xd = xml::RegistryDecoder(x);
    rt::PtrData px{from_xml.get()};
    ASSERT_TRUE(xd.Decode(rt::PointerTo(c.type), &px));
    EXPECT_TRUE(rt::Equal(c.type, c.value.get(), from_xml.get()));
    json::StringReader r(j);
    json::Decoder jd = NewJSONDecoder(r);
    rt::PtrData pj{from_json.get()};
    ASSERT_TRUE(jd.Decode(rt::PointerTo(c.type), &pj));
    Value want(c.type, c.value.get());
    typestest::ClearMembersOutOfJSON(c.type, want.get());
    EXPECT_TRUE(rt::Equal(c.type, want.get(), from_json.get()));
    if (c.check) c.check(from_xml.get(), from_json.get());
  }
}

TEST(WireTest, ABaseAccessorReachesTheRecordItself) {
  // The device part of a disk, reached through its base accessor or through a slot of its base,
  // is the disk's own: a key set through it is the disk's key.
  VirtualDisk disk;
  Get<VirtualDevice>(disk).Key = 2000;
  EXPECT_EQ(disk.VirtualDevice.Key, 2000);
  rt::Iface<VirtualDevice> slot = disk;
  slot.Get()->Key = 2001;
  ASSERT_NE(slot.As<VirtualDisk>(), nullptr);
  EXPECT_EQ(slot.As<VirtualDisk>()->VirtualDevice.Key, 2001);
  EXPECT_EQ(&Get<VirtualDevice>(*slot.As<VirtualDisk>()), slot.Get());
}

}  // namespace
}  // namespace stratolink::oxla25::types
