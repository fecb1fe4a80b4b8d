/*
 * Pins the wire forms of the add-on records and the hand-written operations on output resources.
 * The edge-form tests start from empty records, set one field at a time and compare the exact
 * text, which shows when a nested record appears and which of its empty fields come with it.
 * Tables then cover Key and the skip and render queries, and the last test checks that a deep copy
 * shares nothing with its source.
 */
#include "apis/kubernetes/addons/v1alpha1/types.h"

#include <gtest/gtest.h>

#include "pkg/api/apitest/golden.h"
#include "pkg/api/runtime/object.h"
#include "platform/gojson/gojson.h"

namespace apis::kubernetes::addons::v1alpha1 {
namespace {

namespace runtime = ::pkg::api::runtime;
namespace metav1 = ::pkg::api::meta::v1;

// Encodes nested records on their own, so their omit rules can be seen apart from the kind that
// holds them.
template <typename T>
std::string Encode(const T& v) {
  return platform::gojson::Marshal(runtime::ToJSON(v));
}

TEST(Kinds, GoldenWireForms) {
  auto got = pkg::api::apitest::WireForms(KindPrototypes());
  auto diff = pkg::api::apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

TEST(Catalogue, EdgeForms) {
  // An empty spec is left out as a whole. Once icon is set the spec appears, and description comes
  // with it even though it is empty.
  Addon addon;
  EXPECT_EQ(runtime::Marshal(addon), R"({"metadata":{}})");
  addon.spec.icon = "i";
  EXPECT_EQ(runtime::Marshal(addon), R"({"metadata":{},"spec":{"description":"","icon":"i"}})");

  AddonRef ref{"a"};
  EXPECT_EQ(Encode(ref), R"({"name":"a"})");
  // The namespace is optional: empty but present text is written, absent text is not.
  ref.namespace_ = "";
  EXPECT_EQ(Encode(ref), R"({"name":"a","namespace":""})");

  AddonRepositoryFetch fetch;
  EXPECT_EQ(Encode(fetch), "{}");
  // The bundle record appears only when something in it is set.
  fetch.tibsel_bundle.image_url = "reg/b:1";
  EXPECT_EQ(Encode(fetch), R"({"tibselBundle":{"imageURL":"reg/b:1"}})");

  // An absent versions list is written as null, and the empty name is kept.
  EXPECT_EQ(Encode(AddonFilter{}), R"({"name":"","versions":null})");
  EXPECT_EQ(Encode(AddonRepositorySpec{}), R"({"targetRepositoryName":"","version":"","fetch":{}})");

  AddonRelease release;
  // The version makes the spec appear, and the reference inside it is written with its empty name.
  release.spec.version = "1.0";
  EXPECT_EQ(runtime::Marshal(release), R"({"metadata":{},"spec":{"addonRef":{"name":""},"version":"1.0"}})");

  EXPECT_EQ(runtime::Marshal(AddonRepository{}),
            R"({"metadata":{},"spec":{"targetRepositoryName":"","version":"","fetch":{}},"status":{}})");
  EXPECT_EQ(runtime::Marshal(AddonRepositoryInstall{}),
            R"({"metadata":{},"spec":{"addonRepositoryRef":{"name":"","namespace":""}},"status":{}})");
  AddonRepositoryInstall install;
  EXPECT_FALSE(install.GetConditions());
  install.status.conditions.emplace();
  // The addresses are compared to show that the getter returns the status's own list, not a copy.
  EXPECT_EQ(&install.GetConditions(), &install.status.conditions);
}

TEST(Installs, EdgeForms) {
  AvailableAddonRelease available;
  // The reference has no key of its own: its name and namespace stand directly beside
  // observedGeneration.
  available.addon_release_ref = {"r", "ns"};
  EXPECT_EQ(Encode(available), R"({"name":"r","namespace":"ns","observedGeneration":0})");
  EXPECT_EQ(Encode(AddonInstallSpec{}), R"({"addonRef":{"name":""},"clusters":null})");
  // The same empty spec that writes clusters as null on its own is dropped by the kind, while an
  // empty status stays.
  EXPECT_EQ(runtime::Marshal(AddonInstall{}), R"({"metadata":{},"status":{}})");
  EXPECT_EQ(runtime::Marshal(ClusterAddon{}), R"({"metadata":{},"status":{}})");
  AddonReleaseFilterRef filter{"f"};
  EXPECT_EQ(Encode(filter), R"({"name":"f"})");
  filter.namespace_ = "";
  EXPECT_EQ(Encode(filter), R"({"name":"f","namespace":""})");

  AddonInstall ai;
  // An empty list is stored as present, so the getter can tell it from an absent one, but the
  // status writes no key for it.
  ai.SetConditions(std::vector<metav1::Condition>{});
  ASSERT_TRUE(ai.GetConditions());
  EXPECT_TRUE(ai.GetConditions()->empty());
  EXPECT_EQ(Encode(ai.status), "{}");
}

TEST(Configuration, EdgeForms) {
  EXPECT_EQ(Encode(AddonConfigStatus{}), R"({"outputLastUpdated":null})");
  EXPECT_EQ(Encode(AddonConfigDefinitionSpec{}), R"({"schema":{},"templateOutputResources":null})");
  TemplateOutputResource out;
  EXPECT_EQ(Encode(out), R"({"template":""})");
  // Setting only the policy brings in the whole condition, including its empty template.
  out.skip_condition.policy = "Keep";
  EXPECT_EQ(Encode(out), R"({"skipCondition":{"template":"","policy":"Keep"},"template":""})");

  // Values are kept as the text read.
  AddonConfig config;
  // The values keep b before a, and 1.0 is not shortened to 1; only the spaces between tokens go.
  ASSERT_TRUE(runtime::Unmarshal(R"({"spec":{"values":{"b": 1.0, "a": [ ]}}})", config));
  EXPECT_EQ(runtime::Marshal(config),
            R"({"metadata":{},"spec":{"values":{"b":1.0,"a":[]}},"status":{"outputLastUpdated":null}})");
}

// The target alone has no namespace, so its key ends in a slash. With both outputs set, the
// supervisor's three-part key is used. In the last row the final two fields, Cluster and Ref, do
// not enter the key.
TEST(TemplateOutputResource, Key) {
  TargetClusterOutput target{"v1", "ConfigMap", "cfg"};
  SupervisorNamespaceOutput supervisor{"v1", "ConfigMap", "cfg"};
  struct Case {
    std::optional<SupervisorNamespaceOutput> supervisor;
    std::optional<TargetClusterOutput> target;
    std::string want;
  } cases[] = {
      {std::nullopt, target, "v1/ConfigMap/cfg/"},
      {supervisor, std::nullopt, "v1/ConfigMap/cfg"},
      {supervisor, target, "v1/ConfigMap/cfg"},
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, TargetClusterOutput{"a/b", "K", "n/m", "ns", "Cluster", "Ref"}, "a/b/K/n/m/ns"},
  };
  for (const auto& c : cases) {
    TemplateOutputResource r;
    r.supervisor_namespace_output = c.supervisor;
    r.target_cluster_output = c.target;
    EXPECT_EQ(r.Key(), c.want);
  }
}

TEST(TemplateOutputResource, SkipAndRenderForEach) {
  // An absent input leaves renderForEach unset, while an empty one sets it without a name. The
  // table expects the same answers for both, since only a named input counts.
  auto with = [](std::string tmpl, std::string policy, std::optional<std::string> input) {
    TemplateOutputResource r;
    r.skip_condition = {std::move(tmpl), std::move(policy)};
    if (input) r.render_for_each = RenderForEach{*input};
    return r;
  };
  struct Case {
    std::optional<TemplateOutputResource> r;
    bool has_skip;
    std::string policy;
    bool has_input;
    std::string input;
  } cases[] = {
      {std::nullopt, false, "Delete", false, ""},
      {with("", "Keep", std::nullopt), false, "Keep", false, ""},
      {with("{{ .x }}", "", std::nullopt), true, "Delete", false, ""},
      {with("", "", ""), false, "Delete", false, ""},
      {with("t", "Orphan", "nodes"), true, "Orphan", true, "nodes"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an absent output, so the first row runs the null path of all four
    // functions.
    const TemplateOutputResource* r = c.r ? &*c.r : nullptr;
    EXPECT_EQ(HasSkipCondition(r), c.has_skip);
    EXPECT_EQ(SkipConditionPolicy(r), c.policy);
    EXPECT_EQ(HasRenderForEachInput(r), c.has_input);
    EXPECT_EQ(RenderForEachInputName(r), c.input);
  }
  // Checked directly, because the table reaches this function only through a caller that has
  // already ruled out an absent record.
  EXPECT_FALSE(HasInputName(nullptr));
}

TEST(Exports, EdgeForms) {
  // These two kinds drop an empty spec and an empty status; ConfigExport writes both.
  EXPECT_EQ(runtime::Marshal(CertificateExport{}), R"({"metadata":{}})");
  EXPECT_EQ(runtime::Marshal(ServiceAccountExport{}), R"({"metadata":{}})");
  EXPECT_EQ(runtime::Marshal(ConfigExport{}),
            R"({"metadata":{},"spec":{"source":{"apiGroup":"","kind":"","name":""},"toName":"",)"
            R"("serviceAccountName":""},"status":{}})");
  CertificateExportStatus cs;
  // Naming the secret makes the reference appear, and its empty namespace is written with it.
  cs.applied_secret_ref.name = "s";
  EXPECT_EQ(Encode(cs), R"({"appliedSecretRef":{"name":"s","namespace":""}})");
  ConfigExportStatus xs;
  // A generation of 0 that has been set is written. The empty outputRef is left out until one of
  // its fields is filled, and then all four of its keys appear.
  xs.observed_generation = 0;
  EXPECT_EQ(Encode(xs), R"({"observedGeneration":0})");
  xs.output_ref.kind = "Secret";
  EXPECT_EQ(Encode(xs), R"({"observedGeneration":0,"outputRef":{"apiVersion":"","kind":"Secret","name":"","namespace":""}})");
  ServiceAccountExport sa;
  // One flag is enough to bring in the spec, along with the empty clusterName and the empty target
  // reference.
  sa.spec.paused = true;
  EXPECT_EQ(runtime::Marshal(sa),
            R"({"metadata":{},"spec":{"clusterName":"","serviceAccountTargetRef":{},"paused":true}})");

  // RBAC rules always write their verbs.
  sa.spec.rules.emplace(1);
  EXPECT_EQ(Encode(sa.spec.rules->front()), R"({"verbs":null})");

  std::vector<metav1::Condition> conds(1);
  conds[0].type = "Ready";
  // The unary plus turns each lambda into a plain function pointer. The three closures have
  // different types, and a braced list to loop over needs one common type.
  for (auto set : {+[](std::vector<metav1::Condition> c) {
                     CertificateExport k;
                     k.SetConditions(c);
                     // Returns a copy of the list, because the kind that owns it ends with this
                     // call.
                     return *k.GetConditions();
                   },
                   +[](std::vector<metav1::Condition> c) {
                     ConfigExport k;
                     k.SetConditions(c);
                     return *k.GetConditions();
                   },
                   +[](std::vector<metav1::Condition> c) {
                     ServiceAccountExport k;
                     k.SetConditions(c);
                     return *k.GetConditions();
                   }}) {
    auto got = set(conds);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "Ready");
  }
}

TEST(Copies, ShareNothing) {
  AddonConfigDefinition src;
  // The source nests maps, lists and schemas several levels deep, so a copy that stopped early
  // would still share something further down.
  ASSERT_TRUE(runtime::Unmarshal(
      R"({"metadata":{"labels":{"a":"b"}},"spec":{"schema":{"openAPIV3Schema":{"properties":{"a":{"items":{"required":["x"]}}}}},)"
      R"("addonInstallPermission":{"accessPolicies":[{"order":1,"rules":[{"verbs":["get"]}]}]}}})",
      src));
  // The whole text is kept, so a change that leaks into any written field is noticed, not just one
  // in the fields edited below.
  const std::string before = runtime::Marshal(src);
  auto copy = src.DeepCopy();
  (*copy->metadata.labels)["a"] = "changed";
  (*copy->spec.schema.open_apiv3_schema->properties)["a"].items->schema->required->push_back("y");
  (*copy->spec.addon_install_permission->access_policies)[0].rules->front().verbs->push_back("list");
  EXPECT_EQ(runtime::Marshal(src), before);
  // Confirms that the edits did change the copy; without this, edits with no effect would pass the
  // check above.
  EXPECT_NE(runtime::Marshal(*copy), before);
}

}  // namespace
}  // namespace apis::kubernetes::addons::v1alpha1
