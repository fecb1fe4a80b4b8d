/*
 * Checks how network wrappers describe themselves as the backing of a virtual Ethernet card, each
 * run against a bench that scripts property replies and records the requests. Switches refuse
 * without asking, a plain network gives its name, an opaque one its summary, and a port group its
 * key plus the uuid of its switch, read in a second retrieval. Order matters: a scripted reply
 * serves the calls after it, and a wrapper keeps its inventory path from one call to the next,
 * which changes how errors name it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "stratolink/fault/fault.h"
#include "stratolink/object/object.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCardDistributedVirtualPortBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCardNetworkBackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCardOpaqueNetworkBackingInfo.gen.h"

namespace stratolink::object {
namespace {

using testing::Answer;
using testing::Bench;
using testing::Bg;
using testing::Object;
using testing::Ref;
using testing::Value;

// Each row pairs a switch wrapper with an inventory path and the exact refusal. With an empty path
// the message falls back to type and value, as in DistributedVirtualSwitch:dvs-1; with a path, the
// path takes that place.
TEST(NetworkBacking, ASwitchBacksNoCardAndAsksNothing) {
  auto bench = Bench::New();
  auto c = bench->Client();
  const struct {
    std::shared_ptr<NetworkReference> network;
    std::string path;
    std::string error;
  } rows[] = {
      {NewDistributedVirtualSwitch(c, Ref("DistributedVirtualSwitch", "dvs-1")), "",
       "type DistributedVirtualSwitch (DistributedVirtualSwitch:dvs-1) cannot be used for EthernetCardBackingInfo"},
      {NewDistributedVirtualSwitch(c, Ref("DistributedVirtualSwitch", "dvs-1")), "/dc1/network/dvs",
       "type DistributedVirtualSwitch (/dc1/network/dvs) cannot be used for EthernetCardBackingInfo"},
      {std::dynamic_pointer_cast<NetworkReference>(NewReference(c, Ref("CorvanDistributedVirtualSwitch", "dvs-2"))),
       "", "type CorvanDistributedVirtualSwitch (CorvanDistributedVirtualSwitch:dvs-2) cannot be used for "
       "EthernetCardBackingInfo"},
  };
  for (const auto& row : rows) {
    // The third row's wrapper comes out of NewReference through a dynamic_pointer_cast, which
    // yields null if the object is not a NetworkReference, so the test stops here instead of
    // dereferencing it below.
    ASSERT_TRUE(row.network);
    // A cast to a reference has no null to return: a wrapper not built on Common would throw
    // std::bad_cast here.
    dynamic_cast<Common&>(*row.network).SetInventoryPath(row.path);
    EXPECT_EQ(row.network->GetInventoryPath(), row.path);
    auto backing = row.network->EthernetCardBackingInfo(Bg());
    ASSERT_FALSE(backing);
    EXPECT_EQ(backing.error().Message(), row.error);
  }
  // The refusal must come from the type alone. A property read added to a switch's backing would
  // show up as a recorded call.
  EXPECT_TRUE(bench->Calls().empty());
}

// The device name is what the server reports as the network's name, not the last element of a
// path: this wrapper's path stays empty and "VM Network" still comes out.
TEST(NetworkBacking, APlainNetworkByItsNameOnTheServer) {
  auto bench = Bench::New();
  const auto ref = Ref("Network", "network-4");
  auto net = NewNetwork(bench->Client(), ref);
  bench->OnProperties({Object(ref, {{"name", Value(std::string("VM Network"))}})});
  auto backing = net->EthernetCardBackingInfo(Bg());
  ASSERT_TRUE(backing) << backing.error().Message();
  auto* b = backing->As<oxtypes::VirtualEthernetCardNetworkBackingInfo>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->VirtualDeviceDeviceBackingInfo.DeviceName, "VM Network");
  // These fields stay unset, so the backing identifies the network by its name alone.
  EXPECT_FALSE(b->Network);
  EXPECT_FALSE(b->VirtualDeviceDeviceBackingInfo.UseAutoDetect);
  EXPECT_FALSE(b->InPassthroughMode);
  EXPECT_EQ(net->GetInventoryPath(), "");

  // The fault replaces the earlier property reply, so the same wrapper must ask again rather than
  // reuse the name it has read, and the fault must stay matchable by type and not shrink to a
  // text.
  bench->On("RetrievePropertiesEx", Answer::Fault(oxtypes::NoPermission{}));
  backing = net->EthernetCardBackingInfo(Bg());
  ASSERT_FALSE(backing);
  EXPECT_TRUE(fault::Is(backing.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
}

TEST(NetworkBacking, AnOpaqueNetworkFromItsSummary) {
  auto bench = Bench::New();
  const auto ref = Ref("OpaqueNetwork", "network-o7");
  auto net = NewOpaqueNetwork(bench->Client(), ref);
  oxtypes::OpaqueNetworkSummary summary;
  summary.NetworkSummary.Name = "seg-1";
  summary.OpaqueNetworkId = "2f3a";
  summary.OpaqueNetworkType = "nsx.LogicalSwitch";
  bench->OnProperties({Object(ref, {{"summary", Value(summary)}})});
  auto got = net->Summary(Bg());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->OpaqueNetworkId, "2f3a");
  EXPECT_EQ((*got)->NetworkSummary.Name, "seg-1");
  auto backing = net->EthernetCardBackingInfo(Bg());
  ASSERT_TRUE(backing) << backing.error().Message();
  auto* b = backing->As<oxtypes::VirtualEthernetCardOpaqueNetworkBackingInfo>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->OpaqueNetworkId, "2f3a");
  EXPECT_EQ(b->OpaqueNetworkType, "nsx.LogicalSwitch");
  // Pins the wire form of the last retrieval: a change of the property asked for, the element
  // order or the options shows here.
  EXPECT_EQ(bench->Calls().back().element,
            "<RetrievePropertiesEx xmlns=\"urn:oxla25\"><_this type=\"PropertyCollector\">propertyCollector</_this>"
            "<specSet><propSet><type>OpaqueNetwork</type><pathSet>summary</pathSet></propSet><objectSet><obj "
            "type=\"OpaqueNetwork\">network-o7</obj><skip>false</skip></objectSet></specSet><options></options>"
            "</RetrievePropertiesEx>");

  // A plain network summary, with and without a path; and none at all.
  oxtypes::NetworkSummary plain;
  // The base record decodes well but has neither an opaque network id nor a type, so both Summary
  // and the backing have to refuse it.
  plain.Name = "seg-1";
  bench->OnProperties({Object(ref, {{"summary", Value(plain)}})});
  for (const char* path : {"", "/dc1/network/seg-1"}) {
    net->SetInventoryPath(path);
    // The subject as the errors print it: "OpaqueNetwork:network-o7" for the empty path,
    // "OpaqueNetwork:network-o7 @ /dc1/network/seg-1" for the other.
    const std::string who = std::string("OpaqueNetwork:network-o7") + (*path ? std::string(" @ ") + path : "");
    auto refused = net->Summary(Bg());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), who + " unsupported network summary type: *types.NetworkSummary");
    backing = net->EthernetCardBackingInfo(Bg());
    ASSERT_FALSE(backing);
    EXPECT_EQ(backing.error().Message(), who + " unsupported network summary type: *types.NetworkSummary");
  }
  // A summary that is not a record of the network family is refused by the loader.
  bench->OnProperties({Object(ref, {{"summary", Value(std::string("seg-1"))}})});
  ASSERT_FALSE(net->Summary(Bg()));
  // The loop left its second path on the wrapper; clearing it brings the next message back to the
  // bare reference.
  net->SetInventoryPath("");
  // An object without any property leaves no summary at all, which is reported as the type <nil>
  // and not as a wrong record.
  bench->OnProperties({Object(ref)});
  auto none = net->Summary(Bg());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "OpaqueNetwork:network-o7 unsupported network summary type: <nil>");
}

TEST(NetworkBacking, APortgroupByItsKeyAndItsSwitchsUuid) {
  auto bench = Bench::New();
  const auto pg_ref = Ref("DistributedVirtualPortgroup", "dvportgroup-5");
  const auto dvs_ref = Ref("CorvanDistributedVirtualSwitch", "dvs-3");
  auto pg = NewDistributedVirtualPortgroup(bench->Client(), pg_ref);
  // The two replies are used up in order: the first retrieval gets the port group, the second the
  // switch it names.
  bench->Then("RetrievePropertiesEx", testing::Properties({Object(
                                          pg_ref, {{"key", Value(std::string("dvportgroup-5"))},
                                                   {"config.distributedVirtualSwitch", Value(dvs_ref)}})}));
  bench->Then("RetrievePropertiesEx",
              testing::Properties({Object(dvs_ref, {{"uuid", Value(std::string("50 1d 2e 3f"))}})}));
  auto backing = pg->EthernetCardBackingInfo(Bg());
  ASSERT_TRUE(backing) << backing.error().Message();
  auto* b = backing->As<oxtypes::VirtualEthernetCardDistributedVirtualPortBackingInfo>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Port.SwitchUuid, "50 1d 2e 3f");
  EXPECT_EQ(b->Port.PortgroupKey, "dvportgroup-5");
  // An empty port key and a zero cookie: the backing names the port group and leaves the port
  // open.
  EXPECT_EQ(b->Port.PortKey, "");
  EXPECT_EQ(b->Port.ConnectionCookie, 0);
  auto calls = bench->Calls();
  // Asserted rather than expected, because the indexing below needs both entries.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].element,
            "<RetrievePropertiesEx xmlns=\"urn:oxla25\"><_this type=\"PropertyCollector\">propertyCollector</_this>"
            "<specSet><propSet><type>DistributedVirtualPortgroup</type><pathSet>key</pathSet>"
            "<pathSet>config.distributedVirtualSwitch</pathSet></propSet><objectSet><obj "
            "type=\"DistributedVirtualPortgroup\">dvportgroup-5</obj><skip>false</skip></objectSet></specSet>"
            "<options></options></RetrievePropertiesEx>");
  // The switch asked for is the one the port group names.
  EXPECT_EQ(calls[1].element,
            "<RetrievePropertiesEx xmlns=\"urn:oxla25\"><_this type=\"PropertyCollector\">propertyCollector</_this>"
            "<specSet><propSet><type>CorvanDistributedVirtualSwitch</type><pathSet>uuid</pathSet></propSet>"
            "<objectSet><obj type=\"CorvanDistributedVirtualSwitch\">dvs-3</obj><skip>false</skip></objectSet>"
            "</specSet><options></options></RetrievePropertiesEx>");

  // Without the switch (the privilege to read it missing): the path, or the reference without one.
  bench->On("RetrievePropertiesEx",
            testing::Properties({Object(pg_ref, {{"key", Value(std::string("dvportgroup-5"))}})}));
  // Both rows get the same reply, a key without a switch reference; just the subject of the
  // message differs.
  const struct {
    const char* path;
    const char* error;
  } rows[] = {
      {"/dc1/network/pg1",
       "failed to create EthernetCardBackingInfo for /dc1/network/pg1: System.Read privilege required for "
       "config.distributedVirtualSwitch"},
      {"",
       "failed to create EthernetCardBackingInfo for DistributedVirtualPortgroup:dvportgroup-5: System.Read "
       "privilege required for config.distributedVirtualSwitch"},
  };
  for (const auto& row : rows) {
    pg->SetInventoryPath(row.path);
    // Cleared for each row so that the count of 1 shows that no second retrieval was tried without
    // a switch to ask.
    bench->ClearCalls();
    backing = pg->EthernetCardBackingInfo(Bg());
    ASSERT_FALSE(backing);
    EXPECT_EQ(backing.error().Message(), row.error);
    EXPECT_EQ(bench->Calls().size(), 1u);
  }

  // A port group without its key, or a switch without its uuid, makes no backing.
  bench->On("RetrievePropertiesEx", testing::Properties({Object(pg_ref, {{"config.distributedVirtualSwitch", Value(dvs_ref)}})}));
  // The last row above left the path empty, which is why this message starts with the reference.
  EXPECT_EQ(pg->EthernetCardBackingInfo(Bg()).error().Message(),
            "DistributedVirtualPortgroup:dvportgroup-5: the reply holds no key");
  bench->On("RetrievePropertiesEx", testing::Properties({Object(
                                          pg_ref, {{"key", Value(std::string("dvportgroup-5"))},
                                                   {"config.distributedVirtualSwitch", Value(dvs_ref)}})}));
  // This reply is about the switch but holds no property, so the error names the switch: the
  // subject is the object whose reply fell short, not the port group that was asked for its
  // backing.
  bench->Then("RetrievePropertiesEx", testing::Properties({Object(dvs_ref)}));
  EXPECT_EQ(pg->EthernetCardBackingInfo(Bg()).error().Message(),
            "CorvanDistributedVirtualSwitch:dvs-3: the reply holds no uuid");

  // The switch's retrieval failing is its error.
  bench->On("RetrievePropertiesEx", testing::Properties({Object(
                                          pg_ref, {{"key", Value(std::string("dvportgroup-5"))},
                                                   {"config.distributedVirtualSwitch", Value(dvs_ref)}})}));
  bench->Then("RetrievePropertiesEx", Answer::Fault(oxtypes::NoPermission{}));
  // The fault of the second retrieval must come through still matching NoPermission, unlike a
  // missing switch reference, which is reported as a plain message.
  backing = pg->EthernetCardBackingInfo(Bg());
  ASSERT_FALSE(backing);
  EXPECT_TRUE(fault::Is(backing.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
}

}  // namespace
}  // namespace stratolink::object
