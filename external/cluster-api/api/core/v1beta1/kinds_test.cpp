/*
 * Checks the cluster kinds through their JSON forms, decoding errors, computed values, validation
 * and deep copies. Wire and Decode carry parts of an object, such as a spec or a status, to and
 * from JSON text, while whole objects go through the runtime functions or a Scheme. Tables of
 * cases stream a name or the input into their assertions, so that a failure tells its row. Where a
 * copy test changes one side, it then checks that the other still holds its old value. Many
 * expected strings are compared byte for byte, so the order of members and the choice between
 * absent, null and empty are part of what is tested.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "external/cluster-api/api/core/v1beta1/cidr.h"
#include "external/cluster-api/api/core/v1beta1/types.h"
#include "pkg/api/apitest/golden.h"
#include "pkg/api/runtime/object.h"
#include "platform/gojson/gojson.h"

namespace external::cluster_api::api::core::v1beta1 {
namespace {

namespace runtime = ::pkg::api::runtime;
namespace metav1 = ::pkg::api::meta::v1;
namespace validation = ::pkg::api::validation;
using Strings = std::vector<std::string>;
using Labels = std::map<std::string, std::string>;

// Goes through the JSON value that ToJSON builds, so it also serves types that are not whole
// objects. The result is compact text with members in the order in which the type writes them.
template <typename T>
std::string Wire(const T& v) {
  return platform::gojson::Marshal(runtime::ToJSON(v));
}

// Parsing and decoding can each fail, and both failures come back in the same status. T must offer
// a static Codec(), and v is filled in place.
template <typename T>
::platform::errors::Status Decode(std::string_view text, T& v) {
  auto parsed = runtime::ParseJSON(text);
  if (!parsed) return ::platform::errors::Fail(parsed.error());
  return runtime::DecodeValue(T::Codec(), *parsed, &v, text);
}

// The order of the prototypes is itself under test: each kind is followed by its list. A new kind
// needs an entry in want and its lines in the golden file.
TEST(Kinds, GoldenWireFormsInRegistrationOrder) {
  auto kinds = KindPrototypes();
  const char* want[] = {"Cluster",           "ClusterList",           "ClusterClass",       "ClusterClassList",
                        "Machine",           "MachineList",           "MachineDeployment",  "MachineDeploymentList",
                        "MachineDrainRule",  "MachineDrainRuleList",  "MachineHealthCheck", "MachineHealthCheckList",
                        "MachinePool",       "MachinePoolList",       "MachineSet",         "MachineSetList"};
  ASSERT_EQ(kinds.size(), std::size(want));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i]->name, want[i]);
    EXPECT_FALSE(kinds[i]->fields.empty()) << want[i] << " is a generic object";
  }
  auto got = pkg::api::apitest::WireForms(kinds);
  // An empty diff means that the forms match; otherwise the diff itself becomes the failure
  // message.
  auto diff = pkg::api::apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;

  // Every form, the empty ones included, reads back to the same bytes.
  std::istringstream lines(got);
  std::string line;
  std::size_t i = 0;
  while (std::getline(lines, line)) {
    // Each kind has two lines in a row: i of 0 and 1 picks kinds[0], 2 and 3 picks kinds[1]. The
    // increment also counts the lines for the check after the loop.
    const auto* kind = kinds[i++ / 2];
    // Text before the first brace is a label and not part of the JSON.
    const auto json = line.substr(line.find('{'));
    auto obj = kind->make(*kind);
    ASSERT_TRUE(runtime::Unmarshal(json, *obj)) << line;
    EXPECT_EQ(runtime::Marshal(*obj), json) << kind->name;
  }
  // The loop would pass quietly if lines were missing, so the count has to be checked as well.
  EXPECT_EQ(i, 2 * kinds.size());
}

TEST(AddToScheme, RegistersTheTypedKinds) {
  runtime::Scheme scheme("test");
  ASSERT_TRUE(AddToScheme(scheme));
  for (const auto* type : KindPrototypes()) {
    const runtime::GroupVersionKind gvk{"cluster.x-k8s.io", "v1beta1", std::string(type->name)};
    // Both sides are pointers, so the scheme has to hand back the very prototype and not an equal
    // one.
    EXPECT_EQ(scheme.TypeFor(gvk), type) << gvk.String();
  }
  auto obj = scheme.Decode(
      R"({"kind":"Machine","apiVersion":"cluster.x-k8s.io/v1beta1","metadata":{"name":"m"},)"
      R"("spec":{"clusterName":"c","bootstrap":{"dataSecretName":null}}})");
  ASSERT_TRUE(obj) << obj.error().Message();
  auto* machine = dynamic_cast<Machine*>(obj->get());
  ASSERT_NE(machine, nullptr);
  // A null dataSecretName reads as absent and is not written back. The infrastructureRef and the
  // two status flags were not in the input, yet they appear because they are written even when
  // empty.
  EXPECT_EQ(runtime::Marshal(*machine),
            R"({"kind":"Machine","apiVersion":"cluster.x-k8s.io/v1beta1","metadata":{"name":"m"},)"
            R"("spec":{"clusterName":"c","bootstrap":{},"infrastructureRef":{}},)"
            R"("status":{"bootstrapReady":false,"infrastructureReady":false}})");
  auto wrong = scheme.Decode(R"({"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"MachineSet","spec":{"replicas":"2"}})");
  ASSERT_FALSE(wrong);
  // The message names the Go struct that holds the field and then the path from the root:
  // MachineSetSpec, then spec.replicas.
  EXPECT_EQ(wrong.error().Message(),
            "json: cannot unmarshal string into Go struct field MachineSetSpec.spec.replicas of type int32");
}

// ---------------------------------------------------------------------------------------------
// Cluster.

Cluster WithRanges(std::optional<Strings> pods, std::optional<Strings> services) {
  Cluster c;
  // The network record is made in every call, so the case without a network uses a plain Cluster{}
  // instead.
  auto& net = c.spec.cluster_network.emplace();
  // nullopt leaves the member absent, while an empty list makes it present without ranges. The two
  // must give the same family, and the table has a row for each.
  if (pods) net.pods = NetworkRanges{*pods};
  if (services) net.services = NetworkRanges{*services};
  return c;
}

// With no range at all the answer is IPv4, and a side that stands alone decides by itself. The
// sides are not treated alike: dual-stack pods win over v6 services, but v6 pods with dual-stack
// services are a mismatch.
TEST(Cluster, GetIPFamily) {
  struct Case {
    std::string name;
    Cluster cluster;
    ClusterIPFamily family;
    std::string error;
  };
  // Messages are built in layers: the side, this text and then the range as it was given, as in
  // "pods: could not parse CIDR: invalid CIDR address: abc".
  const std::string cannot = "could not parse CIDR: invalid CIDR address: ";
  // Pods are examined before services, so when both are bad only the pods are reported. The limit
  // of two ranges holds for each side on its own and applies even if all three ranges are valid.
  const Case cases[] = {
      {"no network", Cluster{}, ClusterIPFamily::kIPv4IPFamily, ""},
      {"network without ranges", WithRanges(std::nullopt, std::nullopt), ClusterIPFamily::kIPv4IPFamily, ""},
      {"both lists empty", WithRanges(Strings{}, Strings{}), ClusterIPFamily::kIPv4IPFamily, ""},
      {"pods v4 only", WithRanges(Strings{"10.0.0.0/16"}, std::nullopt), ClusterIPFamily::kIPv4IPFamily, ""},
      {"services v6 only", WithRanges(std::nullopt, Strings{"fd00::/108"}), ClusterIPFamily::kIPv6IPFamily, ""},
      {"dual-stack pods win over v6 services", WithRanges(Strings{"10.0.0.0/16", "fd00::/48"}, Strings{"fd01::/108"}),
       ClusterIPFamily::kDualStackIPFamily, ""},
      {"dual-stack services alone", WithRanges(Strings{}, Strings{"fd00::/108", "10.96.0.0/12"}),
       ClusterIPFamily::kDualStackIPFamily, ""},
      {"both v4", WithRanges(Strings{"10.0.0.0/16"}, Strings{"10.96.0.0/12"}), ClusterIPFamily::kIPv4IPFamily, ""},
      {"both v6", WithRanges(Strings{"fd00::/48"}, Strings{"fd01::/108"}), ClusterIPFamily::kIPv6IPFamily, ""},
      {"mismatch", WithRanges(Strings{"10.0.0.0/16"}, Strings{"fd01::/108"}), ClusterIPFamily::kInvalidIPFamily,
       "pods and services IP family mismatch"},
      {"v6 pods, dual-stack services", WithRanges(Strings{"fd00::/48"}, Strings{"fd01::/108", "10.96.0.0/12"}),
       ClusterIPFamily::kInvalidIPFamily, "pods and services IP family mismatch"},
      {"three pod ranges", WithRanges(Strings{"10.0.0.0/16", "10.1.0.0/16", "10.2.0.0/16"}, std::nullopt),
       ClusterIPFamily::kInvalidIPFamily, "pods: too many CIDRs specified"},
      {"three service ranges", WithRanges(Strings{"10.0.0.0/16"}, Strings{"10.96.0.0/12", "fd00::/108", "10.1.0.0/16"}),
       ClusterIPFamily::kInvalidIPFamily, "services: too many CIDRs specified"},
      {"bad service range", WithRanges(Strings{"10.0.0.0/16"}, Strings{"x"}), ClusterIPFamily::kInvalidIPFamily,
       "services: " + cannot + "x"},
      {"bad pod range hides the services", WithRanges(Strings{"y"}, Strings{"x"}), ClusterIPFamily::kInvalidIPFamily,
       "pods: " + cannot + "y"},
      {"IPv4-mapped range", WithRanges(Strings{"::ffff:10.0.0.0/104"}, Strings{"10.96.0.0/12"}),
       ClusterIPFamily::kIPv4IPFamily, ""},
      {"v4 prefix too long", WithRanges(Strings{"10.0.0.0/33"}, std::nullopt), ClusterIPFamily::kInvalidIPFamily,
       "pods: " + cannot + "10.0.0.0/33"},
      {"v6 prefix too long", WithRanges(std::nullopt, Strings{"fd00::/129"}), ClusterIPFamily::kInvalidIPFamily,
       "services: " + cannot + "fd00::/129"},
      {"no prefix", WithRanges(Strings{"10.0.0.1"}, std::nullopt), ClusterIPFamily::kInvalidIPFamily,
       "pods: " + cannot + "10.0.0.1"},
      {"not an address", WithRanges(Strings{"abc"}, std::nullopt), ClusterIPFamily::kInvalidIPFamily,
       "pods: " + cannot + "abc"},
  };
  for (const auto& c : cases) {
    auto got = c.cluster.GetIPFamily();
    // An empty error marks a row that must succeed. In the failing rows the family is not
    // compared, so its value there has no effect.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.family) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
  // No ranges give the invalid family here but IPv4 in the cluster rows above, so that default
  // belongs to GetIPFamily and not to this function.
  EXPECT_EQ(ipFamilyForCIDRStrings({}).value(), ClusterIPFamily::kInvalidIPFamily);
  EXPECT_EQ(String(ClusterIPFamily::kInvalidIPFamily), "InvalidIPFamily");
  EXPECT_EQ(String(ClusterIPFamily::kIPv4IPFamily), "IPv4IPFamily");
  EXPECT_EQ(String(ClusterIPFamily::kIPv6IPFamily), "IPv6IPFamily");
  EXPECT_EQ(String(ClusterIPFamily::kDualStackIPFamily), "DualStackIPFamily");
}

TEST(ParseCIDR, AddressForms) {
  struct Case {
    std::string text;
    bool ok;
    bool v4;
    int length;
  };
  // Leading zeros are refused in an address field but allowed in the length, as /08 shows.
  // 1:2:3:4:5:6:7::8 fails because its eight groups fill all 16 bytes and leave nothing for "::".
  // With seven groups, 14 bytes are taken and an IPv4 tail of four no longer fits. The very long
  // length must be refused without overflowing.
  const Case cases[] = {
      {"0.0.0.0/0", true, true, 0},
      {"255.255.255.255/32", true, true, 32},
      {"10.0.0.0/08", true, true, 8},
      {"::/0", true, false, 0},
      {"::1/128", true, false, 128},
      {"1:2:3:4:5:6:7:8/64", true, false, 64},
      {"1:2:3:4:5:6:1.2.3.4/96", true, false, 96},
      {"::FFFF:1.2.3.4/128", true, true, 128},
      {"::1.2.3.4/96", true, false, 96},  // compatible, not mapped
      {"fd00:0:0:0:0:ffff:1.2.3.4/96", true, false, 96},
      {"10.00.0.0/8", false, false, 0},
      {"256.0.0.0/8", false, false, 0},
      {"1.2.3/8", false, false, 0},
      {"1.2.3.4.5/8", false, false, 0},
      {"1.2.3.4/", false, false, 0},
      {"1.2.3.4/-1", false, false, 0},
      {"1.2.3.4/+8", false, false, 0},
      {"/8", false, false, 0},
      {"1::2::3/64", false, false, 0},
      {"1:2:3:4:5:6:7:8:9/64", false, false, 0},
      {"1:2:3:4:5:6:7::8/64", false, false, 0},
      {"1:2:3:4:5:6:7:1.2.3.4/64", false, false, 0},
      {"12345::/16", false, false, 0},
      {"1:/8", false, false, 0},
      {":1/8", false, false, 0},
      {"fe80::1%eth0/64", false, false, 0},
      {"::ffff:1.2.3/104", false, false, 0},
      {"10.0.0.0/99999999999999999999", false, false, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseCIDR(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), "invalid CIDR address: " + c.text);
      // The v4 and length columns carry no meaning in a row that must fail.
      continue;
    }
    EXPECT_EQ(got->IsIPv4(), c.v4) << c.text;
    EXPECT_EQ(got->prefix_length, c.length) << c.text;
  }
  auto mapped = ParseCIDR("::ffff:10.1.2.3/104");
  ASSERT_TRUE(mapped);
  // A length of 104 covers 13 bytes, up to the 10. The bytes 1, 2 and 3 beyond it are still there,
  // so parsing does not mask the host part.
  EXPECT_EQ(mapped->address, (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}));
  auto v6 = ParseCIDR("fd00:1::2:3/64");
  ASSERT_TRUE(v6);
  // Two groups stand on each side of "::", four bytes before and four after, so bytes 4 to 11 are
  // the zeros it stands for. Nonzero values on both sides show that the tail was moved and the
  // head was not.
  EXPECT_EQ(v6->address, (std::array<std::uint8_t, 16>{0xfd, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3}));
}

TEST(Cluster, GetClassKey) {
  struct Case {
    std::string name;
    std::string namespace_;
    std::optional<Topology> topology;
    ::pkg::api::types::NamespacedName want;
  };
  Topology own;
  own.class_ = "c";
  // Copying own first makes the class namespace the only difference between the two topologies.
  Topology other = own;
  other.class_namespace = "b";
  // The topology's class namespace comes first and the cluster's own is the fallback. Without a
  // topology both parts are empty, even though the cluster has the namespace "a".
  const Case cases[] = {
      {"no topology", "a", std::nullopt, {"", ""}},
      {"class in the cluster's namespace", "a", own, {"a", "c"}},
      {"class namespace given", "a", other, {"b", "c"}},
      {"no namespace anywhere", "", own, {"", "c"}},
  };
  for (const auto& c : cases) {
    Cluster cluster;
    cluster.SetNamespace(c.namespace_);
    cluster.spec.topology = c.topology;
    EXPECT_EQ(cluster.GetClassKey(), c.want) << c.name;
  }
}

TEST(MachineHealthCheckTopology, IsZeroIgnoresEnable) {
  struct Case {
    std::string name;
    std::optional<bool> enable;
    bool with_timeout;
    bool zero;
  };
  // A topology that only switches the check on or off counts as zero, whichever way it is
  // switched. Code that asks IsZero has to look at enable separately.
  const Case cases[] = {
      {"nothing", std::nullopt, false, true},
      {"enable true", true, false, true},
      {"enable false", false, false, true},
      {"a setting", true, true, false},
  };
  for (const auto& c : cases) {
    MachineHealthCheckTopology t;
    t.enable = c.enable;
    if (c.with_timeout) t.machine_health_check_class.node_startup_timeout = metav1::Duration{std::chrono::minutes(1)};
    EXPECT_EQ(t.IsZero(), c.zero) << c.name;
  }
  MachineHealthCheckTopology t;
  t.enable = false;
  t.machine_health_check_class.max_unhealthy = metav1::IntOrString::FromInt(2);
  // The members of the class stand beside enable and not under a key of their own. An enable of
  // false is present, so it is written and not dropped as a default.
  EXPECT_EQ(Wire(t), R"({"enable":false,"maxUnhealthy":2})");
  MachineHealthCheckTopology read;
  // Reading has to find the class members at the same level, so this checks the flat layout in the
  // other direction.
  ASSERT_TRUE(Decode(R"({"enable":true,"unhealthyRange":"[1-3]"})", read));
  EXPECT_EQ(read.machine_health_check_class.unhealthy_range, "[1-3]");
}

// ---------------------------------------------------------------------------------------------
// Phases.

template <typename Status>
void CheckPhases(const char* kind, const std::vector<std::pair<std::string, std::string>>& cases) {
  // The first string of a pair is what the status stores, the second what the typed getter must
  // answer.
  for (const auto& [stored, typed] : cases) {
    Status s;
    s.phase = stored;
    EXPECT_EQ(s.GetTypedPhase(), typed) << kind << " \"" << stored << "\"";
    // Unknown is only the answer of the getter. The stored text has to survive the call, or
    // reading a phase would change the object.
    EXPECT_EQ(s.phase, stored);
  }
  Status s;
  // The setter does not check its argument: "Bogus" is stored and written to JSON as it is, and
  // only the getter turns it into "Unknown".
  s.SetTypedPhase("Bogus");
  EXPECT_EQ(s.phase, "Bogus") << kind;
  EXPECT_EQ(s.GetTypedPhase(), "Unknown") << kind;
  EXPECT_NE(Wire(s).find(R"("phase":"Bogus")"), std::string::npos) << kind;
}

TEST(Phases, ClusterStatus) {
  // Matching is exact, so another case or a trailing space gives Unknown. Running is a phase of
  // machines but not of clusters.
  CheckPhases<ClusterStatus>("cluster", {{"Pending", "Pending"},
                                         {"Provisioning", "Provisioning"},
                                         {"Provisioned", "Provisioned"},
                                         {"Deleting", "Deleting"},
                                         {"Failed", "Failed"},
                                         {"Running", "Unknown"},
                                         {"provisioning", "Unknown"},
                                         {"Provisioning ", "Unknown"},
                                         {"", "Unknown"},
                                         {"Unknown", "Unknown"}});
}

TEST(Phases, MachineStatus) {
  // Unlike a cluster, a machine knows Running and Deleted. ScalingUp belongs to deployments and
  // pools, and a leading space spoils a match as much as a trailing one.
  CheckPhases<MachineStatus>("machine", {{"Pending", "Pending"},
                                         {"Provisioning", "Provisioning"},
                                         {"Provisioned", "Provisioned"},
                                         {"Running", "Running"},
                                         {"Deleting", "Deleting"},
                                         {"Deleted", "Deleted"},
                                         {"Failed", "Failed"},
                                         {"running", "Unknown"},
                                         {"Running ", "Unknown"},
                                         {" Running", "Unknown"},
                                         {"ScalingUp", "Unknown"},
                                         {"", "Unknown"},
                                         {"Unknown", "Unknown"}});
}

TEST(Phases, MachineDeploymentStatus) {
  // Only four phases are known here. "Scaling" is merely the start of two of them and must not
  // match, and Pending, valid for the other statuses, is unknown.
  CheckPhases<MachineDeploymentStatus>("deployment", {{"ScalingUp", "ScalingUp"},
                                                      {"ScalingDown", "ScalingDown"},
                                                      {"Running", "Running"},
                                                      {"Failed", "Failed"},
                                                      {"Scaling", "Unknown"},
                                                      {"scalingup", "Unknown"},
                                                      {"ScalingUp ", "Unknown"},
                                                      {"Pending", "Unknown"},
                                                      {"", "Unknown"},
                                                      {"Unknown", "Unknown"}});
}

TEST(Phases, MachinePoolStatus) {
  // A pool has Scaling as a phase of its own beside ScalingUp and ScalingDown, but it does not
  // know Deleted, which a machine does.
  CheckPhases<MachinePoolStatus>("pool", {{"Pending", "Pending"},
                                          {"Provisioning", "Provisioning"},
                                          {"Provisioned", "Provisioned"},
                                          {"Running", "Running"},
                                          {"ScalingUp", "ScalingUp"},
                                          {"ScalingDown", "ScalingDown"},
                                          {"Scaling", "Scaling"},
                                          {"Deleting", "Deleting"},
                                          {"Failed", "Failed"},
                                          {"Deleted", "Unknown"},
                                          {"scaling", "Unknown"},
                                          {"Scaling ", "Unknown"},
                                          {"", "Unknown"},
                                          {"Unknown", "Unknown"}});
}

// ---------------------------------------------------------------------------------------------
// Condition accessors.

template <typename Kind>
void CheckV1Beta2Accessors(const char* kind) {
  // The kind needs an optional v1beta2 record in its status, with an optional list of conditions
  // inside. A new object has neither.
  Kind k;
  EXPECT_FALSE(k.GetV1Beta2Conditions()) << kind;
  // A getter that made the record in order to return a list from it would change the object by
  // being read.
  EXPECT_FALSE(k.status.v1beta2) << kind << ": the getter made the record";
  k.SetV1Beta2Conditions(std::vector<metav1::Condition>{});
  ASSERT_TRUE(k.status.v1beta2) << kind;
  // An empty list counts as present, so the setter has to make the record for it. The JSON form
  // then leaves the list out, and the record is written as an empty object.
  EXPECT_TRUE(k.GetV1Beta2Conditions() && k.GetV1Beta2Conditions()->empty()) << kind;
  EXPECT_EQ(Wire(*k.status.v1beta2), "{}") << kind;
  k.SetV1Beta2Conditions(std::vector<metav1::Condition>{{.type = "Ready", .status = "True"}});
  // Comparing addresses shows that the getter returns a reference to the stored list and not to a
  // copy, once the record exists.
  EXPECT_EQ(&k.GetV1Beta2Conditions(), &k.status.v1beta2->conditions) << kind << ": not the list held";
  EXPECT_EQ(k.GetV1Beta2Conditions()->at(0).type, "Ready") << kind;
  k.SetV1Beta2Conditions(std::nullopt);
  // Clearing the conditions empties the list but keeps the record, which may hold other members.
  EXPECT_TRUE(k.status.v1beta2) << kind;

  // A second object is used because these conditions lie directly in the status, apart from the
  // v1beta2 record. Their accessors need no record to be made first.
  Kind c;
  EXPECT_FALSE(c.GetConditions()) << kind;
  c.SetConditions(Conditions{{{"Ready", "True", "", {}, "", ""}}});
  EXPECT_EQ(&c.GetConditions(), &c.status.conditions) << kind;
}

TEST(ConditionAccessors, AllSevenKinds) {
  // The template is compiled anew for each kind, so a kind that lacks an accessor fails to build.
  // A kind that gains these accessors needs a line here.
  CheckV1Beta2Accessors<Cluster>("Cluster");
  CheckV1Beta2Accessors<ClusterClass>("ClusterClass");
  CheckV1Beta2Accessors<Machine>("Machine");
  CheckV1Beta2Accessors<MachineSet>("MachineSet");
  CheckV1Beta2Accessors<MachineDeployment>("MachineDeployment");
  CheckV1Beta2Accessors<MachinePool>("MachinePool");
  CheckV1Beta2Accessors<MachineHealthCheck>("MachineHealthCheck");
}

TEST(ConditionAccessors, SetterKeepsTheOtherMembersOfAnExistingRecord) {
  Cluster cluster;
  // The record exists before the setter runs and holds a worker count. A setter that replaced the
  // whole record would lose the 3.
  cluster.status.v1beta2.emplace().workers.emplace().replicas = 3;
  cluster.SetV1Beta2Conditions(std::vector<metav1::Condition>{{.type = "Available"}});
  EXPECT_EQ(cluster.status.v1beta2->workers->replicas, 3);

  MachineDeployment md;
  md.status.v1beta2.emplace().ready_replicas = 2;
  md.SetV1Beta2Conditions(std::vector<metav1::Condition>{});
  EXPECT_EQ(md.status.v1beta2->ready_replicas, 2);

  MachinePool fresh;
  fresh.SetV1Beta2Conditions(std::vector<metav1::Condition>{{.type = "Ready", .status = "True"}});
  // There was no record here, so the setter made one. Inside a condition, an unset time is written
  // as null and an empty reason or message as "", whereas empty members elsewhere are often left
  // out.
  EXPECT_EQ(Wire(*fresh.status.v1beta2),
            R"({"conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}]})");
}

// ---------------------------------------------------------------------------------------------
// MachineSet validation.

MachineSet SetOf(std::optional<Labels> match, std::optional<Labels> template_labels) {
  MachineSet s;
  // Both maps stay optional because errors print an absent map as (nil) and an empty one as {},
  // and the cases tell them apart.
  s.spec.selector.match_labels = match;
  s.spec.template_.metadata.labels = template_labels;
  return s;
}

TEST(MachineSet, Validate) {
  struct Case {
    std::string name;
    MachineSet set;
    std::vector<std::string> want;
  };
  const std::string mismatch = "spec.template.metadata.labels: Invalid value: ";
  const std::string detail = ": `selector` does not match template `labels`";
  // Errors quote the selector in Go syntax, so this text is right only for a selector whose two
  // parts are both absent.
  const std::string empty =
      "spec.selector: Invalid value: v1.LabelSelector{MatchLabels:map[string]string(nil), "
      "MatchExpressions:[]v1.LabelSelectorRequirement(nil)}: empty selector is not valid for MachineSet.";
  // The labels would suit a selector for a=b, which leaves the operator name as the only fault.
  MachineSet bad_op = SetOf(std::nullopt, Labels{{"a", "b"}});
  bad_op.spec.selector.match_expressions =
      std::vector<metav1::LabelSelectorRequirement>{{"a", "Equals", std::vector<std::string>{"b"}}};
  const std::string bad_op_value =
      "v1.LabelSelector{MatchLabels:map[string]string(nil), MatchExpressions:[]v1.LabelSelectorRequirement{"
      "v1.LabelSelectorRequirement{Key:\"a\", Operator:\"Equals\", Values:[]string{\"b\"}}}}";
  // The label part matches the template, so the malformed key "-k" alone makes this selector
  // invalid.
  MachineSet bad_key = SetOf(Labels{{"a", "b"}}, Labels{{"a", "b"}});
  bad_key.spec.selector.match_expressions =
      std::vector<metav1::LabelSelectorRequirement>{{"-k", "Exists", std::nullopt}};
  MachineSet exists_values = SetOf(std::nullopt, Labels{{"a", "b"}});
  exists_values.spec.selector.match_expressions =
      std::vector<metav1::LabelSelectorRequirement>{{"a", "Exists", std::vector<std::string>{"b"}}};
  MachineSet empty_expressions = SetOf(Labels{}, Labels{{"a", "b"}});
  // Both parts are now present without content. The selector still counts as empty, but its error
  // must print {} where absent parts print (nil).
  empty_expressions.spec.selector.match_expressions.emplace();
  // Extra template labels such as c=d do no harm. An empty selector gives one error and an invalid
  // one gives two: first for the exact field, then for the whole selector. In neither case is a
  // mismatch with the template reported as well, even where the template has no labels.
  const Case cases[] = {
      {"matching", SetOf(Labels{{"a", "b"}}, Labels{{"a", "b"}, {"c", "d"}}), {}},
      {"mismatch", SetOf(Labels{{"a", "b"}}, Labels{{"a", "x"}}), {mismatch + "map[string]string{\"a\":\"x\"}" + detail}},
      {"template without labels", SetOf(Labels{{"a", "b"}}, std::nullopt),
       {mismatch + "map[string]string(nil)" + detail}},
      {"template with an empty label map", SetOf(Labels{{"a", "b"}}, Labels{}),
       {mismatch + "map[string]string{}" + detail}},
      {"empty selector", SetOf(std::nullopt, Labels{{"a", "b"}}), {empty}},
      {"empty selector, no template labels", SetOf(std::nullopt, std::nullopt), {empty}},
      {"present but empty parts", empty_expressions,
       {"spec.selector: Invalid value: v1.LabelSelector{MatchLabels:map[string]string{}, "
        "MatchExpressions:[]v1.LabelSelectorRequirement{}}: empty selector is not valid for MachineSet."}},
      {"bad operator",
       bad_op,
       {"spec.selector.matchExpressions[0].operator: Invalid value: \"Equals\": not a valid selector operator",
        "spec.selector: Invalid value: " + bad_op_value + ": invalid label selector."}},
      {"bad key",
       bad_key,
       {"spec.selector.matchExpressions[0].key: Invalid value: \"-k\": name part must consist of alphanumeric "
        "characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyName',  or "
        "'my.name',  or '123-abc', regex used for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')",
        "spec.selector: Invalid value: v1.LabelSelector{MatchLabels:map[string]string{\"a\":\"b\"}, "
        "MatchExpressions:[]v1.LabelSelectorRequirement{v1.LabelSelectorRequirement{Key:\"-k\", Operator:\"Exists\", "
        "Values:[]string(nil)}}}: invalid label selector."}},
      {"values with Exists",
       exists_values,
       {"spec.selector.matchExpressions[0].values: Forbidden: may not be specified when `operator` is 'Exists' or "
        "'DoesNotExist'",
        "spec.selector: Invalid value: v1.LabelSelector{MatchLabels:map[string]string(nil), "
        "MatchExpressions:[]v1.LabelSelectorRequirement{v1.LabelSelectorRequirement{Key:\"a\", Operator:\"Exists\", "
        "Values:[]string{\"b\"}}}}: invalid label selector."}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : c.set.Validate()) got.push_back(e.Message());
    // Comparing whole lists fixes the number and the order of the errors as well as their texts.
    EXPECT_EQ(got, c.want) << c.name;
  }

  // The errors hold the values themselves, with the machinery's error types.
  auto errs = exists_values.Validate();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].type, validation::ErrorType::kForbidden);
  EXPECT_EQ(errs[0].field, "spec.selector.matchExpressions[0].values");
  // Equality covers more than the message: the bad value held must be the selector itself and not
  // its printed form.
  EXPECT_EQ(errs[1], validation::Invalid(validation::Path::Root("spec").Child("selector"), exists_values.spec.selector,
                                         "invalid label selector."));
  auto mism = SetOf(Labels{{"a", "b"}}, Labels{{"a", "x"}}).Validate();
  ASSERT_EQ(mism.size(), 1u);
  // std::get throws when another type is held, so this also checks that the labels were kept as a
  // map.
  EXPECT_EQ(std::get<validation::StringMap>(mism[0].bad_value), (Labels{{"a", "x"}}));
}

TEST(MachineTemplateSpec, ValidatesItsMetadata) {
  MachineTemplateSpec t;
  t.metadata.labels = Labels{{"bad key!", "v"}};
  // Validate adds "labels" to the path it is given, so the caller has to pass the path of the
  // metadata and not that of the template.
  auto errs = t.Validate(validation::Path::Root("spec").Child("template").Child("metadata"));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].field, "spec.template.metadata.labels");
  // Metadata without labels is valid, and the path then appears nowhere.
  EXPECT_TRUE(MachineTemplateSpec{}.Validate(validation::Path::Root("m")).empty());
}

// ---------------------------------------------------------------------------------------------
// Wire-form edge cases.

TEST(WireForms, EdgeCases) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  MachinePoolStatus pool;
  MachineSetStatus set;
  MachineDeploymentStatus deployment;
  MachineHealthCheckStatus check;
  // Both lists are present but empty, and the expected JSON has neither of them.
  check.targets.emplace();
  check.conditions.emplace();

  MachineHealthCheckSpec count, percent;
  count.max_unhealthy = metav1::IntOrString::FromInt(2);
  percent.max_unhealthy = metav1::IntOrString::FromString("40%");

  JSONSchemaProps schema;
  schema.maximum = 10;
  // The JSON type holds raw text, so these four letters come out as the bare value true and not as
  // a quoted string.
  schema.default_ = ::pkg::api::apiextensions::v1::JSON{"true"};

  MachineSetSpec set_spec;
  // The same assignment of 0 has two outcomes: a set leaves minReadySeconds out, a deployment
  // writes it. A change to how either type stores the field would show here.
  set_spec.min_ready_seconds = 0;
  MachineDeploymentSpec md_spec;
  md_spec.min_ready_seconds = 0;
  md_spec.paused = false;

  Machine machine;
  MachineSpec version_empty;
  // An empty version that is present gets written as "", while the machine above, which has no
  // version, must not show the member at all.
  version_empty.version = "";

  MachinePoolSpec provider_ids;
  provider_ids.provider_id_list.emplace();

  JSONPatch op;
  op.op = "add";
  op.path = "/spec";

  // Wire runs while this table is being built, so the values have to be set up before it. Missing
  // lists fall into two groups: jsonPatches, definitions and items are written as null, while
  // others such as providerIDList vanish. The pool row shows a similar split for counts, where
  // replicas stays at 0 and the rest are dropped.
  const Case cases[] = {
      {"pool counts of 0 are left out but replicas", Wire(pool),
       R"({"replicas":0,"bootstrapReady":false,"infrastructureReady":false})"},
      {"set counts always written", Wire(set),
       R"({"replicas":0,"fullyLabeledReplicas":0,"readyReplicas":0,"availableReplicas":0})"},
      {"deployment counts always written", Wire(deployment),
       R"({"replicas":0,"updatedReplicas":0,"readyReplicas":0,"availableReplicas":0,"unavailableReplicas":0})"},
      {"health-check counts always written", Wire(check),
       R"({"expectedMachines":0,"currentHealthy":0,"remediationsAllowed":0})"},
      {"maxUnhealthy as a count", Wire(count), R"({"clusterName":"","selector":{},"maxUnhealthy":2})"},
      {"maxUnhealthy as a text", Wire(percent), R"({"clusterName":"","selector":{},"maxUnhealthy":"40%"})"},
      {"integer maximum, default true", Wire(schema), R"({"maximum":10,"default":true})"},
      {"set minReadySeconds 0 left out", Wire(set_spec),
       R"({"clusterName":"","selector":{},"template":{"metadata":{},"spec":{"clusterName":"","bootstrap":{},"infrastructureRef":{}}}})"},
      {"deployment minReadySeconds 0 written, paused false left out", Wire(md_spec),
       R"({"clusterName":"","selector":{},"template":{"metadata":{},"spec":{"clusterName":"","bootstrap":{},"infrastructureRef":{}}},"minReadySeconds":0})"},
      {"empty machine", Wire(machine.spec), R"({"clusterName":"","bootstrap":{},"infrastructureRef":{}})"},
      {"present empty version", Wire(version_empty),
       R"({"clusterName":"","bootstrap":{},"infrastructureRef":{},"version":""})"},
      {"empty provider list left out", Wire(provider_ids),
       R"({"clusterName":"","template":{"metadata":{},"spec":{"clusterName":"","bootstrap":{},"infrastructureRef":{}}}})"},
      {"patch with neither value", Wire(op), R"({"op":"add","path":"/spec"})"},
      {"absent operations", Wire(PatchDefinition{}),
       R"({"selector":{"apiVersion":"","kind":"","matchResources":{}},"jsonPatches":null})"},
      {"empty variable", Wire(ClusterClassVariable{}),
       R"({"name":"","required":false,"metadata":{},"schema":{"openAPIV3Schema":{}}})"},
      {"empty status variable", Wire(ClusterClassStatusVariable{}),
       R"({"name":"","definitionsConflict":false,"definitions":null})"},
      {"empty class spec", Wire(ClusterClassSpec{}),
       R"({"infrastructure":{"ref":null},"controlPlane":{"metadata":{},"ref":null},"workers":{}})"},
      {"empty drain rule", Wire(MachineDrainRule{}.spec), R"({"drain":{"behavior":""}})"},
      {"cluster status flags", Wire(ClusterStatus{}), R"({"infrastructureReady":false,"controlPlaneReady":false})"},
      {"empty variable value", Wire(ClusterVariable{}), R"({"name":"","value":null})"},
      {"empty cluster list", runtime::Marshal(ClusterList{}), R"({"metadata":{},"items":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  provider_ids.provider_id_list.emplace();
  // JSON cannot show this difference, as it leaves an empty provider list out. The copy is
  // therefore examined directly: it must hold a present, empty list and not an absent one.
  auto copy = provider_ids.DeepCopy();
  EXPECT_TRUE(copy->provider_id_list && copy->provider_id_list->empty());
}

TEST(WireForms, SchemaMembersAreIntegersAndSchemas) {
  struct Case {
    std::string in;
    std::string error;
  };
  // The limits are whole numbers, so 10.5 is refused and not rounded, and a quoted "1" is not
  // converted. additionalProperties takes a schema only, with no boolean form.
  const Case cases[] = {
      {R"({"maximum":10.5})",
       "json: cannot unmarshal number 10.5 into Go struct field JSONSchemaProps.maximum of type int64"},
      {R"({"minimum":"1"})", "json: cannot unmarshal string into Go struct field JSONSchemaProps.minimum of type int64"},
      {R"({"additionalProperties":false})",
       "json: cannot unmarshal bool into Go struct field JSONSchemaProps.additionalProperties of type "
       "v1beta1.JSONSchemaProps"},
      {R"({"maximum":-3,"enum":[1,"x",null],"x-metadata":{"labels":{"a":"b"}}})", ""},
  };
  for (const auto& c : cases) {
    JSONSchemaProps s;
    auto st = Decode(c.in, s);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.in << ": " << st.error().Message();
      // The valid input has to come back byte for byte, including the null inside enum and the
      // order of the members.
      EXPECT_EQ(Wire(s), c.in);
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Copies.

TEST(Copies, MachineAddresses) {
  MachineAddresses absent;
  MachineAddresses into = std::vector<MachineAddress>{{"InternalIP", "10.0.0.1"}};
  // The two forms of copying differ for an absent source. DeepCopyInto leaves a present, empty
  // list in the target, without the address it held before, while DeepCopy returns an absent one.
  DeepCopyInto(absent, &into);
  EXPECT_TRUE(into && into->empty());
  EXPECT_FALSE(DeepCopy(absent));

  MachineAddresses two = std::vector<MachineAddress>{{"InternalIP", "10.0.0.1"}, {"Hostname", "m"}};
  auto copy = DeepCopy(two);
  ASSERT_TRUE(copy);
  (*copy)[1].address = "n";
  // The change went to the second element of the copy, so a shared list would show "n" here.
  EXPECT_EQ((*two)[1].address, "m");

  MachineStatus status;
  auto status_copy = status.DeepCopy();
  // As a member of a status, an absent list stays absent in the copy, unlike with DeepCopyInto on
  // the list alone. The check below covers the present, empty list, which has to stay present.
  EXPECT_FALSE(status_copy->addresses);
  status.addresses.emplace();
  EXPECT_TRUE(status.DeepCopy()->addresses && status.DeepCopy()->addresses->empty());
}

TEST(Copies, SchemaThreeLevelsDeepSharesNothing) {
  // The levels are the outer object, the items of its property a, and the property b within those.
  // The members stand in the order in which they are written out, because the source is later
  // compared with this same text.
  const std::string text =
      R"({"type":"object","properties":{"a":{"type":"array","items":{"description":"deep","type":"object",)"
      R"("properties":{"b":{"type":"string","enum":["x"],"default":"x"}}}}}})";
  ClusterClassVariable src;
  ASSERT_TRUE(Decode(text, src.schema.open_apiv3_schema));
  ClusterClassVariable copy;
  src.DeepCopyInto(&copy);
  // Reaches the middle level, the items schema of a. The map's operator[] would insert a missing
  // "a", so this is for variables that hold the decoded schema.
  auto deep = [](ClusterClassVariable& v) -> JSONSchemaProps& {
    return *(*v.schema.open_apiv3_schema.properties)["a"].items;
  };
  // The edits hit the middle schema and then the enum and default of b below it. raw is JSON text,
  // which is why the new string brings its own quotes.
  deep(copy).description = "changed";
  (*deep(copy).properties)["b"].enum_->front().raw = R"("y")";
  (*deep(copy).properties)["b"].default_->raw = R"("y")";
  EXPECT_EQ(Wire(src.schema.open_apiv3_schema), text);
  // Equal text could still hide a shared node that nobody had changed, so the addresses are
  // compared too.
  EXPECT_NE(&deep(copy), &deep(src));
  auto boxed = src.DeepCopy();
  // This time the source loses its properties and the boxed copy has to keep them, which tests
  // DeepCopy from the other side.
  deep(src).properties.reset();
  EXPECT_TRUE(deep(*boxed).properties);
}

TEST(Copies, TwoMachineDeploymentClassesShareNothing) {
  ClusterClass src;
  auto& classes = src.spec.workers.machine_deployments.emplace();
  // Two classes show that elements are copied one by one. Their references, labels, conditions and
  // strategy are filled in because an absent part could not reveal sharing.
  for (const char* name : {"a", "b"}) {
    MachineDeploymentClass c;
    c.class_ = name;
    c.template_.bootstrap.ref = ::pkg::api::core::v1::ObjectReference{.kind = "KubeadmConfigTemplate", .name = name};
    c.template_.infrastructure.ref = ::pkg::api::core::v1::ObjectReference{.name = name};
    c.template_.metadata.labels = Labels{{"l", name}};
    c.machine_health_check.emplace().unhealthy_conditions =
        std::vector<UnhealthyCondition>{{"Ready", "False", metav1::Duration{std::chrono::minutes(5)}}};
    c.machine_health_check->max_unhealthy = metav1::IntOrString::FromString("40%");
    c.strategy.emplace().rolling_update.emplace().max_surge = metav1::IntOrString::FromInt(1);
    classes.push_back(std::move(c));
  }
  // Taken before the copy exists, this text is the reference for both checks below.
  const std::string before = runtime::Marshal(src);
  auto copy = src.DeepCopy();
  // The edits differ in kind: a string changed in place, optionals reset, a map entry and a list
  // element overwritten, and a percentage replaced by a number. Each would reach the source if
  // that sort of member were shared.
  for (auto& c : *copy->spec.workers.machine_deployments) {
    c.template_.bootstrap.ref->name = "x";
    c.template_.infrastructure.ref.reset();
    (*c.template_.metadata.labels)["l"] = "x";
    c.machine_health_check->unhealthy_conditions->at(0).status = "Unknown";
    c.machine_health_check->max_unhealthy = metav1::IntOrString::FromInt(9);
    c.strategy->rolling_update->max_surge.reset();
  }
  EXPECT_EQ(runtime::Marshal(src), before);
  auto object = src.DeepCopyObject();
  // The copy made through the general object interface must be complete too, so its text is
  // compared with the same reference.
  EXPECT_EQ(runtime::Marshal(*object), before);
}

TEST(Copies, DrainSelectorsShareNothing) {
  MachineDrainRuleMachineSelector src;
  src.cluster_selector.emplace().match_labels = Labels{{"env", "prod"}};
  MachineDrainRuleMachineSelector copy;
  src.DeepCopyInto(&copy);
  // The source has only the cluster selector. The missing one must stay absent, because an empty
  // selector would be a different value.
  EXPECT_FALSE(copy.selector);
  (*copy.cluster_selector->match_labels)["env"] = "dev";
  // The write went to the label map two levels down in the copy, so a shared map would read "dev"
  // here.
  EXPECT_EQ(src.cluster_selector->match_labels->at("env"), "prod");
}

TEST(Copies, SchemaNestedToTheParsersDepthLimit) {
  // The number is how many levels one repetition adds: {"not": opens one object, while {"anyOf":[
  // opens an object and an array and so counts 2. The patterns pass through different members that
  // hold schemas.
  const pkg::api::apitest::Nesting cases[] = {
      {R"({"not":)", "}", 1},
      {R"({"items":)", "}", 1},
      {R"({"additionalProperties":)", "}", 1},
      {R"({"anyOf":[)", "]}", 2},
      {R"({"properties":{"p":)", "}}", 2},
  };
  for (const auto& c : cases) {
    const std::string text = pkg::api::apitest::NestedToDepthLimit(c);
    {
      // Decoding, copying, writing and destroying all have to cope with this depth. The inner
      // block ends the lives of both values within the round, so trouble in a destructor shows up
      // in the case that caused it.
      JSONSchemaProps v;
      auto st = Decode(text, v);
      ASSERT_TRUE(st) << c.open << st.error().Message();
      JSONSchemaProps copy;
      v.DeepCopyInto(&copy);
      EXPECT_EQ(Wire(copy), text) << c.open;
      // One more repetition must be refused, which proves that text was already as deep as this
      // pattern can go.
      EXPECT_FALSE(Decode(c.open + text + c.close, v)) << c.open;
    }  // both destroyed here
  }
}

}  // namespace
}  // namespace external::cluster_api::api::core::v1beta1
