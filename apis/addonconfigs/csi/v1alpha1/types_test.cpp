/*
 * Pins the JSON behaviour of the CSI add-on records: which empty fields are still written, how the
 * netPermissions map treats entries without a value, and how deep copies stay separate. The map
 * test follows one value through decoding, encoding and copying, since a null entry could lose its
 * key at each of those steps.
 */
#include "apis/addonconfigs/csi/v1alpha1/types.gen.h"

#include <gtest/gtest.h>

#include "pkg/api/apitest/golden.h"
#include "platform/gojson/gojson.h"

namespace apis::addonconfigs::csi::v1alpha1 {
namespace {

namespace runtime = ::pkg::api::runtime;

template <typename T>
std::string Encode(const T& v) {
  return platform::gojson::Marshal(runtime::ToJSON(v));
}

// Both the parse error and the conversion error come back as the Status; v is filled only once the
// text has parsed.
template <typename T>
pkg::api::errors::Status Decode(std::string_view text, T& v) {
  auto j = runtime::ParseJSON(text);
  if (!j) return pkg::api::errors::Fail(j.error());
  return runtime::FromJSON(*j, &v);
}

TEST(Kinds, GoldenWireForms) {
  auto kinds = KindPrototypes();
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0]->name, "NimbaraCSIConfig");
  auto got = pkg::api::apitest::WireForms(kinds);
  auto diff = pkg::api::apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

TEST(Kinds, EdgeForms) {
  // An empty mode is still written, so the smallest spec is not an empty object.
  EXPECT_EQ(runtime::Marshal(NimbaraCSIConfig{}), R"({"metadata":{},"spec":{"nimbaraCSI":{"mode":""}},"status":{}})");
  // The plain strings are written even when empty and the missing credential reference becomes
  // null, while the other unset fields leave no key.
  EXPECT_EQ(Encode(NonParavirtualConfig{}),
            R"({"namespace":"","clusterName":"","server":"","datacenter":"","publicNetwork":"",)"
            R"("nimbaraCredentialLocalObjRef":null})");
  // This record follows the opposite rule: empty permissions and a false rootsquash are dropped.
  EXPECT_EQ(Encode(NetPermissionConfig{.ips = "a", .permissions = "", .root_squash = false}), R"({"ips":"a"})");
  NimbaraCSIConfigStatus status;
  status.secret_ref = "";
  EXPECT_EQ(Encode(status), R"({"secretRef":""})");
}

// An entry of netPermissions whose value is absent keeps its key through decode, encode and copy.
TEST(NetPermissions, AbsentEntriesKeepTheirKeys) {
  NonParavirtualConfig v;
  // The input gives b before a, but the written form has a first: entries come out sorted by key.
  ASSERT_TRUE(Decode(R"({"netPermissions":{"b":{"rootsquash":true},"a":null}})", v));
  ASSERT_TRUE(v.net_permissions);
  ASSERT_EQ(v.net_permissions->size(), 2u);
  // The lookup would throw on a missing key, so this shows that the key is there and only its
  // value is absent.
  EXPECT_FALSE(v.net_permissions->at("a"));
  EXPECT_TRUE(v.net_permissions->at("b")->root_squash);
  const std::string want =
      R"({"namespace":"","clusterName":"","server":"","datacenter":"","publicNetwork":"",)"
      R"("nimbaraCredentialLocalObjRef":null,"netPermissions":{"a":null,"b":{"rootsquash":true}}})";
  EXPECT_EQ(Encode(v), want);

  // A plain copy is tested here, not DeepCopy: changing entry b of the copy must leave v as it
  // was.
  auto copy = v;
  EXPECT_TRUE(copy.net_permissions->contains("a"));
  EXPECT_FALSE(copy.net_permissions->at("a"));
  copy.net_permissions->at("b")->ips = "10.0.0.0/8";
  EXPECT_EQ(v.net_permissions->at("b")->ips, "");
  EXPECT_EQ(Encode(v), want);

  NonParavirtualConfig bad;
  // The error path stops at the map field and does not name the entry a; the type given is that of
  // the entry.
  auto st = Decode(R"({"netPermissions":{"a":7}})", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal number into Go struct field NonParavirtualConfig.netPermissions of type "
            "v1alpha1.NetPermissionConfig");

  // A map that is present but empty is left out, just like an absent one.
  NonParavirtualConfig empty_map;
  empty_map.net_permissions.emplace();
  EXPECT_EQ(Encode(empty_map).find("netPermissions"), std::string::npos);
}

TEST(NimbaraCSIConfig, CopySharesNothing) {
  NimbaraCSIConfig src;
  auto& cfg = src.spec.nimbara_csi.config.emplace();
  cfg.nimbara_credential_local_obj_ref.emplace().name = "creds";
  // Indexing creates the entry p without a value, and the emplace then fills it.
  cfg.net_permissions.emplace()["p"].emplace().permissions = "READ_WRITE";
  auto copy = src.DeepCopy();
  copy->spec.nimbara_csi.config->nimbara_credential_local_obj_ref->name = "x";
  (*copy->spec.nimbara_csi.config->net_permissions)["p"]->permissions = "READ_ONLY";
  EXPECT_EQ(cfg.nimbara_credential_local_obj_ref->name, "creds");
  EXPECT_EQ((*cfg.net_permissions)["p"]->permissions, "READ_WRITE");
}

}  // namespace
}  // namespace apis::addonconfigs::csi::v1alpha1
