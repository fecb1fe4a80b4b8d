/*
 * Judges what was read from a cluster and answers with a Status: success once the awaited state is
 * reached, otherwise an error naming what is still pending. The object and list checks first
 * narrow the runtime::Object to the kind they expect, then read its conditions or replica counts;
 * the list checks gather one error per failing item and merge them through Joined. The update
 * checks work on a ClusterStatusInfo snapshot instead and return its retrieval_error before
 * looking at anything else. The change tests compare two snapshots and keep nothing between calls,
 * so the caller has to hold on to the previous one.
 */
#include "pkg/clusterclient/checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "pkg/clusterclient/generic_objects.h"

namespace pkg::clusterclient {

namespace {

// The check's name comes in as text because ClusterInitialized serves two public checks, and the
// message must name the one that was called.
errors::Status InvalidCheckType(const runtime::Object& obj, std::string_view check) {
  return errors::Fail(errors::New(fmt::format("invalid type: {} during {}", TypeName(obj), check)));
}

// JoinList yields nothing for an empty list, so a check that collected no errors succeeds, and a
// list without items passes the list checks.
errors::Status Joined(const std::vector<errors::Error>& errs) {
  if (auto e = errors::JoinList(errs)) return errors::Fail(*e);
  return {};
}

/// The replica counts of a control plane or machine deployment: the wanted count from its spec
/// (1 when unset), the others from its status (0 when unset).
struct ReplicaCounts {
  long long desired, replicas, ready, up_to_date;
};

ReplicaCounts CountsOf(const metav1::Unstructured& obj) {
  // The initializers must stay in the field order of ReplicaCounts. An object that has no status
  // yet gives {1, 0, 0, 0}, so it counts as one replica short rather than as finished.
  return {IntAt(obj, {"spec", "replicas"}).value_or(1),
          IntAt(obj, {"status", "replicas"}).value_or(0),
          IntAt(obj, {"status", "readyReplicas"}).value_or(0),
          IntAt(obj, {"status", "upToDateReplicas"}).value_or(0)};
}

errors::Status ClusterInitialized(runtime::Object& obj, std::string_view check) {
  const auto* cluster = AsKind(obj, kinds::kCluster);
  if (!cluster) return InvalidCheckType(obj, check);
  // The reason comes from "Available" and goes into both messages below, although neither of them
  // tests that condition. It stays empty when the condition is missing.
  std::string reason;
  if (auto available = FindCondition(*cluster, "Available")) reason = available->reason;
  std::vector<errors::Error> errs;
  // Both conditions are tested without an early return, so one call can report the control plane
  // and the infrastructure together. Only "True" passes; "Unknown" or a missing condition fails.
  if (!ConditionIs(*cluster, "ControlPlaneAvailable", "True"))
    errs.push_back(
        errors::New(fmt::format("cluster control plane is still being initialized: {}", reason)));
  if (!ConditionIs(*cluster, "InfrastructureReady", "True"))
    errs.push_back(
        errors::New(fmt::format("cluster infrastructure is still being provisioned: {}", reason)));
  return Joined(errs);
}

// A missing condition gives nullopt, which differs from every time a present one can carry, so a
// condition that appears or disappears shows up as a change.
std::optional<std::string> TransitionTime(const metav1::Unstructured& obj, std::string_view type) {
  auto c = FindCondition(obj, type);
  if (!c) return std::nullopt;
  return c->last_transition_time;
}

bool ConditionTimeChanged(const ClusterStatusInfo& cur, const ClusterStatusInfo& prev,
                          std::string_view type) {
  // After a failed read, or with no earlier cluster object to compare with, the answer is "not
  // changed".
  if (cur.retrieval_error || !HasContent(prev.cluster_object)) return false;
  // Two empty optionals are equal, and an empty one differs from a filled one: missing on both
  // sides is no change, missing on one side is.
  return TransitionTime(cur.cluster_object, type) != TransitionTime(prev.cluster_object, type);
}

}  // namespace

errors::Status VerifyClusterInitialized(runtime::Object& obj) {
  return ClusterInitialized(obj, "VerifyClusterInitialized");
}

errors::Status VerifyClusterReady(runtime::Object& obj) {
  return ClusterInitialized(obj, "VerifyClusterReady");
}

errors::Status VerifyMachinesReady(runtime::Object& list) {
  const auto* machines = AsListOf(list, kinds::kMachine);
  if (!machines) return InvalidCheckType(list, "VerifyMachinesReady");
  std::vector<errors::Error> errs;
  for (const auto& m : machines->items)
    if (TextAt(m, {"status", "nodeRef", "name"}).empty())
      errs.push_back(
          errors::New(fmt::format("machine {} is still being provisioned", m.metadata.name)));
  return Joined(errs);
}

errors::Status VerifyKubeadmControlPlaneReplicas(runtime::Object& list) {
  const auto* kcps = AsListOf(list, kinds::kKubeadmControlPlane);
  if (!kcps) return InvalidCheckType(list, "VerifyKubeadmControlPlaneReplicas");
  std::vector<errors::Error> errs;
  for (const auto& kcp : kcps->items) {
    auto c = CountsOf(kcp);
    // Only the ready count decides; the other counts just fill the message. With 3 wanted and 2
    // ready the item fails, and so does 1 wanted with 3 still ready.
    if (c.desired != c.ready)
      errs.push_back(errors::New(
          fmt::format("control-plane is still creating replicas, DesiredReplicas={} Replicas={} "
                      "ReadyReplicas={} UpToDateReplicas={}",
                      c.desired, c.replicas, c.ready, c.up_to_date)));
  }
  return Joined(errs);
}

errors::Status VerifyMachineDeploymentsReplicas(runtime::Object& list) {
  const auto* mds = AsListOf(list, kinds::kMachineDeployment);
  if (!mds) return InvalidCheckType(list, "VerifyMachineDeploymentsReplicas");
  std::vector<errors::Error> errs;
  for (const auto& md : mds->items) {
    auto c = CountsOf(md);
    // Replicas that are ready but not up to date pass here: 2 wanted, 2 ready and 1 up to date is
    // enough. VerifyUpdateForWorkerNodes is the stricter test.
    if (c.desired != c.ready)
      errs.push_back(errors::New(fmt::format(
          "worker nodes are still being created for MachineDeployment '{}', DesiredReplicas={} "
          "Replicas={} ReadyReplicas={} UpToDateReplicas={}",
          md.metadata.name, c.desired, c.replicas, c.ready, c.up_to_date)));
  }
  return Joined(errs);
}

errors::Status VerifyPackageInstallReconciledSuccessfully(runtime::Object& obj) {
  const auto* pkgi = AsKind(obj, kinds::kPackageInstall);
  if (!pkgi) return InvalidCheckType(obj, "VerifyPackageInstallReconcilledSuccessfully");
  // The raw array is walked because the order of two condition types decides, which a lookup of a
  // single type would not show.
  const runtime::Json* conditions = Member(*pkgi, {"status", "conditions"});
  if (conditions && conditions->is_array()) {
    for (const auto& c : *conditions) {
      // The tests must run in this order: indexing a const json object with a key it lacks is
      // undefined, so contains has to come before c["type"].
      if (!c.is_object() || !c.contains("type") || !c["type"].is_string()) continue;
      const std::string type = c["type"].get<std::string>();
      if (type == "ReconcileFailed")
        return errors::Fail(errors::New(
            fmt::format("package reconciliation failed. package: {}, reason: {}",
                        pkgi->metadata.name, TextAt(*pkgi, {"status", "usefulErrorMessage"}))));
      if (type == "ReconcileSucceeded") return {};
    }
  }
  // Reached when the conditions are missing, are not an array, or name neither of the two types.
  return errors::Fail(
      errors::New(fmt::format("waiting for '{}' Package to be installed", pkgi->metadata.name)));
}

errors::Status VerifyUpdateForCPNodes(const ClusterStatusInfo& info, const std::string& version) {
  if (info.retrieval_error) return errors::Fail(*info.retrieval_error);
  if (ConditionIs(info.cluster_object, "ControlPlaneAvailable", "True")) {
    // The versions are compared as whole texts here, not by the RunsVersion rule used for workers.
    if (!version.empty() && !info.kubernetes_version.empty() && version != info.kubernetes_version)
      return errors::Fail(errors::New(fmt::format(
          "waiting for kubernetes version update, current kubernetes version {} but expecting {}",
          info.kubernetes_version, version)));
    return {};
  }
  // Without the condition an empty one stands in, so the message is still built, with empty reason
  // and message.
  auto c = FindCondition(info.cluster_object, "ControlPlaneAvailable").value_or(Condition{});
  return errors::Fail(errors::New(fmt::format(
      "control-plane is still being updated, reason:'{}', message:'{}' ", c.reason, c.message)));
}

errors::Status VerifyUpdateForWorkerNodes(const ClusterStatusInfo& info,
                                          const std::string& version) {
  if (info.retrieval_error) return errors::Fail(*info.retrieval_error);
  // Without workers the update counts as done, whatever the machine deployments report.
  if (info.worker_machine_objects.empty()) return {};
  std::vector<errors::Error> errs;
  for (const auto& md : info.md_objects) {
    auto c = CountsOf(md);
    // All three counts must match the wanted one. A deployment wanting 1 with 2 replicas, 1 ready
    // and 0 up to date is still replacing its machine.
    if (c.desired != c.replicas || c.desired != c.ready || c.desired != c.up_to_date)
      errs.push_back(errors::New(fmt::format(
          "worker nodes are still being updated for MachineDeployment '{}', DesiredReplicas={} "
          "Replicas={} ReadyReplicas={} UpToDateReplicas={}",
          md.metadata.name, c.desired, c.replicas, c.ready, c.up_to_date)));
  }
  // Versions are looked at only once the deployments are complete, so an error never mixes counts
  // and machine names.
  if (!errs.empty()) return Joined(errs);
  if (version.empty()) return {};
  std::vector<std::string> behind;
  for (const auto& [key, machine] : info.worker_machine_objects)
    if (!RunsVersion(TextAt(machine, {"spec", "version"}), version))
      behind.push_back(machine.metadata.name);
  if (behind.empty()) return {};
  std::sort(behind.begin(), behind.end());
  return errors::Fail(errors::New(
      fmt::format("worker machines [{}] are still not upgraded", fmt::join(behind, " "))));
}

bool RunsVersion(std::string_view have, std::string_view expected) {
  // A machine that reports no version is not at the new one.
  if (have.empty() || !expected.starts_with(have)) return false;
  // starts_with guarantees that `expected` is at least as long as `have`, so the index is in range
  // once the sizes differ. For v1.30.1 the next character of v1.30.10 is "0", which fails, while
  // that of v1.30.1+build.2 is "+", which passes.
  return expected.size() == have.size() || expected[have.size()] == '+';
}

bool IsClusterStateChanged(const ClusterStatusInfo& cur, const ClusterStatusInfo& prev) {
  return ConditionTimeChanged(cur, prev, "Available");
}

bool IsClusterStateChangedForKCP(const ClusterStatusInfo& cur, const ClusterStatusInfo& prev) {
  return ConditionTimeChanged(cur, prev, "ControlPlaneAvailable");
}

bool IsClusterStateChangedForMD(const ClusterStatusInfo& cur, const ClusterStatusInfo& prev) {
  if (cur.retrieval_error) return false;
  // An empty collection on either side gives no basis for a comparison and counts as unchanged.
  if (cur.md_objects.empty() || prev.md_objects.empty() || cur.worker_machine_objects.empty() ||
      prev.worker_machine_objects.empty())
    return false;
  // Only the first machine deployment found in both snapshots is compared.
  for (const auto& before : prev.md_objects) {
    auto now = std::find_if(cur.md_objects.begin(), cur.md_objects.end(), [&](const auto& md) {
      return md.metadata.name == before.metadata.name;
    });
    if (now == cur.md_objects.end()) continue;
    auto a = CountsOf(before), b = CountsOf(*now);
    // The wanted count is left out, so an edit of the spec alone is no change until the status or
    // the workers follow. The size comparison catches workers that went away, which the loop over
    // the current keys below cannot see.
    if (a.replicas != b.replicas || a.ready != b.ready || a.up_to_date != b.up_to_date ||
        prev.worker_machine_objects.size() != cur.worker_machine_objects.size())
      return true;
    break;
  }
  // This also runs when no deployment name matched. Only the key is compared, so a worker that
  // moves from w2-Running to w2-Deleting counts as a change.
  for (const auto& [key, machine] : cur.worker_machine_objects)
    if (!prev.worker_machine_objects.contains(key)) return true;
  return false;
}

}  // namespace pkg::clusterclient
