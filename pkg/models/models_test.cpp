/*
 * Pins down the JSON text, decoding errors and validation messages of the inventory records. Most
 * checks are tables whose rows pair an outcome with the exact text expected, so a changed key
 * order, omit rule or wording fails the row that names it. Json() turns records into text both for
 * the encoding rows and for the round trips, where a decoded record is encoded, decoded again and
 * compared. The later tests build errors by hand to follow a field path through nesting, and
 * compare the enumeration tables.
 */
#include "pkg/models/models.h"

#include <gtest/gtest.h>

namespace pkg::models {
namespace {

// A failed encoding is reported without stopping the test, and the empty string returned then
// makes the caller's comparison fail too. The streamed message is evaluated only on failure, so
// error() is not called on a success.
template <typename Record>
std::string Json(const Record& r) {
  auto out = r.MarshalBinary();
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : std::string();
}

// The rows separate three kinds of empty: an empty string drops its key, an absent list or flag is
// written as null, and a list that is present but empty is written as [].
TEST(Models, EncodeWithKeysAndOmitRules) {
  auto pool = std::make_shared<NimbaraResourcePool>(NimbaraResourcePool{"resgroup-1", "rp"});
  auto tag = std::make_shared<NimbaraTag>(NimbaraTag{"zone-a", "urn:tag:1"});
  NimbaraVirtualMachine vm;
  // Set to false on purpose: a flag that is present must come out as false, neither dropped like
  // an empty string nor null like an absent flag.
  vm.is_template = false;
  vm.name = "ubuntu<22>";
  // Only arch is filled, so the nested object must apply the omit rule itself and come out as
  // {"arch":"amd64"}.
  vm.os_info = OSInfo{"amd64", "", ""};
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The records are initialised by position, so reordering fields in the header would silently
  // shift these values. The expected strings also fix the order of the keys.
  const Case cases[] = {
      {"OSInfo empty", Json(OSInfo{}), "{}"},
      {"OSInfo", Json(OSInfo{"amd64", "ubuntu", "22.04"}),
       R"({"arch":"amd64","name":"ubuntu","version":"22.04"})"},
      {"cluster without pools", Json(NimbaraCluster{"domain-c1", "", std::nullopt}),
       R"({"moid":"domain-c1","resourcePools":null})"},
      {"cluster with pools", Json(NimbaraCluster{"", "c", std::vector{pool, {}}}),
       R"({"name":"c","resourcePools":[{"moid":"resgroup-1","name":"rp"},null]})"},
      {"datacenter", Json(NimbaraDatacenter{"datacenter-3", "dc"}),
       R"({"moid":"datacenter-3","name":"dc"})"},
      {"datastore", Json(NimbaraDatastore{"", "ds"}), R"({"name":"ds"})"},
      {"folder", Json(NimbaraFolder{"group-v4", ""}), R"({"moid":"group-v4"})"},
      {"host group", Json(NimbaraHostGroup{"c", "domain-c1", "hg"}),
       R"({"cluster":"c","clusterMoid":"domain-c1","name":"hg"})"},
      {"management object", Json(NimbaraManagementObject{"vm-1", "n", "group-1", "/dc/vm/n", "vm"}),
       R"({"moid":"vm-1","name":"n","parentMoid":"group-1","path":"/dc/vm/n","resourceType":"vm"})"},
      {"network", Json(NimbaraNetwork{"VM Network", "network-7", "net"}),
       R"({"displayName":"VM Network","moid":"network-7","name":"net"})"},
      {"region without tags", Json(NimbaraRegion{"r", std::nullopt, ""}),
       R"({"name":"r","tags":null})"},
      {"region with empty tags",
       Json(NimbaraRegion{"", std::vector<std::shared_ptr<NimbaraTag>>{}, "u"}),
       R"({"tags":[],"uid":"u"})"},
      {"resource pool", Json(NimbaraResourcePool{}), "{}"},
      {"tag", Json(*tag), R"({"name":"zone-a","uid":"urn:tag:1"})"},
      {"vm group", Json(NimbaraVMGroup{"", "", "g"}), R"({"name":"g"})"},
      {"vm without flag", Json(NimbaraVirtualMachine{}), R"({"isTemplate":null})"},
      // Go's encoder escapes <, > and &.
      {"vm", Json(vm),
       R"({"isTemplate":false,"name":"ubuntu\u003c22\u003e","osInfo":{"arch":"amd64"}})"},
      {"zone", Json(NimbaraZone{"z", std::vector{tag}, ""}),
       R"({"name":"z","tags":[{"name":"zone-a","uid":"urn:tag:1"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The record type is spelt out because it cannot be deduced from nullptr.
  EXPECT_EQ(MarshalBinary<OSInfo>(nullptr).value(), "");
}

TEST(Models, DecodeRoundTripsAndIgnoresUnknownKeys) {
  NimbaraVirtualMachine vm;
  ASSERT_TRUE(vm.UnmarshalBinary(
      R"({"isTemplate":true,"K8SVERSION":"v1.30.1","extra":[1],"osInfo":{"name":"ubuntu"}})"));
  // Compares the optional itself with true, so an absent flag fails here as well as a false one.
  EXPECT_EQ(vm.is_template, true);
  EXPECT_EQ(vm.k8s_version, "v1.30.1");  // keys match ignoring case
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(vm.os_info);
  EXPECT_EQ(vm.os_info->name, "ubuntu");
  NimbaraVirtualMachine again;
  // The text read here comes from the decoded record, so the unknown key "extra" is already gone
  // and only the record's own fields have to survive.
  ASSERT_TRUE(again.UnmarshalBinary(Json(vm)));
  EXPECT_EQ(again, vm);

  NimbaraZone zone;
  ASSERT_TRUE(zone.UnmarshalBinary(R"({"name":"z","tags":[{"uid":"1"},null]})"));
  ASSERT_TRUE(zone.tags);
  // The null item counts: it keeps its place in the list as a null pointer instead of being
  // skipped. The size must be certain before the items are read.
  ASSERT_EQ(zone.tags->size(), 2u);
  EXPECT_EQ(zone.tags->at(0)->uid, "1");
  EXPECT_EQ(zone.tags->at(1), nullptr);
  NimbaraZone zone_again;
  ASSERT_TRUE(zone_again.UnmarshalBinary(Json(zone)));
  // The two zones were decoded separately and hold different tag objects, so they are equal only
  // if tags are compared by content and a null item matches a null item. Comparing the pointers
  // would fail on the first tag.
  EXPECT_EQ(zone_again, zone);
}

TEST(Models, FailedDecodeLeavesTheRecordAsItWas) {
  // Every field is filled, so a failed decode that cleared or overwrote one would show in the
  // comparison with this record.
  const NimbaraCluster before{
      "domain-c1", "c",
      std::vector{std::make_shared<NimbaraResourcePool>(NimbaraResourcePool{"resgroup-1", "rp"})}};
  struct Case {
    std::string input;
    std::string want;
  };
  // In the row with "name":7 the moid before it is valid, yet the cluster must still hold
  // "domain-c1" afterwards: values read before the error must not reach the record. The rows with
  // resourcePools show how the message names the path and the expected type at different depths.
  const Case cases[] = {
      {R"({"moid":"x",)", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into Go value of type models.NimbaraCluster"},
      {R"({"moid":"x","name":7})",
       "json: cannot unmarshal number into Go struct field NimbaraCluster.name of type string"},
      {R"({"resourcePools":{}})",
       "json: cannot unmarshal object into Go struct field NimbaraCluster.resourcePools of type "
       "[]*models.NimbaraResourcePool"},
      {R"({"resourcePools":[{"moid":true}]})",
       "json: cannot unmarshal bool into Go struct field NimbaraResourcePool.resourcePools.moid "
       "of type string"},
      {R"({"resourcePools":["rp"]})",
       "json: cannot unmarshal string into Go struct field NimbaraCluster.resourcePools of type "
       "models.NimbaraResourcePool"},
  };
  for (const auto& c : cases) {
    // A fresh copy per row, so that one row's outcome cannot carry over into the next.
    NimbaraCluster cluster = before;
    auto st = cluster.UnmarshalBinary(c.input);
    ASSERT_FALSE(st) << c.input;
    EXPECT_EQ(st.error().Message(), c.want) << c.input;
    EXPECT_EQ(cluster, before) << c.input;
  }
  NimbaraVirtualMachine vm;
  vm.name = "keep";
  auto st = vm.UnmarshalBinary(R"({"isTemplate":"yes"})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal string into Go struct field NimbaraVirtualMachine.isTemplate "
            "of type bool");
  // The name is not in the input at all, so this also shows that a failed decode does not reset
  // fields the JSON never mentioned.
  EXPECT_EQ(vm.name, "keep");
  // JSON null changes nothing, as in Go.
  ASSERT_TRUE(vm.UnmarshalBinary("null"));
}

TEST(Models, Validate) {
  NimbaraVirtualMachine with_flag;
  // Required means present, not true: false has to pass validation.
  with_flag.is_template = false;
  struct Case {
    std::string name;
    errors::Status got;
    std::string want;  ///< empty: valid
  };
  // Empty values differ by type: an empty resourceType is accepted as not given, while an empty
  // NimbaraAZType is checked against its list and fails. Matching is case-sensitive, so "vm"
  // passes and "VM" does not. A null pool in a list is passed over without an error.
  const Case cases[] = {
      {"vm without isTemplate", NimbaraVirtualMachine{}.Validate(),
       "validation failure list:\nisTemplate in body is required"},
      {"vm with isTemplate false", with_flag.Validate(), ""},
      {"management object without type", NimbaraManagementObject{}.Validate(), ""},
      {"management object vm", NimbaraManagementObject{"", "", "", "", "vm"}.Validate(), ""},
      {"management object VM", NimbaraManagementObject{"", "", "", "", "VM"}.Validate(),
       "validation failure list:\nresourceType in body should be one of [datacenter cluster "
       "hostgroup folder respool vm datastore host network]"},
      {"az type hostgroup", NimbaraAZType{"hostgroup"}.Validate(), ""},
      {"az type empty", NimbaraAZType{""}.Validate(),
       "validation failure list:\nbody should be one of [none cluster hostgroup]"},
      {"cluster with pools",
       NimbaraCluster{"", "", std::vector{std::shared_ptr<NimbaraResourcePool>{}}}.Validate(), ""},
      {"region with tags",
       NimbaraRegion{"", std::vector{std::make_shared<NimbaraTag>()}, ""}.Validate(), ""},
  };
  for (const auto& c : cases) {
    // The branch keeps error() from being read on a valid status, except to explain a failure.
    if (c.want.empty()) {
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().Message();
    } else {
      ASSERT_FALSE(c.got) << c.name;
      EXPECT_EQ(c.got.error().Message(), c.want) << c.name;
    }
  }
}

TEST(Models, NestedFailuresNameTheirPath) {
  // A composite holding one failure, as a nested record would report it. The prefix has to reach
  // the failure inside: "tags.3" and "uid" join with a dot to "tags.3.uid", while the heading line
  // stays as it is.
  errors::Error inner(
      std::make_shared<CompositeValidationError>(std::vector<errors::Error>{errors::Error(
          std::make_shared<ValidationError>(ValidationError::Rule::kRequired, "uid", "body"))}));
  EXPECT_EQ(PrefixFieldName(inner, "tags.3").Message(),
            "validation failure list:\ntags.3.uid in body is required");
  // With an empty field name the prefix becomes the whole name, "osInfo", with no dot after it.
  errors::Error unnamed(std::make_shared<ValidationError>(ValidationError::Rule::kEnum, "", "body",
                                                          NimbaraAZTypeValues()));
  EXPECT_EQ(PrefixFieldName(unnamed, "osInfo").Message(),
            "osInfo in body should be one of [none cluster hostgroup]");
}

TEST(Models, EnumerationTables) {
  // Order matters as well as content, since validation messages print the allowed values in table
  // order.
  EXPECT_EQ(IdentityManagementTypes(), (std::vector<std::string>{"oidc", "ldap", "none"}));
  EXPECT_EQ(RegionalClusterZoneTypes(), (std::vector<std::string>{"none", "cluster", "hostgroup"}));
  // Nine is the number of values listed in the resourceType message in the Validate test, so a new
  // type changes both places.
  EXPECT_EQ(ManagementObjectResourceTypes().size(), 9u);
}

}  // namespace
}  // namespace pkg::models
