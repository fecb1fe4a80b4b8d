/*
 * Checks the client's registry against the tables and typed packages it is built from. Most tests
 * read the shared registry through GetScheme and compare record addresses, which tells a typed
 * record from a generic one of the same name. Others walk the packages' own KindPrototypes without
 * the registry, to check field lists, codecs and deep copies. The test of a failing step builds a
 * scheme of its own. Decoding is tested end to end, down to the exact error texts.
 */
#include "pkg/clusterclient/scheme.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/addonconfigs/cni/v1alpha1/types.gen.h"
#include "apis/addonconfigs/cpi/v1alpha1/types.gen.h"
#include "apis/addonconfigs/csi/v1alpha1/types.gen.h"
#include "apis/cli/v1alpha1/types.gen.h"
#include "apis/config/v1alpha1/types.gen.h"
#include "apis/kubernetes/addons/v1alpha1/types.gen.h"
#include "apis/kubernetes/v1alpha1/types.gen.h"
#include "apis/run/v1alpha1/types.gen.h"
#include "apis/run/v1alpha2/types.gen.h"
#include "apis/run/v1alpha3/types.gen.h"
#include "external/cluster-api/api/core/v1beta1/types.gen.h"
#include "gantrix/api/v1alpha2/registration.h"
#include "gantrix/api/v1alpha2/types.h"
#include "pkg/api/apitest/golden.h"
#include "pkg/api/meta/v1/generic.h"
#include "pkg/api/meta/v1/unstructured.h"
#include "pkg/api/mxc/v1alpha1/types.gen.h"

