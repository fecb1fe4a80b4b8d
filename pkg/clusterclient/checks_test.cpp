/*
 * Tests the cluster checks and change tests on objects written as JSON. Small builders produce the
 * JSON, Decode and Generic turn it into objects through the scheme, and Snapshot, Machine and MD
 * assemble the ClusterStatusInfo values for the update and change tests. Most tests are tables
 * whose rows hold an input and the exact error text expected, where an empty text means success.
 * The wording and order of the messages are therefore part of what is tested, and a changed
 * message in the checks needs the same change here.
 */
#include "pkg/clusterclient/checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/kubernetes/v1alpha1/types.gen.h"
#include "pkg/clusterclient/cluster_fixture_test.h"
#include "pkg/clusterclient/generic_objects.h"
#include "pkg/clusterclient/scheme.h"

namespace pkg::clusterclient {
namespace {

using test_support::Cond;
using test_support::ErrorText;
using test_support::json;

// The JSON passes through its text form and the scheme, so the scheme picks the type that the
// checks have to recognise. A decoding failure is recorded without ending the test and gives a
// null pointer, which the caller would then dereference.
std::unique_ptr<runtime::Object> Decode(const json& j) {
  auto obj = GetScheme().Decode(j.dump());
  EXPECT_TRUE(obj) << obj.error().Message();
  return obj ? std::move(*obj) : nullptr;
}

metav1::Unstructured Generic(const json& j) {
  auto obj = Decode(j);
  // The result is a copy because the decoded object dies with this function. The cast works only
  // for kinds that the scheme decodes to Unstructured; any other kind would give a null pointer
  // here.
  return *dynamic_cast<metav1::Unstructured*>(obj.get());
}

json Cluster(json conditions) {
  return {{"apiVersion", "cluster.x-k8s.io/v1beta2"},
          {"kind", "Cluster"},
          {"metadata", {{"name", "c1"}, {"namespace", "default"}}},
          {"status", {{"conditions", std::move(conditions)}}}};
}

// The kind is passed in its singular form and gets its "List" ending here. The items may leave out
// their own apiVersion and kind, as the lists below do.
json List(const std::string& api_version, const std::string& kind, json items) {
  return {{"apiVersion", api_version}, {"kind", kind + "List"}, {"items", std::move(items)}};
}

json Replicated(const std::string& name, std::optional<int> desired, json status) {
  json spec = json::object();
  // Without a wanted count the key is left out altogether, which is how a test reaches the default
  // of 1 in CountsOf.
  if (desired) spec["replicas"] = *desired;
  return {{"metadata", {{"name", name}}}, {"spec", spec}, {"status", std::move(status)}};
}

TEST(Checks, ClusterChecksReportEachMissingCondition) {
  const json available = Cond("Available", "False", "WaitingForControlPlane");
  struct Case {
    std::string name;
    json conditions;
    std::string want;
  };
  // The expected texts show the two forms of an error: a single one stands bare, several are put
  // in brackets and separated by commas. The control plane's error comes first, as in the check.
  const Case cases[] = {
      {"ready", json{Cond("ControlPlaneAvailable", "True"), Cond("InfrastructureReady", "True")},
       ""},
      {"control plane false",
       json{available, Cond("ControlPlaneAvailable", "False"), Cond("InfrastructureReady", "True")},
       "cluster control plane is still being initialized: WaitingForControlPlane"},
      // A missing condition is not True either; both messages carry Available's reason.
      {"nothing known", json{available},
       "[cluster control plane is still being initialized: WaitingForControlPlane, cluster "
       "infrastructure is still being provisioned: WaitingForControlPlane]"},
      {"no conditions at all", json::array(),
       "[cluster control plane is still being initialized: , cluster infrastructure is still "
       "being provisioned: ]"},
      {"unknown is not true",
       json{Cond("ControlPlaneAvailable", "Unknown"), Cond("InfrastructureReady", "True")},
       "cluster control plane is still being initialized: "},
  };
  for (const auto& c : cases) {
    auto obj = Decode(Cluster(c.conditions));
    // Both public names run over the same rows, so a difference between them would show up here.
    EXPECT_EQ(ErrorText(VerifyClusterInitialized(*obj)), c.want) << c.name;
    EXPECT_EQ(ErrorText(VerifyClusterReady(*obj)), c.want) << c.name;
  }
}

TEST(Checks, WrongTypesNameTheCheckAndTheType) {
  ::apis::kubernetes::v1alpha1::KubernetesRelease release;
  // An empty list is enough, since a check must refuse the type before it looks at any item.
  auto machines = Decode(List("cluster.x-k8s.io/v1beta2", "Machine", json::array()));
  auto cluster = Decode(Cluster(json::array()));
  struct Case {
    errors::Status got;
    std::string want;
  };
  // Each check gets an object it does not accept: a typed object, a list where a single object is
  // due, a single object where a list is due, or a list of another kind.
  const Case cases[] = {
      {VerifyClusterInitialized(release),
       "invalid type: *v1alpha1.KubernetesRelease during VerifyClusterInitialized"},
      {VerifyClusterReady(*machines),
       "invalid type: *v1beta2.MachineList during VerifyClusterReady"},
      {VerifyMachinesReady(*cluster), "invalid type: *v1beta2.Cluster during VerifyMachinesReady"},
      {VerifyKubeadmControlPlaneReplicas(*machines),
       "invalid type: *v1beta2.MachineList during VerifyKubeadmControlPlaneReplicas"},
      {VerifyMachineDeploymentsReplicas(*machines),
       "invalid type: *v1beta2.MachineList during VerifyMachineDeploymentsReplicas"},
      {VerifyPackageInstallReconciledSuccessfully(*cluster),
       "invalid type: *v1beta2.Cluster during VerifyPackageInstallReconcilledSuccessfully"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.got), c.want);
}

TEST(Checks, ReplicaAndMachineChecks) {
  // Only m1 names a node. m2 has an empty status and m3 has none at all, and both must be
  // reported, in list order.
  auto machines = Decode(
      List("cluster.x-k8s.io/v1beta2", "Machine",
           {{{"metadata", {{"name", "m1"}}}, {"status", {{"nodeRef", {{"name", "node-1"}}}}}},
            {{"metadata", {{"name", "m2"}}}, {"status", json::object()}},
            {{"metadata", {{"name", "m3"}}}}}));
  EXPECT_EQ(ErrorText(VerifyMachinesReady(*machines)),
            "[machine m2 is still being provisioned, machine m3 is still being provisioned]");

  // The item "one" has no wanted count, so it wants 1 and has 1 ready. It passes, and the single
  // error left for "kcp" therefore stands without brackets.
  auto kcps = Decode(List("controlplane.cluster.x-k8s.io/v1beta2", "KubeadmControlPlane",
                          {Replicated("kcp", 3, {{"replicas", 3}, {"readyReplicas", 2}}),
                           Replicated("one", std::nullopt, {{"readyReplicas", 1}})}));
  EXPECT_EQ(ErrorText(VerifyKubeadmControlPlaneReplicas(*kcps)),
            "control-plane is still creating replicas, DesiredReplicas=3 Replicas=3 "
            "ReadyReplicas=2 UpToDateReplicas=0");

  // No spec replicas counts as 1, no status count as 0.
  auto mds = Decode(List("cluster.x-k8s.io/v1beta2", "MachineDeployment",
                         {Replicated("md-0", std::nullopt, json::object()),
                          Replicated("md-1", 2, {{"readyReplicas", 2}, {"upToDateReplicas", 1}}),
                          Replicated("md-2", 0, json::object())}));
  // Only md-0 fails, with 1 wanted and 0 ready. md-1 passes with 2 of 2 ready although just 1 is
  // up to date, and md-2 passes because it wants none and has none.
  EXPECT_EQ(ErrorText(VerifyMachineDeploymentsReplicas(*mds)),
            "worker nodes are still being created for MachineDeployment 'md-0', DesiredReplicas=1 "
            "Replicas=0 ReadyReplicas=0 UpToDateReplicas=0");
}

TEST(Checks, PackageInstallTakesTheFirstReconcileCondition) {
  struct Case {
    std::string name;
    json conditions;
    std::string want;
  };
  // The first two rows hold the same two deciding types in opposite order and must end
  // differently, which pins down that the first one wins. "Reconciling" decides nothing, whether
  // it stands before a deciding type or alone.
  const Case cases[] = {
      {"succeeded before failed",
       json{{{"type", "Reconciling"}},
            {{"type", "ReconcileSucceeded"}},
            {{"type", "ReconcileFailed"}}},
       ""},
      {"failed first",
       json{{{"type", "ReconcileFailed"}, {"status", "False"}}, {{"type", "ReconcileSucceeded"}}},
       "package reconciliation failed. package: cni, reason: kapp: deploy failed"},
      // The status of the condition is not read.
      {"succeeded with status false", json{{{"type", "ReconcileSucceeded"}, {"status", "False"}}},
       ""},
      {"neither", json{{{"type", "Reconciling"}}}, "waiting for 'cni' Package to be installed"},
      {"no conditions", nullptr, "waiting for 'cni' Package to be installed"},
  };
  for (const auto& c : cases) {
    // The error message is present in each row, so the successful and waiting rows also show that
    // it alone does not make the check fail.
    json status = {{"usefulErrorMessage", "kapp: deploy failed"}};
    // For the row with null the key is left out of the status instead of being written as a JSON
    // null.
    if (!c.conditions.is_null()) status["conditions"] = c.conditions;
    auto obj = Decode({{"apiVersion", "packaging.brisco.dev/v1alpha1"},
                       {"kind", "PackageInstall"},
                       {"metadata", {{"name", "cni"}, {"namespace", "pkgs"}}},
                       {"status", status}});
    EXPECT_EQ(ErrorText(VerifyPackageInstallReconciledSuccessfully(*obj)), c.want) << c.name;
  }
}

// The other fields keep their defaults: no read error, no reported version, no machine deployments
// and no workers. A test sets only those it is about.
ClusterStatusInfo Snapshot(json cluster_conditions) {
  ClusterStatusInfo info;
  info.cluster_object = Generic(Cluster(std::move(cluster_conditions)));
  return info;
}

// A machine at `version`; none: its spec names no version.
metav1::Unstructured Machine(const std::string& name, std::optional<std::string> version) {
  json spec = json::object();
  if (version) spec["version"] = *version;
  return Generic({{"apiVersion", "cluster.x-k8s.io/v1beta2"},
                  {"kind", "Machine"},
                  {"metadata", {{"name", name}}},
                  {"spec", spec}});
}

// Replicated leaves out the type because list items do without it. An object decoded by itself
// needs apiVersion and kind, so they are added before Generic runs.
metav1::Unstructured MD(const std::string& name, std::optional<int> desired, json status) {
  json j = Replicated(name, desired, std::move(status));
  j["apiVersion"] = "cluster.x-k8s.io/v1beta2";
  j["kind"] = "MachineDeployment";
  return Generic(j);
}

TEST(Checks, UpdateOfTheControlPlane) {
  auto available = Snapshot({Cond("ControlPlaneAvailable", "True")});
  auto rolling = Snapshot({Cond("ControlPlaneAvailable", "False", "RollingOut", "1 of 3 updated")});
  available.kubernetes_version = "v1.30.1";
  // Copied after the version is set, so `failed` differs from `available` only in its read error.
  // Its row asks for the version it already has and would succeed if the error were not looked at
  // first.
  auto failed = available;
  failed.retrieval_error = errors::New("clusters.cluster.x-k8s.io \"c1\" not found");
  struct Case {
    std::string name;
    // The rows point at the snapshots above, which must outlive the table.
    const ClusterStatusInfo* info;
    std::string version;
    std::string want;
  };
  const Case cases[] = {
      {"at the version", &available, "v1.30.1", ""},
      {"no expectation", &available, "", ""},
      {"behind", &available, "v1.31.0",
       "waiting for kubernetes version update, current kubernetes version v1.30.1 but expecting "
       "v1.31.0"},
      {"rolling", &rolling, "v1.31.0",
       "control-plane is still being updated, reason:'RollingOut', message:'1 of 3 updated' "},
      {"read error first", &failed, "v1.30.1", "clusters.cluster.x-k8s.io \"c1\" not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorText(VerifyUpdateForCPNodes(*c.info, c.version)), c.want) << c.name;
  // Without a version client the reported version is empty and never compared.
  auto unknown = Snapshot({Cond("ControlPlaneAvailable", "True")});
  EXPECT_TRUE(VerifyUpdateForCPNodes(unknown, "v1.31.0"));
}

TEST(Checks, UpdateOfTheWorkers) {
  // All three counts equal the wanted 3, so in the rows that use this deployment alone the
  // versions decide.
  const auto md_ready = MD("md-0", 3, {{"replicas", 3}, {"readyReplicas", 3}, {"upToDateReplicas", 3}});
  // md-1 wants the default of 1 and has 2 replicas with none up to date. md-2 has 2 of 2 replicas
  // ready and fails only because none is up to date, a state that the creation check would accept.
  const std::string md_behind =
      "[worker nodes are still being updated for MachineDeployment 'md-1', DesiredReplicas=1 "
      "Replicas=2 ReadyReplicas=1 UpToDateReplicas=0, worker nodes are still being updated "
      "for MachineDeployment 'md-2', DesiredReplicas=2 Replicas=2 ReadyReplicas=2 "
      "UpToDateReplicas=0]";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> workers;  // name, spec version
    std::vector<metav1::Unstructured> mds;
    std::string version;
    std::string want;
  };
  // The row without workers succeeds before any count or version is read. In the last row w0 has
  // no version and would be reported too, but the unfinished deployments end the check first, so
  // its name must not appear in the text.
  const Case cases[] = {
      {"no workers", {}, {md_ready}, "v1.30.1", ""},
      {"all at the version", {{"w0", "v1.30.1"}, {"w1", "v1.30.1"}}, {md_ready}, "v1.30.1", ""},
      {"version a prefix of the expected one",
       {{"w2", "v1.29.4"}, {"w1", "v1.30.1"}, {"w0", "v1.29.4"}},
       {md_ready},
       "v1.30.1+build.2",
       "worker machines [w0 w2] are still not upgraded"},
      {"no expected version", {{"w0", "v1.29.4"}}, {md_ready}, "", ""},
      // A machine that reports no version has not been seen at the new one.
      {"a machine without a version",
       {{"w1", "v1.30.1"}, {"w0", std::nullopt}, {"w2", ""}},
       {md_ready},
       "v1.30.1",
       "worker machines [w0 w2] are still not upgraded"},
      {"machine deployments first",
       {{"w0", std::nullopt}},
       {md_ready, MD("md-1", std::nullopt, {{"replicas", 2}, {"readyReplicas", 1}}),
        MD("md-2", 2, {{"replicas", 2}, {"readyReplicas", 2}})},
       "v1.30.1",
       md_behind},
  };
  for (const auto& c : cases) {
    ClusterStatusInfo info = Snapshot(json::array());
    // The key gets an ending that the name lacks, so the expected texts also prove that messages
    // show the machine's name and not its key.
    for (const auto& [name, version] : c.workers) info.worker_machine_objects[name + "-Running"] = Machine(name, version);
    info.md_objects = c.mds;
    EXPECT_EQ(ErrorText(VerifyUpdateForWorkerNodes(info, c.version)), c.want) << c.name;
  }
}

// A worker runs the expected version when its own is the same or the expected one adds build
// metadata after "+": a version that is only a prefix of the text does not.
TEST(Checks, WorkerVersionsCompareAtAVersionBoundary) {
  // The rows sit close to the boundary. v1.30.10+corvan is a prefix of v1.30.10+corvan.1, but the
  // next character is "." and not "+", so it does not run it. The rule also has a direction: a
  // machine with build metadata does not run the plain version, because its own text is longer
  // than the expected one.
  struct Case {
    std::string have, expected;
    bool runs;
  } cases[] = {
      {"v1.30.10+corvan.1", "v1.30.10+corvan.1", true},
      {"v1.30.10", "v1.30.10+corvan.1", true},
      {"v1.30.1", "v1.30.1", true},
      {"v1.30.1", "v1.30.10+corvan.1", false},
      {"v1.30.1", "v1.30.10", false},
      {"v1.3", "v1.30.10+corvan.1", false},
      {"v1", "v1.30.10+corvan.1", false},
      {"v1.30.10+corvan", "v1.30.10+corvan.1", false},
      {"v1.30.10+corvan.2", "v1.30.10+corvan.1", false},
      {"v1.30.10+corvan.1", "v1.30.10", false},
      {"v1.30.10-rc.1", "v1.30.10", false},
      {"v1.30.10", "v1.30.10-rc.1", false},
      {"", "v1.30.10", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunsVersion(c.have, c.expected), c.runs) << c.have << " for " << c.expected;
    // RunsVersion is false for two empty texts, while the workers' check succeeds without an
    // expected version, so the comparison below would not hold for such a row.
    if (c.expected.empty()) continue;  // no expected version: the workers' check compares none
    // The same rule decides the check of the workers.
    ClusterStatusInfo info = Snapshot(json::array());
    info.worker_machine_objects["w0-Running"] = Machine("w0", c.have);
    // The deployment is complete on purpose: with an unfinished one the check would return before
    // it compares versions.
    info.md_objects = {
        MD("md-0", 1, {{"replicas", 1}, {"readyReplicas", 1}, {"upToDateReplicas", 1}})};
    EXPECT_EQ(ErrorText(VerifyUpdateForWorkerNodes(info, c.expected)),
              c.runs ? "" : "worker machines [w0] are still not upgraded")
        << c.have << " for " << c.expected;
  }
}

TEST(Checks, ChangeTests) {
  // The change tests look at the transition time and not at the status, so the times are what
  // matters in these snapshots.
  auto before = Snapshot({Cond("Available", "False", "", "", "2026-01-01T00:00:00Z"),
                          Cond("ControlPlaneAvailable", "False", "", "", "2026-01-01T00:00:00Z")});
  // Only the time of "Available" moves, by five minutes. The cluster's test must notice it and the
  // control plane's test must not, which shows that each reads its own condition.
  auto available_moved =
      Snapshot({Cond("Available", "True", "", "", "2026-01-01T00:05:00Z"),
                Cond("ControlPlaneAvailable", "False", "", "", "2026-01-01T00:00:00Z")});
  auto no_conditions = Snapshot(json::array());
  ClusterStatusInfo empty;
  // The copy keeps the moved time, so only the read error can turn the answer to false.
  auto failed = available_moved;
  failed.retrieval_error = errors::New("boom");

  EXPECT_TRUE(IsClusterStateChanged(available_moved, before));
  EXPECT_FALSE(IsClusterStateChangedForKCP(available_moved, before));
  EXPECT_FALSE(IsClusterStateChanged(before, before));
  EXPECT_FALSE(IsClusterStateChanged(available_moved, empty)) << "no previous cluster";
  EXPECT_FALSE(IsClusterStateChanged(failed, before)) << "read error";
  // The condition had a time before and is missing now, which counts as a change; in the next line
  // it is missing on both sides, which does not.
  EXPECT_TRUE(IsClusterStateChanged(no_conditions, before)) << "condition gone";
  EXPECT_FALSE(IsClusterStateChanged(no_conditions, no_conditions)) << "both missing";

  // Each text serves as the map key and as the machine's name. Only the key and the number of
  // entries matter to the test of the workers.
  auto workers = [](std::initializer_list<std::string> keys) {
    std::map<std::string, metav1::Unstructured> m;
    for (const auto& k : keys) m.emplace(k, Machine(k, "v1.30.1"));
    return m;
  };
  const json ready = {{"replicas", 2}, {"readyReplicas", 2}, {"upToDateReplicas", 2}};
  ClusterStatusInfo a, b;
  a.md_objects = {MD("md-0", 2, ready)};
  a.worker_machine_objects = workers({"w1-Running", "w2-Running"});
  // `a` is the earlier snapshot and `b` the current one. `b` is set back to `a` before later
  // steps, so that an earlier difference does not carry over into them.
  b = a;
  EXPECT_FALSE(IsClusterStateChangedForMD(b, a));

  // The ready count drops from 2 to 1 while the other counts and the workers stay the same.
  b.md_objects = {MD("md-0", 2, {{"replicas", 2}, {"readyReplicas", 1}, {"upToDateReplicas", 2}})};
  EXPECT_TRUE(IsClusterStateChangedForMD(b, a)) << "ready count";

  b = a;
  // The number of workers stays 2 and the counts are equal, so only the search for new keys can
  // find w2-Deleting.
  b.worker_machine_objects = workers({"w1-Running", "w2-Deleting"});
  EXPECT_TRUE(IsClusterStateChangedForMD(b, a)) << "new machine key";

  b = a;
  // The remaining key is known from before, so the search for new keys finds nothing. The change
  // is seen through the sizes, 1 against 2.
  b.worker_machine_objects = workers({"w1-Running"});
  EXPECT_TRUE(IsClusterStateChangedForMD(b, a)) << "fewer workers";

  b = a;
  b.md_objects.clear();
  EXPECT_FALSE(IsClusterStateChangedForMD(b, a)) << "no machine deployment";
  b = a;
  b.worker_machine_objects.clear();
  EXPECT_FALSE(IsClusterStateChangedForMD(b, a)) << "no worker";
  b = a;
  // md-9 has quite different counts, but no deployment of that name existed before, so they are
  // not compared. The workers are the same, which leaves no change.
  b.md_objects = {MD("md-9", 2, {{"replicas", 7}})};
  EXPECT_FALSE(IsClusterStateChangedForMD(b, a)) << "no namesake";
  b = a;
  // This worker map counted as a change above; with the read error set the answer must be false.
  b.worker_machine_objects = workers({"w1-Running", "w2-Deleting"});
  b.retrieval_error = errors::New("boom");
  EXPECT_FALSE(IsClusterStateChangedForMD(b, a)) << "read error";
}

TEST(Checks, MembersOfTheWrongTypeCountAsMissing) {
  // What a misbehaving server might send: none of it may crash a check or a change test.
  struct Case {
    std::string name;
    json status;
  };
  // The rows break the shape at different depths: the conditions themselves, their entries, the
  // fields of an entry, and the status as a whole. In the third row the type matches
  // "ControlPlaneAvailable", but its status is the number 1, which must not pass as "True".
  const Case cases[] = {
      {"conditions an object", {{"conditions", {{"type", "Available"}}}}},
      {"conditions of strings", {{"conditions", {"Available", "True"}}}},
      {"condition fields of other types",
       {{"conditions",
         {{{"type", 7}, {"status", true}}, {{"type", "ControlPlaneAvailable"}, {"status", 1}}}}}},
      {"status an array", json::array({1, 2})},
      {"status a string", "Ready"},
  };
  for (const auto& c : cases) {
    json cluster = Cluster(json::array());
    // The whole status is replaced, since some rows are not objects and could not hold conditions.
    cluster["status"] = c.status;
    auto obj = Decode(cluster);
    // This ends the test on a null pointer, because the lines below dereference the object.
    ASSERT_TRUE(obj) << c.name;
    EXPECT_EQ(ErrorText(VerifyClusterInitialized(*obj)),
              "[cluster control plane is still being initialized: , cluster infrastructure is "
              "still being provisioned: ]")
        << c.name;
    ClusterStatusInfo info;
    info.cluster_object = *dynamic_cast<metav1::Unstructured*>(obj.get());
    // The snapshot is compared with itself, so no row may report a change, however its conditions
    // are shaped.
    EXPECT_FALSE(IsClusterStateChanged(info, info)) << c.name;
    EXPECT_FALSE(VerifyUpdateForCPNodes(info, "v1")) << c.name;
  }

  // Counts that are not integers are taken as unset.
  auto mds = Decode(List("cluster.x-k8s.io/v1beta2", "MachineDeployment",
                         {{{"metadata", {{"name", "md-0"}}},
                           {"spec", {{"replicas", "3"}}},
                           {"status", {{"readyReplicas", 1.5}, {"replicas", nullptr}}}},
                          {{"metadata", {{"name", "md-1"}}}, {"spec", "x"}, {"status", 5}}}));
  // The text "3" is not taken as a number, so md-0 wants 1 and not 3, and both 1.5 and null count
  // as 0. For md-1 neither spec nor status is an object, and the same defaults apply.
  EXPECT_EQ(ErrorText(VerifyMachineDeploymentsReplicas(*mds)),
            "[worker nodes are still being created for MachineDeployment 'md-0', DesiredReplicas=1 "
            "Replicas=0 ReadyReplicas=0 UpToDateReplicas=0, worker nodes are still being created "
            "for MachineDeployment 'md-1', DesiredReplicas=1 Replicas=0 ReadyReplicas=0 "
            "UpToDateReplicas=0]");
  // The nodeRef is a plain text here. It has no name member to read, so m1 counts as a machine
  // without a node.
  auto machines =
      Decode(List("cluster.x-k8s.io/v1beta2", "Machine",
                  {{{"metadata", {{"name", "m1"}}}, {"status", {{"nodeRef", "node-1"}}}}}));
  EXPECT_EQ(ErrorText(VerifyMachinesReady(*machines)), "machine m1 is still being provisioned");
}

}  // namespace
}  // namespace pkg::clusterclient
