/*
 * Pins how the CNI add-on records are written as JSON: the registration order of the kinds, their
 * empty forms, which false and zero values appear, and the names of the feature gates. The checks
 * compare exact text, so moving a field or changing its omit rule breaks them. The last test shows
 * that a deep copy is independent of its source.
 */
#include "apis/addonconfigs/cni/v1alpha1/types.gen.h"

#include <gtest/gtest.h>

#include "pkg/api/apitest/golden.h"
#include "platform/gojson/gojson.h"

namespace apis::addonconfigs::cni::v1alpha1 {
namespace {

namespace runtime = ::pkg::api::runtime;

// Encodes one record on its own, so a test can look at a fragment without the kind around it.
template <typename T>
std::string Encode(const T& v) {
  return platform::gojson::Marshal(runtime::ToJSON(v));
}

TEST(Kinds, GoldenWireFormsInRegistrationOrder) {
  auto kinds = KindPrototypes();
  // Fatal on purpose: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(kinds.size(), 4u);
  EXPECT_EQ(kinds[0]->name, "VerdelConfig");
  EXPECT_EQ(kinds[2]->name, "CalicoConfig");
  auto got = pkg::api::apitest::WireForms(kinds);
  auto diff = pkg::api::apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

TEST(Kinds, EmptyForms) {
  // Nested records are written as {} even when nothing in them is set, while unset fields inside
  // them leave no key.
  EXPECT_EQ(runtime::Marshal(VerdelConfig{}),
            R"({"metadata":{},"spec":{"verdel":{"config":{"egress":{},"nodePortLocal":{},"verdelProxy":{},)"
            R"("flowExporter":{},"multicast":{},"multicluster":{},"cloudProvider":{},"wireGuard":{},"featureGates":{},)"
            R"("auditLogging":{},"secondaryNetwork":{}},"windows":{"config":{"verdelProxy":{},"nodePortLocal":{},)"
            R"("flowExporter":{},"featureGates":{}}}},"verdelNettara":{"config":{"proxyEndpoints":{},)"
            R"("mpAdapterConf":{},"ccpAdapterConf":{}}},"verdelIPFIX":{}},"status":{}})");
  EXPECT_EQ(runtime::Marshal(CalicoConfig{}), R"({"metadata":{},"spec":{"calico":{"config":{}}},"status":{}})");
}

TEST(VerdelConfigDataValue, FalseAndZeroAreWrittenAbsentIsNot) {
  VerdelFeatureGates gates;
  EXPECT_EQ(Encode(gates), "{}");
  // Setting a gate to false is different from leaving it unset: the key appears with its value.
  gates.egress = false;
  gates.service_traffic_distribution = true;
  EXPECT_EQ(Encode(gates), R"({"Egress":false,"ServiceTrafficDistribution":true})");

  VerdelConfigDataValue v;
  v.tunnel_port = 0;
  EXPECT_NE(Encode(v).find(R"("tunnelPort":0)"), std::string::npos);
  v.tunnel_port.reset();
  EXPECT_EQ(Encode(v).find("tunnelPort"), std::string::npos);

  // The Calico fields follow the opposite rule: 0 and false are dropped, so the text cannot tell
  // them from unset fields.
  CalicoConfigDataValue calico{.veth_mtu = 0, .skip_cni_binaries = false};
  EXPECT_EQ(Encode(calico), "{}");
  calico.veth_mtu = 1450;
  EXPECT_EQ(Encode(calico), R"({"vethMTU":1450})");
}

// The first, nineteenth and last keys pin the order at three points, and the loop checks that each
// key starts with a capital letter.
TEST(VerdelFeatureGates, TwentySixCapitalisedKeysInOrder) {
  const auto& rec = codec::kVerdelFeatureGatesRecord;
  const auto& fields = rec.fields;
  ASSERT_EQ(fields.size(), 26u);
  EXPECT_EQ(rec.Key(fields.front()), "VerdelProxy");
  EXPECT_EQ(rec.Key(fields[18]), "CleanupStaleUDPSvcConntrack");
  EXPECT_EQ(rec.Key(fields.back()), "ServiceTrafficDistribution");
  for (const auto& f : fields)
    EXPECT_TRUE(rec.Key(f)[0] >= 'A' && rec.Key(f)[0] <= 'Z') << rec.Key(f);
}

TEST(VerdelConfig, CopySharesNothing) {
  VerdelConfig src;
  // The reference points into src, so the final checks through it would see a write that leaked
  // from the copy.
  auto& bridge = src.spec.verdel.config.secondary_network.ovs_bridges.emplace().emplace_back();
  bridge.physical_interfaces = std::vector<std::string>{"eth1"};
  src.spec.verdel_nettara.config.nettara_key = "key";
  auto copy = src.DeepCopy();
  (*copy->spec.verdel.config.secondary_network.ovs_bridges)[0].physical_interfaces->at(0) = "eth2";
  copy->spec.verdel_nettara.config.nettara_key->assign("other");
  EXPECT_EQ(bridge.physical_interfaces->at(0), "eth1");
  EXPECT_EQ(*src.spec.verdel_nettara.config.nettara_key, "key");
}

}  // namespace
}  // namespace apis::addonconfigs::cni::v1alpha1