namespace pkg::clusterclient {
namespace {

using runtime::GroupVersionKind;
namespace kr = ::apis::kubernetes::v1alpha1;
namespace run3 = ::apis::run::v1alpha3;
namespace run1 = ::apis::run::v1alpha1;
namespace run2 = ::apis::run::v1alpha2;
namespace addons = ::apis::kubernetes::addons::v1alpha1;

// Spells the table out a second time, so that adding, dropping or moving a registration fails here
// until both places agree.
TEST(SchemeRegistrations, TwentySixGroupVersionsInOrder) {
  const std::vector<std::pair<std::string_view, std::string_view>> want = {
      {"cluster.x-k8s.io", "v1beta2"},
      {"", "v1"},
      {"apps", "v1"},
      {"clusterctl.cluster.x-k8s.io", "v1alpha3"},
      {"controlplane.cluster.x-k8s.io", "v1beta2"},
      {"run.mirel.corvan.com", "v1alpha2"},
      {"infrastructure.cluster.x-k8s.io", "v1beta2"},
      {"bootstrap.cluster.x-k8s.io", "v1beta2"},
      {"run.mirel.corvan.com", "v1alpha1"},
      {"batch", "v1"},
      {"clusters.mxc.cloud.corvan.com", "v1alpha1"},
      {"apiextensions.k8s.io", "v1"},
      {"rbac.authorization.k8s.io", "v1"},
      {"addons.cluster.x-k8s.io", "v1beta2"},
      {"run.mirel.corvan.com", "v1alpha3"},
      {"packaging.brisco.dev", "v1alpha1"},
      {"cli.mirel.corvan.com", "v1alpha1"},
      {"config.mirel.corvan.com", "v1alpha1"},
      {"data.packaging.brisco.dev", "v1alpha1"},
      {"plyxctrl.zorvi.io", "v1alpha1"},
      {"csi.mirel.corvan.com", "v1alpha1"},
      {"cpi.mirel.corvan.com", "v1alpha1"},
      {"cni.mirel.corvan.com", "v1alpha1"},
      {"kubernetes.corvan.com", "v1alpha1"},
      {"addons.kubernetes.corvan.com", "v1alpha1"},
      {"gantrix.corvan.com", "v1alpha2"},
  };
  auto regs = SchemeRegistrations();
  // Has to stop the test on a mismatch, because the loop indexes `regs` by the size of `want`.
  ASSERT_EQ(regs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(regs[i].group, want[i].first) << "row " << i + 1;
    EXPECT_EQ(regs[i].version, want[i].second) << "row " << i + 1;
  }
}

// Goes round the full circle for each registered kind: name to record, record to new object,
// object back to name. It covers generic kinds as well, so an object created as Pod must still
// report Pod's record and not one common to all generic objects.
TEST(Scheme, EveryKindResolvesToItsTypeAndBack) {
  const auto& scheme = GetScheme();
  std::size_t kinds = 0;
  for (const auto& reg : SchemeRegistrations()) {
    runtime::GroupVersion gv{std::string(reg.group), std::string(reg.version)};
    auto known = scheme.KnownTypes(gv);
    // Catches a step whose failure RegisterAll dropped before it added anything, and a row whose
    // group or version differs from what its step registers.
    EXPECT_FALSE(known.empty()) << gv.String();
    for (const auto& [kind, type] : known) {
      GroupVersionKind gvk{gv.group, gv.version, kind};
      auto obj = scheme.New(gvk);
      ASSERT_TRUE(obj) << obj.error().Message();
      EXPECT_EQ(&(*obj)->Type(), type) << gvk.String();
      auto back = scheme.ObjectKinds(**obj);
      ASSERT_TRUE(back) << back.error().Message();
      // Looks at the first name alone; a record registered under several names would have to list
      // this one first.
      EXPECT_EQ(back->front(), gvk);
      ++kinds;
    }
  }
  // A floor rather than an exact count, so new kinds do not break it. The by-name tables account
  // for 124 of the kinds.
  EXPECT_GT(kinds, 300u);
}

TEST(Scheme, ReleaseCommandsKindsAreTyped) {
  const auto& scheme = GetScheme();
  struct Case {
    GroupVersionKind gvk;
    const runtime::RecordType* type;
  };
  const Case cases[] = {
      {{"kubernetes.corvan.com", "v1alpha1", "KubernetesRelease"}, &kr::codec::kKubernetesReleaseRecord},
      {{"kubernetes.corvan.com", "v1alpha1", "KubernetesReleaseList"}, &kr::codec::kKubernetesReleaseListRecord},
      {{"run.mirel.corvan.com", "v1alpha3", "OSImage"}, &run3::codec::kOSImageRecord},
      {{"run.mirel.corvan.com", "v1alpha3", "OSImageList"}, &run3::codec::kOSImageListRecord},
  };
  for (const auto& c : cases) {
    // Compares addresses: an equal but separate record would fail, as would the generic record of
    // the same name.
    EXPECT_EQ(scheme.TypeFor(c.gvk), c.type) << c.gvk.String();
    // The reverse lookup must give exactly one name, so registering the same record under a second
    // group version fails here.
    EXPECT_EQ(scheme.KindsFor(*c.type), std::vector<GroupVersionKind>{c.gvk});
  }
  auto obj = scheme.New({"kubernetes.corvan.com", "v1alpha1", "KubernetesRelease"});
  ASSERT_TRUE(obj);
  // The record's address says nothing about the C++ class that the factory builds; the cast checks
  // that callers can reach the typed fields.
  EXPECT_NE(dynamic_cast<kr::KubernetesRelease*>(obj->get()), nullptr);
}

TEST(Scheme, VirtualMachineOperatorKindsAreTypedInTheOlderVersionOnly) {
  const auto& scheme = GetScheme();
  const runtime::GroupVersion gv{"gantrix.corvan.com", "v1alpha2"};
  // Takes the expected names from the package itself, so a kind added there is checked without a
  // change here.
  for (const auto* type : ::gantrix::api::v1alpha2::KindPrototypes())
    EXPECT_EQ(scheme.TypeFor({gv.group, gv.version, std::string(type->name)}), type) << type->name;
  auto list = scheme.New({"gantrix.corvan.com", "v1alpha2", "VirtualMachineClassList"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_NE(dynamic_cast<::gantrix::api::v1alpha2::VirtualMachineClassList*>(list->get()), nullptr);
  // An unregistered version yields an empty set, not an error. Objects of that version therefore
  // cannot be decoded through this registry.
  EXPECT_TRUE(scheme.KnownTypes({"gantrix.corvan.com", "v1alpha6"}).empty());
}

TEST(Scheme, AddonAndSpokeKindsAreTypedWithoutConversions) {
  const auto& scheme = GetScheme();
  struct Case {
    GroupVersionKind gvk;
    const runtime::RecordType* type;
  };
  const Case cases[] = {
      {{"addons.kubernetes.corvan.com", "v1alpha1", "Addon"}, &addons::codec::kAddonRecord},
      {{"addons.kubernetes.corvan.com", "v1alpha1", "AddonConfigDefinitionList"},
       &addons::codec::kAddonConfigDefinitionListRecord},
      {{"addons.kubernetes.corvan.com", "v1alpha1", "ServiceAccountExport"}, &addons::codec::kServiceAccountExportRecord},
      {{"run.mirel.corvan.com", "v1alpha1", "Capability"}, &run1::codec::kCapabilityRecord},
      {{"run.mirel.corvan.com", "v1alpha1", "MirelKubernetesRelease"}, &run1::codec::kMirelKubernetesReleaseRecord},
      {{"run.mirel.corvan.com", "v1alpha2", "MirelKubernetesReleaseList"},
       &run2::codec::kMirelKubernetesReleaseListRecord},
  };
  // Three groups' worth of single and list kinds, each of which must map to the record of its own
  // package and version.
  for (const auto& c : cases) EXPECT_EQ(scheme.TypeFor(c.gvk), c.type) << c.gvk.String();
  auto obj = scheme.Decode(
      R"({"apiVersion":"addons.kubernetes.corvan.com/v1alpha1","kind":"AddonConfig","spec":{"values":{"n":1.0}}})");
  ASSERT_TRUE(obj) << obj.error().Message();
  auto* config = dynamic_cast<addons::AddonConfig*>(obj->get());
  ASSERT_NE(config, nullptr);
  // The free-form part is kept as its source text: 1.0 stays 1.0, where a pass through a number
  // type could have turned it into 1.
  EXPECT_EQ(config->spec.values->raw, R"({"n":1.0})");
  // The only conversions are those of the operator API's older version, registered last.
  auto operator_conversions = ::gantrix::api::v1alpha2::ConversionTable();
  // Equal sizes rule out conversions from any other step, and the element checks below then pin
  // the order. The assertion also keeps the index within both tables.
  ASSERT_EQ(scheme.Conversions().size(), operator_conversions.size());
  for (std::size_t i = 0; i < operator_conversions.size(); ++i) {
    EXPECT_EQ(scheme.Conversions()[i].in, operator_conversions[i].in);
    EXPECT_EQ(scheme.Conversions()[i].out, operator_conversions[i].out);
  }
}

// The same kind name exists in three versions with different layouts. Sharing one record between
// two of them would decode one version with the fields of the other.
TEST(Scheme, ReleaseKindInThreeVersionsAsDistinctTypes) {
  const auto& scheme = GetScheme();
  const runtime::RecordType* types[3];
  const char* versions[] = {"v1alpha1", "v1alpha2", "v1alpha3"};
  for (int i = 0; i < 3; ++i) {
    types[i] = scheme.TypeFor({"run.mirel.corvan.com", versions[i], "MirelKubernetesRelease"});
    // Needed before the comparisons below: a single missing version would be a null pointer, which
    // differs from the other two and would pass as distinct.
    ASSERT_NE(types[i], nullptr) << versions[i];
  }
  EXPECT_NE(types[0], types[1]);
  EXPECT_NE(types[1], types[2]);
  EXPECT_NE(types[0], types[2]);
  EXPECT_EQ(types[2], &run3::codec::kMirelKubernetesReleaseRecord);
}

TEST(Scheme, ClusterLifecycleV1beta1IsNotRegistered) {
  const auto& scheme = GetScheme();
  EXPECT_TRUE(scheme.KnownTypes({"cluster.x-k8s.io", "v1beta1"}).empty());
  // The counterpart to the line above: it shows that the group itself is known and that the empty
  // result is due to the version.
  EXPECT_FALSE(scheme.KnownTypes({"cluster.x-k8s.io", "v1beta2"}).empty());
  auto missing = scheme.New({"cluster.x-k8s.io", "v1beta1", "Cluster"});
  ASSERT_FALSE(missing);
  // The full text matters, since it names the kind, the version asked for and the scheme, which is
  // what a user sees when an object of the old version turns up.
  EXPECT_EQ(missing.error().Message(),
            "no kind \"Cluster\" is registered for version \"cluster.x-k8s.io/v1beta1\" in scheme \"pkg/clusterclient\"");
}

// The client's registry knows none of the cluster-lifecycle core kinds, under any name.
TEST(Scheme, KnowsNoClusterLifecycleV1beta1Kind) {
  const auto& scheme = GetScheme();
  const auto kinds = ::external::cluster_api::api::core::v1beta1::KindPrototypes();
  // Eight kinds and their lists. Without this check an empty span would let the loop pass without
  // testing anything.
  ASSERT_EQ(kinds.size(), 16u);
  for (const auto* type : kinds) {
    EXPECT_EQ(scheme.TypeFor({"cluster.x-k8s.io", "v1beta1", std::string(type->name)}), nullptr) << type->name;
    // Searches by record instead of by name, so it would also find the type under some other group
    // or version.
    EXPECT_TRUE(scheme.KindsFor(*type).empty()) << type->name;
  }
}

// Every kind of every service package has its own record: none is registered by name over the
// generic object.
using Prototypes = std::span<const runtime::RecordType* const>;

// The service packages with typed kinds, each with its kinds and list kinds.
std::vector<std::pair<std::string_view, Prototypes>> ServicePackages() {
  // The gantrix package is not in this list, so a test that wants it has to add it, as the deep
  // copy test does. The last entry is not part of the client's registry; it is here because these
  // checks concern the packages and not the registration.
  return {
      {"apis/kubernetes/v1alpha1", kr::KindPrototypes()},
      {"apis/kubernetes/addons/v1alpha1", addons::KindPrototypes()},
      {"apis/run/v1alpha3", run3::KindPrototypes()},
      {"apis/run/v1alpha2", run2::KindPrototypes()},
      {"apis/run/v1alpha1", run1::KindPrototypes()},
      {"apis/addonconfigs/cni/v1alpha1", ::apis::addonconfigs::cni::v1alpha1::KindPrototypes()},
      {"apis/addonconfigs/cpi/v1alpha1", ::apis::addonconfigs::cpi::v1alpha1::KindPrototypes()},
      {"apis/addonconfigs/csi/v1alpha1", ::apis::addonconfigs::csi::v1alpha1::KindPrototypes()},
      {"apis/cli/v1alpha1", ::apis::cli::v1alpha1::KindPrototypes()},
      {"apis/config/v1alpha1", ::apis::config::v1alpha1::KindPrototypes()},
      {"pkg/api/mxc/v1alpha1", ::pkg::api::mxc::v1alpha1::KindPrototypes()},
      {"external/cluster-api/api/core/v1beta1", ::external::cluster_api::api::core::v1beta1::KindPrototypes()},
  };
}

TEST(Scheme, NoServicePackageHasAGenericKind) {
  std::size_t total = 0;
  for (const auto& [dir, kinds] : ServicePackages()) {
    EXPECT_FALSE(kinds.empty()) << dir;
    for (const auto* type : kinds) {
      // Kind and ListKind leave the field list empty, so an empty list marks a record that knows
      // nothing but its name.
      EXPECT_FALSE(type->fields.empty()) << dir << ": " << type->name << " is registered by name only";
      EXPECT_NE(type->codec, &api::meta::v1::codec::kUnstructured) << dir << ": " << type->name;
      EXPECT_NE(type->codec, &api::meta::v1::codec::kUnstructuredList) << dir << ": " << type->name;
      ++total;
    }
  }
  // The addends follow the order of ServicePackages and count kinds without their lists; doubling
  // adds the lists. They sum to 40, so 80 records are expected, and a new kind with its list
  // raises that by two.
  EXPECT_EQ(total, 2u * (4 + 11 + 5 + 1 + 2 + 2 + 2 + 1 + 1 + 2 + 1 + 8));
}

// Object metadata's lists and maps are shared by plain copies; every kind's deep copy must give
// them storage of its own (and read back the same).
TEST(Scheme, EveryServiceKindCopiesDeeply) {
  // DeepCopyFaults describes what it found, so an empty result means that no kind of the package
  // failed, and a failure prints the description beside the directory.
  for (const auto& [dir, kinds] : ServicePackages()) EXPECT_EQ(api::apitest::DeepCopyFaults(kinds), "") << dir;
  EXPECT_EQ(api::apitest::DeepCopyFaults(::gantrix::api::v1alpha2::KindPrototypes()), "");
}

api::errors::Status AddOne(runtime::Scheme& s) {
  return s.AddKnownType({"a.example", "v1"}, run3::codec::kOSImageRecord);
}
// Registers a kind before it fails, so the test can see that a failed step is not rolled back.
api::errors::Status AddThenFail(runtime::Scheme& s) {
  (void)s.AddKnownType({"b.example", "v1"}, run3::codec::kOSImageListRecord);
  return api::errors::Fail(api::errors::New("broken"));
}

TEST(RegisterAll, FailingStepDoesNotStopTheNext) {
  runtime::Scheme scheme("test");
  // The failing step comes first; in the other order the test would pass even if RegisterAll
  // stopped at the first error. The two steps use different groups, so neither can hide the
  // other's result.
  const Registration steps[] = {{"b.example", "v1", &AddThenFail}, {"a.example", "v1", &AddOne}};
  RegisterAll(scheme, steps);
  EXPECT_TRUE(scheme.Recognizes({"b.example", "v1", "OSImageList"}));  // added before the failure
  EXPECT_TRUE(scheme.Recognizes({"a.example", "v1", "OSImage"}));
}

// Follows one typed and one generic object through Decode, then the ways in which decoding fails.
TEST(Scheme, DecodesByApiVersionAndKind) {
  const auto& scheme = GetScheme();
  auto obj = scheme.Decode(R"({"apiVersion":"run.mirel.corvan.com/v1alpha3","kind":"OSImage",
    "metadata":{"name":"ubuntu-2204"},"spec":{"os":{"name":"ubuntu","version":"22.04","arch":"amd64"}}})");
  ASSERT_TRUE(obj) << obj.error().Message();
  auto* image = dynamic_cast<run3::OSImage*>(obj->get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetName(), "ubuntu-2204");
  EXPECT_EQ(image->spec.os.arch, "amd64");

  auto secret = scheme.Decode(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},"data":{"k":"dg=="}})");
  ASSERT_TRUE(secret) << secret.error().Message();
  // Secret is registered by name, so the result is the generic object; metadata still has typed
  // access through GetName.
  auto* u = dynamic_cast<api::meta::v1::Unstructured*>(secret->get());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->GetName(), "s");
  // The generic object is written with its keys in alphabetical order, so `data` moves ahead of
  // `kind` although the input had it last. The value under `k` passes through as plain text,
  // without base64 decoding.
  EXPECT_EQ(runtime::Marshal(*u), R"({"apiVersion":"v1","data":{"k":"dg=="},"kind":"Secret","metadata":{"name":"s"}})");

