/*
 * Polls a cluster's Kubernetes objects until it is created, updated or ready, until a package is
 * installed, or until an object is gone. The short waits hand a Verify function and poll options
 * to GetResource or GetResourceList. The creation and version update waits fill a LongWait and
 * share WaitClusterUpdateGeneric, which takes a new snapshot on each poll, runs the check on it
 * and compares it with the previous one to tell slow progress from a standstill.
 * operation_timeout_ bounds the ready and long waits, while the package and deletion waits take
 * their own time-outs.
 */
#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>

#include "pkg/clusterclient/checks.h"
#include "pkg/clusterclient/client.h"
#include "pkg/clusterclient/generic_objects.h"
#include "pkg/clusterclient/verification.h"
#include "pkg/log/log.h"
#include "platform/kube/status_error.h"

namespace pkg::clusterclient {

namespace {

using namespace std::chrono_literals;

constexpr Duration kLongWaitInterval = 15s;
// Reaching this count does not end the wait by itself: the next poll that still finds the control
// plane uninitialized does.
constexpr int kMaxCountedFailures = 20;
constexpr Duration kReadyInterval = 10s;
constexpr Duration kPackageInterval = 10s;
// Used when the caller passes a zero time-out.
constexpr Duration kDefaultPackageTimeout = 1500s;
constexpr Duration kUpdateSettleTime = 60s;
constexpr std::string_view kControlPlaneLabel = "cluster.x-k8s.io/control-plane";

// Matched as substrings of the condition's message, so "etcd: context deadline exceeded" is
// transient too.
constexpr std::array<std::string_view, 3> kCreationTransientTexts = {
    "context deadline exceeded", "context canceled", "not yet initialized"};
constexpr std::array<std::string_view, 3> kUpdateTransientTexts = {
    "Failed to refresh the Token for request to", "context deadline exceeded", "context canceled"};

// The match is case-sensitive and may lie anywhere in the text; an empty needle would match every
// message.
bool ContainsAny(const std::string& text, std::span<const std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

// For the long waits the first value tells whether to end: Stop with an error ends the wait with
// that error, Stop with nullopt ends it in success.
GetterResult Stop(std::optional<errors::Error> err) { return {true, std::move(err)}; }
GetterResult Retry(errors::Error err) { return {false, std::move(err)}; }

// Drops the value the poller hands back and keeps the error, for waits whose callers need no
// object.
errors::Status StatusOf(const errors::Result<std::any>& r) {
  if (!r) return errors::Fail(r.error());
  return {};
}

}  // namespace

// Lists by cluster rather than by object name, and insists on exactly one match: none and two are
// the same error, with the count in its text.
errors::Result<metav1::Unstructured> ClusterClient::GetKCPObjectForCluster(const std::string& name,
                                                                           const std::string& ns) {
  auto list = NewGenericList(kinds::kKubeadmControlPlane);
  if (auto st = GetResourceList(list.get(), name, ns, nullptr, std::nullopt); !st)
    return errors::Fail(st.error());
  if (list->items.size() != 1)
    return errors::Fail(errors::New(
        fmt::format("zero or multiple KCP objects found for the given cluster, {} {} {}",
                    list->items.size(), name, ns)));
  return std::move(list->items.front());
}

// Unlike the machine list below, an empty list is an error here, so a caller that accepts a
// cluster without workers must decide beforehand whether to ask.
errors::Result<std::vector<metav1::Unstructured>> ClusterClient::GetMDObjectForCluster(
    const std::string& name, const std::string& ns) {
  auto list = NewGenericList(kinds::kMachineDeployment);
  if (auto st = GetResourceList(list.get(), name, ns, nullptr, std::nullopt); !st)
    return errors::Fail(st.error());
  if (list->items.empty())
    return errors::Fail(errors::New("no MachineDeployment objects found for the given cluster"));
  return std::move(list->items);
}

// Sorts the machines by whether the control-plane label is present; its value is not read. A
// cluster without machines gives two empty maps and no error.
errors::Result<MachineObjects> ClusterClient::GetMachineObjectsForCluster(const std::string& name,
                                                                          const std::string& ns) {
  auto list = NewGenericList(kinds::kMachine);
  if (auto st = GetResourceList(list.get(), name, ns, nullptr, std::nullopt); !st)
    return errors::Fail(st.error());
  MachineObjects out;
  for (auto& m : list->items) {
    // The phase is part of the key, so a machine going from Provisioning to Running moves from
    // "c1-cp-2-Provisioning" to "c1-cp-2-Running", and comparing keys alone reveals the change.
    std::string key = m.metadata.name + "-" + TextAt(m, {"status", "phase"});
    const auto& labels = m.metadata.labels;
    auto& into = labels && labels->contains(std::string(kControlPlaneLabel)) ? out.control_plane
                                                                             : out.workers;
    // The move comes last because the key and the labels are read from m; `into` refers to out, so
    // it stays valid.
    into.insert_or_assign(std::move(key), std::move(m));
  }
  return out;
}

// Reads each part on its own and goes on after a failure, so one missing object does not hide the
// others. Failed parts keep their default values and their errors are joined in retrieval_error,
// which callers must look at before they trust an empty field.
ClusterStatusInfo ClusterClient::GetClusterStatusInfo(const std::string& name,
                                                      const std::string& ns,
                                                      Client* version_client) {
  ClusterStatusInfo info;
  std::vector<errors::Error> errs;
  // Without a version client the version stays empty and no error is recorded for it.
  if (version_client) {
    if (auto v = version_client->GetKubernetesVersion())
      info.kubernetes_version = *v;
    else
      errs.push_back(v.error());
  }
  auto cluster = NewGenericObject(kinds::kCluster);
  if (auto st = GetResource(cluster.get(), name, ns, nullptr, std::nullopt))
    info.cluster_object = std::move(*cluster);
  else
    errs.push_back(st.error());
  if (auto kcp = GetKCPObjectForCluster(name, ns))
    info.kcp_object = std::move(*kcp);
  else
    errs.push_back(kcp.error());
  if (auto machines = GetMachineObjectsForCluster(name, ns)) {
    info.cp_machine_objects = std::move(machines->control_plane);
    info.worker_machine_objects = std::move(machines->workers);
  } else {
    errs.push_back(machines.error());
  }
  // A single-node cluster has no machine deployment to read.
  if (info.cp_machine_objects.size() != 1 || !info.worker_machine_objects.empty()) {
    // A failed machine read leaves both maps empty, and since 0 is not 1 the deployments are still
    // read. Just one control-plane machine with no workers skips this.
    if (auto mds = GetMDObjectForCluster(name, ns))
      info.md_objects = std::move(*mds);
    else
      errs.push_back(mds.error());
  }
  // With no errors gathered this stays unset, which is how callers recognize a complete snapshot.
  info.retrieval_error = errors::JoinList(errs);
  return info;
}

// Runs its reads in sequence, each starting once the one before has passed. Every read gets the
// full operation_timeout_ anew, so the call can take up to four times that long with
// check_replicas and twice without.
errors::Status ClusterClient::WaitForClusterReady(const std::string& name, const std::string& ns,
                                                  bool check_replicas) {
  const PollOptions poll{kReadyInterval, operation_timeout_};
  auto cluster = NewGenericObject(kinds::kCluster);
  if (auto st = GetResource(cluster.get(), name, ns, VerifyClusterReady, poll); !st) return st;
  if (check_replicas) {
    auto kcps = NewGenericList(kinds::kKubeadmControlPlane);
    if (auto st = GetResourceList(kcps.get(), name, ns, VerifyKubeadmControlPlaneReplicas, poll);
        !st)
      return st;
    auto mds = NewGenericList(kinds::kMachineDeployment);
    if (auto st = GetResourceList(mds.get(), name, ns, VerifyMachineDeploymentsReplicas, poll); !st)
      return st;
  }
  auto machines = NewGenericList(kinds::kMachine);
  return GetResourceList(machines.get(), name, ns, VerifyMachinesReady, poll);
}

errors::Status ClusterClient::WaitForPackageInstall(const std::string& name, const std::string& ns,
                                                    Duration timeout) {
  auto pkgi = NewGenericObject(kinds::kPackageInstall);
  return GetResource(pkgi.get(), name, ns, VerifyPackageInstallReconciledSuccessfully,
                     PollOptions{kPackageInterval,
                                 timeout == Duration::zero() ? kDefaultPackageTimeout : timeout});
}

// Succeeds when a read answers "not found". The arguments are tested before the first read of the
// object, and obj is overwritten by the reads, so it must stay valid during the call.
errors::Status ClusterClient::WaitForResourceDeletion(runtime::Object* obj, const std::string& name,
                                                      const std::string& ns,
                                                      const PostVerifyrFunc& check,
                                                      std::optional<PollOptions> poll) {
  if (!poll) return errors::Fail(errors::New("missing pollOptions"));
  // SetNamespace fills in the context's namespace when the text is empty, so it needs a copy it
  // may change.
  std::string namespace_ = ns;
  if (auto st = SetNamespace(namespace_); !st) return st;
  // A list is a runtime object without metadata of its own and is turned away here; the null test
  // also guards the dereferences below.
  if (!obj || !dynamic_cast<metav1::MetaObject*>(obj))
    return errors::Fail(errors::New("invalid object type"));
  ::pkg::log::V(4).Infof("waiting for {} resource of type {} to be deleted", name, TypeName(*obj));
  return StatusOf(
      poller_->PollImmediateWithGetter(poll->interval, poll->timeout, [&]() -> GetterResult {
        auto st = Get(name, namespace_, *obj, check);
        // A successful read means the object still exists, so it is reported as an error to keep
        // the poller going; it is also what the caller gets at the time-out.
        if (st) return {{}, errors::New("resource is still present")};
        if (::platform::kube::IsNotFound(st.error())) return {};
        // Other errors do not prove the object is gone, so they are retried as well.
        return {{}, st.error()};
      }));
}

/// What tells the long waits apart.
struct ClusterClient::LongWait {
  bool creation = false;  ///< the creation wait; else an update wait
  // A view, not a copy: the texts must outlive the wait, as the constant arrays above do.
  std::span<const std::string_view> transient_texts;
  // Success ends the wait; an error is the reason to poll again.
  std::function<errors::Status(const ClusterStatusInfo&)> check;
  // On the first comparison prev is a default-made snapshot, not an earlier state of the cluster.
  std::function<bool(const ClusterStatusInfo& cur, const ClusterStatusInfo& prev)> changed;
  // Not owned, and may be null; the creation wait does not use it.
  Client* version_client = nullptr;
};

// Ends in one of four ways: the check passes, too many counted initialization failures, no change
// for operation_timeout_, or three times operation_timeout_ overall. The time is worked out from
// the number of polls, so the duration of the requests themselves is not included.
errors::Status ClusterClient::WaitClusterUpdateGeneric(const std::string& name,
                                                       const std::string& ns,
                                                       const LongWait& wait) {
  const char* timed_out = wait.creation
                              ? "timed out waiting for cluster creation, reason:'{}', message:'{}'"
                              : "timed out waiting for cluster update, reason:'{}', message:'{}'";
  const char* failed = wait.creation ? "cluster creation failed, reason:'{}', message:'{}'"
                                     : "cluster update failed, reason:'{}', message:'{}'";
  // elapsed counts all polls that did not succeed, unchanged the compared polls since the last
  // change, and counted the non-transient failures since the control plane was last not reported
  // as uninitialized.
  int elapsed = 0, unchanged = 0, counted = 0;
  ClusterStatusInfo prev;
  std::string last_logged;
  auto within_limits = [&] {
    // Both limits are inclusive. With 1800s, 120 unchanged polls (15s * 120) are still within and
    // the 121st is not; overall 360 polls (5400s) are within and the 361st is not.
    return operation_timeout_ >= kLongWaitInterval * unchanged &&
           3 * operation_timeout_ >= kLongWaitInterval * elapsed;
  };
  // The poller gets no time-out here, so the lambda itself has to end the wait.
  return poller_->PollImmediateInfiniteWithGetter(kLongWaitInterval, [&]() -> GetterResult {
    ClusterStatusInfo cur =
        GetClusterStatusInfo(name, ns, wait.creation ? nullptr : wait.version_client);
    std::optional<errors::Error> current;
    if (wait.creation && cur.retrieval_error) {
      // The creation wait skips its check on an incomplete snapshot and leaves counted as it is.
      // An update wait goes on, with the error left in the snapshot for its check.
      current = cur.retrieval_error;
    } else if (ConditionIs(cur.cluster_object, "ControlPlaneInitialized", "False")) {
      auto c = *FindCondition(cur.cluster_object, "ControlPlaneInitialized");
      // This branch returns before the comparison, so unchanged and prev keep their values and no
      // timestamp is patched; just the overall limit and the failure count apply.
      ++elapsed;
      if (3 * operation_timeout_ < kLongWaitInterval * elapsed)
        return Stop(errors::New(fmt::format(fmt::runtime(timed_out), c.reason, c.message)));
      // Tested before the message is looked at, so after 20 counted failures even a transient one
      // ends the wait.
      if (counted >= kMaxCountedFailures)
        return Stop(errors::New(fmt::format(fmt::runtime(failed), c.reason, c.message)));
      // A transient message is not counted, but it does not reset the count either.
      if (!ContainsAny(c.message, wait.transient_texts)) ++counted;
      return Retry(errors::New(
          fmt::format("cluster not ready, reason:'{}', message:'{}'", c.reason, c.message)));
    } else {
      counted = 0;
      auto st = wait.check(cur);
      if (st) return Stop(std::nullopt);
      current = st.error();
    }
    if (wait.changed(cur, prev)) {
      // Any change restarts the standstill limit, while elapsed runs on, so a cluster that keeps
      // changing still meets the overall limit.
      unchanged = 0;
      PatchClusterWithOperationObservedTimestamp(name, ns);
    } else {
      ++unchanged;
      ::pkg::log::V(7).Infof("cluster state is unchanged {}", unchanged);
    }
    ++elapsed;
    // The same error text on consecutive polls is logged once.
    if (wait.creation && current->Message() != last_logged) {
      last_logged = current->Message();
      ::pkg::log::Info(last_logged);
    }
    // cur is given up here; current holds its own copy of the error, so it can still be returned
    // below.
    prev = std::move(cur);
    if (within_limits()) return Retry(*current);
    if (wait.creation)
      return Stop(errors::Wrap(*current, "timed out waiting for cluster creation to complete"));
    return Stop(errors::New("timed out waiting for update to complete"));
  });
}

errors::Status ClusterClient::WaitForClusterInitialized(const std::string& name,
                                                        const std::string& ns) {
  LongWait wait;
  wait.creation = true;
  wait.transient_texts = kCreationTransientTexts;
  // The snapshot is const, so the verifier gets a modifiable copy of the cluster object.
  wait.check = [](const ClusterStatusInfo& info) {
    auto cluster = info.cluster_object;
    return VerifyClusterInitialized(cluster);
  };
  // Progress in either the control plane or the machine deployments keeps the creation wait alive.
  wait.changed = [](const ClusterStatusInfo& cur, const ClusterStatusInfo& prev) {
    return IsClusterStateChanged(cur, prev) || IsClusterStateChangedForMD(cur, prev);
  };
  return WaitClusterUpdateGeneric(name, ns, wait);
}

errors::Status ClusterClient::WaitK8sVersionUpdate(const std::string& name, const std::string& ns,
                                                   const std::string& version,
                                                   Client* version_client, bool control_plane) {
  if (!version.empty()) ::pkg::log::Infof("waiting for kubernetes version {} update", version);
  // Comes before the first poll and outside the long wait's limits: with 1800s a full wait lasts
  // 60s + 360 * 15s = 5460s.
  Sleep(kUpdateSettleTime);
  LongWait wait;
  wait.transient_texts = kUpdateTransientTexts;
  wait.version_client = version_client;
  const VerificationClientFactory* factory = verification_client_factory_;
  // A factory whose function is empty falls through to the built-in checks. The lambda keeps the
  // bare pointer, so the factory must live until the wait returns.
  if (factory && factory->VerifyKubernetesUpgradeFunc) {
    wait.check = [factory, version](const ClusterStatusInfo& info) {
      return factory->VerifyKubernetesUpgradeFunc(info, version);
    };
  } else if (control_plane) {
    wait.check = [version](const ClusterStatusInfo& info) {
      return VerifyUpdateForCPNodes(info, version);
    };
  } else {
    wait.check = [version](const ClusterStatusInfo& info) {
      return VerifyUpdateForWorkerNodes(info, version);
    };
  }
  // Chosen by control_plane alone, so a caller's own check is still bound by the built-in idea of
  // progress.
  if (control_plane)
    wait.changed = IsClusterStateChangedForKCP;
  else
    wait.changed = IsClusterStateChangedForMD;
  return WaitClusterUpdateGeneric(name, ns, wait);
}

errors::Status ClusterClient::WaitK8sVersionUpdateForCPNodes(const std::string& name,
                                                             const std::string& ns,
                                                             const std::string& version,
                                                             Client* version_client) {
  return WaitK8sVersionUpdate(name, ns, version, version_client, true);
}

errors::Status ClusterClient::WaitK8sVersionUpdateForWorkerNodes(const std::string& name,
                                                                 const std::string& ns,
                                                                 const std::string& version,
                                                                 Client* version_client) {
  return WaitK8sVersionUpdate(name, ns, version, version_client, false);
}

// Takes the clock of the poller when it has one to offer, so this sleep and those between polls
// run on the same clock; otherwise the real clock is used.
void ClusterClient::Sleep(Duration d) {
  auto* proxy = dynamic_cast<PollerProxy*>(poller_.get());
  ::platform::kube::Clock& clock = proxy ? proxy->clock() : ::platform::kube::RealClock();
  clock.Sleep(std::chrono::duration_cast<::platform::kube::Clock::Duration>(d));
}

}  // namespace pkg::clusterclient
