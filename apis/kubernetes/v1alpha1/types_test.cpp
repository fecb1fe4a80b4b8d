/*
 * Pins the JSON forms and the deep copies of the Kubernetes release and audit types. Objects are
 * built in code or decoded from text, encoded and compared with exact strings, so a changed member
 * order, a changed omission rule or a null in place of an empty list shows as a failure. For
 * copies, nested members of the copy are changed and the source is then checked for its old
 * values. Two of the tests read testdata below OZV_TEST_SRCDIR, which the build has to define.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "apis/kubernetes/v1alpha1/types.gen.h"
#include "pkg/api/apitest/golden.h"
#include "pkg/api/runtime/object.h"
#include "platform/gojson/gojson.h"

namespace apis::kubernetes::v1alpha1 {
namespace {

namespace runtime = ::pkg::api::runtime;
namespace clusterv1 = ::external::cluster_api::api::core::v1beta1;

// A file that cannot be opened gives an empty string, not an error, so a wrong path shows up as
// text that does not decode.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last condition of a type, as the release listing reads it.
const clusterv1::Condition* Last(const KubernetesRelease& r, std::string_view type) {
  // The loop does not stop at the first match, so a later condition of the same type replaces an
  // earlier one. The result stays null without conditions or without the type, and otherwise
  // points into the list rather than at a copy.
  const clusterv1::Condition* found = nullptr;
  if (r.GetConditions())
    for (const auto& c : *r.GetConditions())
      if (c.type == type) found = &c;
  return found;
}

TEST(KubernetesReleaseList, ServedListDecodesAndEncodesToTheSameForm) {
  const std::string served = ReadFile(std::string(OZV_TEST_SRCDIR) + "/testdata/kubernetesreleases.json");
  KubernetesReleaseList list;
  auto st = runtime::Unmarshal(served, list);
  ASSERT_TRUE(st) << st.error().Message();
  // These two checks must stop the test, because the lines after them dereference the list and
  // index its first two items.
  ASSERT_TRUE(list.items);
  ASSERT_EQ(list.items->size(), 2u);
  const auto& a = (*list.items)[0];
  const auto& b = (*list.items)[1];
  EXPECT_EQ(a.GetName(), "v1.28.8---mkr.2-fips.1");
  EXPECT_EQ(a.spec.version, "v1.28.8+mkr.2-fips.1");
  EXPECT_EQ((*a.spec.os_images)[1].name, "v1.28.8---mkr.2-fips.1-lumora-5-amd64");
  EXPECT_FALSE(a.GetLabels()->contains("deactivated"));
  EXPECT_TRUE(b.GetLabels()->contains("deactivated"));
  EXPECT_EQ(Last(a, "Compatible")->status, "True");
  EXPECT_EQ(Last(b, "Type")->message, "Current");  // the second of two "Type" conditions
  EXPECT_FALSE(b.spec.kubernetes.coredns);
  EXPECT_EQ(list.GetResourceVersion(), "491377");

  // The server writes every object with sorted keys; ours come in declaration order. The content
  // is the same.
  std::string ours = runtime::Marshal(list);
  // Parsed objects compare without regard to member order, while array order still counts.
  EXPECT_EQ(nlohmann::json::parse(ours), nlohmann::json::parse(served));
  KubernetesReleaseList again;
  ASSERT_TRUE(runtime::Unmarshal(ours, again));
  // Text the encoder wrote itself must come back byte for byte after another decode and encode.
  EXPECT_EQ(runtime::Marshal(again), ours);
}

TEST(KubernetesRelease, GoldenForms) {
  KubernetesRelease empty;
  // Unset etcd and coredns are written as null, whereas the other unset components and lists are
  // left out. Metadata and status appear even when they are empty.
  EXPECT_EQ(runtime::Marshal(empty),
            R"({"metadata":{},"spec":{"version":"","kubernetes":{"version":"","etcd":null,"coredns":null}},"status":{}})");

  KubernetesRelease r;
  r.SetGroupVersionKind({"kubernetes.corvan.com", "v1alpha1", "KubernetesRelease"});
  r.SetName("v1.30.1---mkr.1");
  r.spec.version = "v1.30.1+mkr.1";
  r.spec.kubernetes.version = "v1.30.1+corvan.1";
  r.spec.kubernetes.etcd = ContainerImageInfo{"", "v3.5.13"};
  // Presence decides here, not content: a component that is set but empty is written as {}, while
  // an unset one is omitted.
  r.spec.kubernetes.kube_vip = ContainerImageInfo{};
  // A present but empty image list is missing from the expected text, just like an unset one.
  r.spec.os_images.emplace();
  // The zero time is written as null and the empty strings of the condition are dropped.
  r.SetConditions(clusterv1::Conditions{{{"Ready", "True", "", {}, "", ""}}});
  EXPECT_EQ(runtime::Marshal(r),
            R"({"kind":"KubernetesRelease","apiVersion":"kubernetes.corvan.com/v1alpha1","metadata":{"name":"v1.30.1---mkr.1"},)"
            R"("spec":{"version":"v1.30.1+mkr.1","kubernetes":{"version":"v1.30.1+corvan.1","etcd":{"imageTag":"v3.5.13"},)"
            R"("coredns":null,"kube-vip":{}}},"status":{"conditions":[{"type":"Ready","status":"True","lastTransitionTime":null}]}})");

  r.SetConditions(clusterv1::Conditions{std::vector<clusterv1::Condition>{}});
  EXPECT_EQ(runtime::Marshal(r).find("conditions"), std::string::npos);
}

TEST(ContainerImageInfo, OmitsEmptyMembers) {
  struct Case {
    ContainerImageInfo info;
    std::string want;
  };
  // Each member is dropped on its own when empty. With both empty the result is an empty object,
  // not null.
  const Case cases[] = {
      {{"repo", ""}, R"({"imageRepository":"repo"})"},
      {{"", "tag"}, R"({"imageTag":"tag"})"},
      {{"", ""}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(nlohmann::ordered_json(runtime::ToJSON(c.info)).dump(), c.want);
}

TEST(KubernetesRelease, CopySharesNothing) {
  KubernetesRelease src;
  src.SetLabels(std::map<std::string, std::string>{{"a", "1"}});
  src.spec.kubernetes.kube_vip = ContainerImageInfo{"r", "v1"};
  src.spec.bootstrap_packages = std::vector<::pkg::api::core::v1::LocalObjectReference>{};
  src.status.conditions = clusterv1::Conditions{{{"Ready", "True", "", {}, "", ""}}};
  // The text taken before the copy is changed is the reference: a map, list or component still
  // shared with the copy would alter the second encoding of the source.
  const std::string before = runtime::Marshal(src);
  auto copy = src.DeepCopy();
  copy->spec.kubernetes.kube_vip->image_tag = "v2";
  (*copy->GetObjectMeta().labels)["a"] = "2";
  (*copy->status.conditions)[0].message = "changed";
  EXPECT_EQ(runtime::Marshal(src), before);
  // The copy also keeps the difference between a list that is present but empty and one that was
  // never set.
  EXPECT_TRUE(copy->spec.bootstrap_packages && copy->spec.bootstrap_packages->empty());
  EXPECT_FALSE(copy->spec.os_images);

  // A list that was never filled encodes its items as null and one read from [] encodes them as
  // []. Both copy functions have to keep that difference.
  KubernetesReleaseList never_filled;
  EXPECT_EQ(runtime::Marshal(*never_filled.DeepCopyObject()), R"({"metadata":{},"items":null})");
  KubernetesReleaseList read;
  ASSERT_TRUE(runtime::Unmarshal(R"({"items":[]})", read));
  EXPECT_EQ(runtime::Marshal(*read.DeepCopy()), R"({"metadata":{},"items":[]})");
}

template <typename T>
std::string Encode(const T& v) {
  // Takes values that are not whole objects, such as a spec or a batch configuration.
  return platform::gojson::Marshal(runtime::ToJSON(v));
}

TEST(Kinds, GoldenWireFormsInRegistrationOrder) {
  auto kinds = KindPrototypes();
  // The size is asserted before the fixed positions are indexed. Only the names at even positions
  // are checked here; the golden file covers the forms of all eight.
  ASSERT_EQ(kinds.size(), 8u);
  EXPECT_EQ(kinds[0]->name, "KubernetesAuditBackend");
  EXPECT_EQ(kinds[2]->name, "KubernetesAuditProfile");
  EXPECT_EQ(kinds[4]->name, "KubernetesAuditRulePreset");
  EXPECT_EQ(kinds[6]->name, "KubernetesRelease");
  auto got = pkg::api::apitest::WireForms(kinds);
  auto diff = pkg::api::apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

TEST(AuditKinds, EdgeForms) {
  struct Case {
    std::string_view name;
    AuditProfileRef extend;
    std::string_view spec;
  };
  // The reference is left out only when the name is empty and the namespace unset. A namespace
  // that is present but empty is enough to write it, and the empty name is then written too.
  const Case cases[] = {
      {"empty name, no namespace", {}, "{}"},
      {"only a namespace", {.name = "", .namespace_ = "ns"}, R"({"extend":{"name":"","namespace":"ns"}})"},
      {"present empty namespace", {.name = "", .namespace_ = ""}, R"({"extend":{"name":"","namespace":""}})"},
      {"name only", {.name = "base"}, R"({"extend":{"name":"base"}})"},
  };
  for (const auto& c : cases) {
    KubernetesAuditProfileSpec spec;
    spec.extend = c.extend;
    EXPECT_EQ(Encode(spec), c.spec) << c.name;
  }

  EXPECT_EQ(runtime::Marshal(KubernetesAuditBackend{}), R"({"metadata":{},"spec":{"log":{}}})");
  BatchConfig batch;
  // The size is optional, so an explicit 0 is written and only an unset value is omitted.
  batch.buffer_size = 0;
  EXPECT_EQ(Encode(batch), R"({"bufferSize":0})");
  batch.buffer_size.reset();
  EXPECT_EQ(Encode(batch), "{}");

  EXPECT_EQ(runtime::Marshal(KubernetesAuditRulePreset{}), R"({"metadata":{},"spec":{"rule":{"level":""}}})");
}

TEST(AuditKinds, CopiesShareNothing) {
  KubernetesAuditProfile profile;
  // This refers into the source profile, so the check after the change reads the source and not
  // the copy.
  auto& tuning = profile.spec.tuning.emplace();
  tuning.override.emplace().push_back({.name = "r", .target_namespaces = std::vector<std::string>{"a", "b"}});
  auto copy = profile.DeepCopy();
  copy->spec.tuning->override->at(0).target_namespaces->at(1) = "c";
  EXPECT_EQ(tuning.override->at(0).target_namespaces->at(1), "b");

  KubernetesAuditRulePreset preset;
  preset.spec.rule.resources.emplace().push_back({.group = "", .resources = std::vector<std::string>{"pods"}});
  preset.spec.audit_metadata.emplace().tuning_constraints.emplace().level = "Metadata";
  // The changes below go through a list inside a list element and through nested optional members,
  // so a copy that is deep only at its top level would fail.
  auto preset_copy = preset.DeepCopy();
  preset_copy->spec.rule.resources->at(0).resources->at(0) = "secrets";
  preset_copy->spec.audit_metadata->tuning_constraints->level = "None";
  EXPECT_EQ(preset.spec.rule.resources->at(0).resources->at(0), "pods");
  EXPECT_EQ(preset.spec.audit_metadata->tuning_constraints->level, "Metadata");
}

}  // namespace
}  // namespace apis::kubernetes::v1alpha1