  struct Bad {
    const char* text;
    const char* message;
  };
  // One case for each stage: an unknown kind, a missing kind, a malformed version with two
  // slashes, truncated JSON, and a field of the wrong JSON type. The wording follows that of Go's
  // JSON and Kubernetes libraries and is compared in full, so rephrasing a message breaks this
  // test.
  const Bad bad[] = {
      {R"({"apiVersion":"v1","kind":"Nope"})", "no kind \"Nope\" is registered for version \"v1\" in scheme \"pkg/clusterclient\""},
      {R"({"apiVersion":"v1"})", "Object 'Kind' is missing in '{\"apiVersion\":\"v1\"}'"},
      {R"({"apiVersion":"a/b/c","kind":"X"})", "unexpected GroupVersion string: a/b/c"},
      {R"({"kind":)", "unexpected end of JSON input"},
      {R"({"apiVersion":"run.mirel.corvan.com/v1alpha3","kind":"OSImage","spec":{"os":[]}})",
       "json: cannot unmarshal array into Go struct field OSImageSpec.spec.os of type v1alpha3.OSInfo"},
  };
  for (const auto& b : bad) {
    auto r = scheme.Decode(b.text);
    // Stops before error() is read on a result that holds an object.
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Message(), b.message);
  }
}

// Every kind of the audit, add-on configuration, CLI plug-in, feature and extension groups is
// decoded into its own record, never the generic object.
TEST(Scheme, ConfigurationKindsAreTyped) {
  const auto& scheme = GetScheme();
  const std::pair<std::string_view, std::vector<std::string_view>> groups[] = {
      {"kubernetes.corvan.com", {"KubernetesAuditBackend", "KubernetesAuditProfile", "KubernetesAuditRulePreset"}},
      {"cni.mirel.corvan.com", {"VerdelConfig", "CalicoConfig"}},
      {"cpi.mirel.corvan.com", {"KubevipCPIConfig", "NimbaraCPIConfig"}},
      {"csi.mirel.corvan.com", {"NimbaraCSIConfig"}},
      {"cli.mirel.corvan.com", {"CLIPlugin"}},
      {"config.mirel.corvan.com", {"Feature", "FeatureGate"}},
      {"clusters.mxc.cloud.corvan.com", {"Extension"}},
  };
  for (const auto& [group, kinds] : groups) {
    for (auto kind : kinds) {
      // Tries each name alone and with "List" added, so CalicoConfig also checks CalicoConfigList.
      // The 12 names above give 24 lookups, all in v1alpha1.
      for (const std::string& name : {std::string(kind), std::string(kind) + "List"}) {
        GroupVersionKind gvk{std::string(group), "v1alpha1", name};
        const auto* type = scheme.TypeFor(gvk);
        ASSERT_NE(type, nullptr) << gvk.String();
        EXPECT_FALSE(type->fields.empty()) << gvk.String() << " is registered by name only";
      }
    }
  }
  auto obj = scheme.Decode(
      R"({"apiVersion":"cpi.mirel.corvan.com/v1alpha1","kind":"NimbaraCPIConfig","spec":{"nimbaraCPI":{"mode":"m","zone":"z"}}})");
  ASSERT_TRUE(obj) << obj.error().Message();
  // A typed object is written in the order of its record, with `kind` ahead of `apiVersion`, and
  // gains empty `metadata` and `status` objects that the input did not have. The generic object in
  // the test above is written back without such additions.
  EXPECT_EQ(runtime::Marshal(**obj),
            R"({"kind":"NimbaraCPIConfig","apiVersion":"cpi.mirel.corvan.com/v1alpha1","metadata":{},)"
            R"("spec":{"nimbaraCPI":{"mode":"m","zone":"z"}},"status":{}})");
}

}  // namespace
}  // namespace pkg::clusterclient
