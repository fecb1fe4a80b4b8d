#include <gtest/gtest.h>

#include "pkg/clusterclient/checks.h"
#include "pkg/clusterclient/cluster_fixture_test.h"
#include "pkg/clusterclient/generic_objects.h"
#include "pkg/clusterclient/verification.h"

namespace pkg::clusterclient {
namespace {

using test_support::ClusterTest;
using test_support::Cond;
using test_support::json;
using namespace std::chrono_literals;

using test_support::ErrorText;

class WaitsTest : public ClusterTest {};

TEST_F(WaitsTest, SnapshotGathersTheClusterAndNamesWhatIsMissing) {
  HealthyCluster();
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  auto info = client->GetClusterStatusInfo("c1", "default", client.get());
  // The message is evaluated just when the expectation fails, so the unset error is not
  // dereferenced on success.
  EXPECT_FALSE(info.retrieval_error) << info.retrieval_error->Message();
  EXPECT_EQ(info.kubernetes_version, "v1.31.0");
  EXPECT_EQ(info.cluster_object.metadata.name, "c1");
  ASSERT_TRUE(info.kcp_object);
  EXPECT_EQ(info.kcp_object->metadata.name, "c1-kcp");
  ASSERT_EQ(info.md_objects.size(), 1u);
  std::vector<std::string> cp, workers;
  for (const auto& [k, m] : info.cp_machine_objects) cp.push_back(k);
  for (const auto& [k, m] : info.worker_machine_objects) workers.push_back(k);
  // The keys are the machine name and its phase, joined by a dash.
  EXPECT_EQ(cp, std::vector<std::string>{"c1-cp-1-Running"});
  EXPECT_EQ(workers, (std::vector<std::string>{"c1-md-0-a-Running", "c1-md-0-b-Running"}));

  // Nothing of a cluster "c9": every read fails and the errors are joined on one line.
  auto missing = client->GetClusterStatusInfo("c9", "default", nullptr);
  ASSERT_TRUE(missing.retrieval_error);
  EXPECT_EQ(missing.retrieval_error->Message(),
            "[clusters.cluster.x-k8s.io \"c9\" not found, zero or multiple KCP objects found for "
            "the given cluster, 0 c9 default, no MachineDeployment objects found for the given "
            "cluster]");
  // Failed reads leave the default object behind. The version is empty for another reason: no
  // version client was passed, which adds no error to the list above.
  EXPECT_FALSE(HasContent(missing.cluster_object));
  EXPECT_TRUE(missing.kubernetes_version.empty());
}

// Pins the rule that one control-plane machine and no workers means no request for machine
// deployments, rather than a request whose error is dropped.
TEST_F(WaitsTest, SingleNodeClusterHasNoMachineDeploymentToRead) {
  SetCluster({Cond("ControlPlaneAvailable", "True")});
  SetKCP("c1-kcp", 1, 1);
  SetMachine("c1-cp-1", true, "Running", "v1.30.1");
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  // The empty namespace is resolved to "default", as the request path below shows.
  auto info = client->GetClusterStatusInfo("c1", "", nullptr);
  EXPECT_FALSE(info.retrieval_error) << info.retrieval_error->Message();
  EXPECT_TRUE(info.md_objects.empty());
  EXPECT_EQ(
      CountRequests("GET /apis/cluster.x-k8s.io/v1beta2/namespaces/default/machinedeployments"), 0);

  // A second control-plane machine makes the machine deployments worth reading.
  SetMachine("c1-cp-2", true, "Provisioning", "v1.30.1", false);
  info = client->GetClusterStatusInfo("c1", "", nullptr);
  // With two control-plane machines the empty deployment list becomes an error again.
  ASSERT_TRUE(info.retrieval_error);
  EXPECT_EQ(info.retrieval_error->Message(),
            "no MachineDeployment objects found for the given cluster");
  // A machine's key follows its phase.
  EXPECT_TRUE(info.cp_machine_objects.contains("c1-cp-2-Provisioning"));

  // Two control planes for one cluster are refused just as none is, with the count 2 in the text.
  SetKCP("c1-kcp-2", 1, 1);
  auto kcp = client->GetKCPObjectForCluster("c1", "default");
  ASSERT_FALSE(kcp);
  EXPECT_EQ(kcp.error().Message(),
            "zero or multiple KCP objects found for the given cluster, 2 c1 default");
}

// Three times 1800s is 5400s, or 360 intervals of 15s, so the 361st poll is the first beyond the
// limit. The standstill limit of 120 does not cut in, because polls that find the control plane
// uninitialized leave that counter alone.
TEST_F(WaitsTest, LongWaitsEndOnThe361stPollWhenTheControlPlaneStaysUninitialized) {
  HealthyCluster();
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  struct Case {
    std::string name;
    bool creation;
    std::string message;
    std::string want;
  };
  // Transient texts are never counted, so only the overall limit ends these waits.
  const Case cases[] = {
      {"creation", true, "etcd: context deadline exceeded",
       "timed out waiting for cluster creation, reason:'WaitingForInit', message:'etcd: context "
       "deadline exceeded'"},
      {"update", false, "Failed to refresh the Token for request to https://vc",
       "timed out waiting for cluster update, reason:'WaitingForInit', message:'Failed to refresh "
       "the Token for request to https://vc'"},
  };
  for (const auto& c : cases) {
    SetCluster({Cond("ControlPlaneInitialized", "False", "WaitingForInit", c.message)});
    standin_->ClearRequests();
    // Clears the sleeps of the previous case; otherwise Elapsed would add up over both.
    hook_ = {};
    auto st = c.creation ? client->WaitForClusterInitialized("c1", "default")
                         : client->WaitK8sVersionUpdateForCPNodes("c1", "default", "", nullptr);
    EXPECT_EQ(ErrorText(st), c.want) << c.name;
    EXPECT_EQ(Polls(), 361) << c.name;
    // The first poll comes at once, so 361 polls have 360 sleeps between them: 5400s for creation,
    // and 5460s for the update with its minute up front.
    EXPECT_EQ(hook_.Elapsed(), (c.creation ? 0s : 60s) + 360 * 15s) << c.name;
    // An uninitialized control plane returns before the snapshots are compared, so no timestamp is
    // sent.
    EXPECT_EQ(Patches(), 0) << c.name;
  }
}

// Shows both halves of the count: a transient message leaves it alone, and one poll without the
// False condition sets it back to zero. Without the reset the 5 early failures would count, poll
// 35 would be the 20th and the wait would end on poll 36.
TEST_F(WaitsTest, CountedFailuresEndTheWaitAfterTwenty) {
  HealthyCluster();
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  // Polls 1-5 counted; poll 6 finds the condition not False and resets the count; from poll 7
  // odd polls are counted and even ones transient, so poll 45 is the 20th counted and poll 46
  // (transient or not) fails.
  int poll = 1;
  auto state = [&] {
    if (poll == 6) {
      // Initialized but not available: the count is reset, yet the creation check still fails, so
      // the wait goes on.
      SetCluster({Cond("ControlPlaneInitialized", "True"), Cond("ControlPlaneAvailable", "False")});
      return;
    }
    bool transient = poll > 6 && poll % 2 == 0;
    // The reason carries the poll number, so the final error tells which poll ended the wait.
    SetCluster({Cond("ControlPlaneInitialized", "False", fmt::format("R{}", poll),
                     transient ? "waiting: not yet initialized" : "kubeadm init failed")});
  };
  // Sets the state for poll 1, which runs before any sleep.
  state();
  hook_.on_sleep = [&](auto) {
    ++poll;
    state();
  };
  auto st = client->WaitForClusterInitialized("c1", "default");
  // Poll 46 carries a transient message and still fails, because the count is tested before the
  // text.
  EXPECT_EQ(ErrorText(st),
            "cluster creation failed, reason:'R46', message:'waiting: not yet initialized'");
  EXPECT_EQ(Polls(), 46);
  // The poller logs every retried poll.
  std::string logged = Logged();
  // Poll 45 is the 20th counted failure and is still retried; the limit acts on the next poll.
  EXPECT_NE(
      logged.find("cluster not ready, reason:'R45', message:'kubeadm init failed', retrying\n"),
      std::string::npos)
      << logged;
}

// 1800s holds 120 intervals of 15s, so the 121st unchanged poll goes over. The first poll counts
// as unchanged too, although it has no earlier snapshot to be compared with.
TEST_F(WaitsTest, UnchangedStateEndsTheWaitOnThe121stPoll) {
  SetCluster({Cond("ControlPlaneInitialized", "True"), Cond("ControlPlaneAvailable", "False"),
              Cond("InfrastructureReady", "True"), Cond("Available", "False", "NotReady")});
  SetKCP("c1-kcp", 1, 0);
  SetMachine("c1-cp-1", true, "Provisioning", "v1.30.1", false);
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  auto st = client->WaitForClusterInitialized("c1", "default");
  // The creation wait wraps the last check error, unlike the update waits, whose time-out text
  // stands alone.
  EXPECT_EQ(ErrorText(st),
            "timed out waiting for cluster creation to complete: cluster control plane is still "
            "being initialized: NotReady");
  EXPECT_EQ(Polls(), 121);
  EXPECT_EQ(hook_.Elapsed(), 120 * 15s);
  EXPECT_EQ(Patches(), 0);
  // The creation wait logs each new error text once, besides the poller's retry lines.
  std::string logged = Logged();
  const std::string line = "cluster control plane is still being initialized: NotReady\n";
  int plain = 0;
  // Counts just the hits at the start of a line that also end it. The poller's lines carry ",
  // retrying" after the text and so do not match, nor does the text behind a prefix.
  for (size_t at = logged.find(line); at != std::string::npos; at = logged.find(line, at + 1))
    plain += at == 0 || logged[at - 1] == '\n';
  EXPECT_EQ(plain, 1) << logged.substr(0, 2000);
}

// Changes one transition time before polls 3 and 6 and leaves the rest alone, so a patch on any
// other poll would show up in the list.
TEST_F(WaitsTest, TimestampPatchIsSentExactlyWhenTheStateChanges) {
  SetCluster({Cond("ControlPlaneInitialized", "True"), Cond("ControlPlaneAvailable", "False"),
              Cond("InfrastructureReady", "True"),
              Cond("Available", "False", "", "", "2026-01-01T00:00:00Z")});
  SetKCP("c1-kcp", 1, 0);
  SetMachine("c1-cp-1", true, "Provisioning", "v1.30.1", false);
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  int poll = 1;
  std::vector<int> patched_on;
  int patches_seen = 0;
  int marks = 0;
  hook_.on_sleep = [&](auto) {
    // Runs in the sleep after a poll and before the number is raised, so a new patch is booked to
    // the poll that sent it.
    if (Patches() != patches_seen) {
      patches_seen = Patches();
      patched_on.push_back(poll);
      auto stored = standin_->Object("cluster.x-k8s.io/v1beta2", "Cluster", "default", "c1");
      // Adds one for each patch after which the stored cluster carries the annotation, so a patch
      // that did not write it would leave marks short.
      marks +=
          stored && stored->at("metadata").contains("annotations") &&
          stored->at("metadata").at("annotations").contains("MKGOperationLastObservedTimestamp");
    }
    ++poll;
    // The new time is built from the poll number, "00:03:00" and then "00:06:00", so both differ
    // from what was stored before.
    if (poll == 3 || poll == 6)
      SetCluster({Cond("ControlPlaneInitialized", "True"), Cond("ControlPlaneAvailable", "False"),
                  Cond("InfrastructureReady", "True"),
                  Cond("Available", "False", "", "", fmt::format("2026-01-01T00:0{}:00Z", poll))});
    // Makes the creation check pass on poll 8. Success returns before the comparison, so this
    // change sends no patch.
    if (poll == 8)
      SetCluster({Cond("ControlPlaneInitialized", "True"), Cond("ControlPlaneAvailable", "True"),
                  Cond("InfrastructureReady", "True"), Cond("Available", "True")});
  };
  ASSERT_TRUE(client->WaitForClusterInitialized("c1", "default"));
  EXPECT_EQ(Polls(), 8);
  EXPECT_EQ(patched_on, (std::vector<int>{3, 6}));
  EXPECT_EQ(marks, 2);
}

TEST_F(WaitsTest, UpdateWaitsSleepAMinuteFirstAndUseTheVersionClient) {
  HealthyCluster();
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitK8sVersionUpdateForCPNodes("c1", "default", "v1.31.0", client.get()));
  ASSERT_FALSE(hook_.sleeps.empty());
  // The minute comes before the first poll, so it is recorded even though the check passes at
  // once.
  EXPECT_EQ(hook_.sleeps.front(), 60s);
  EXPECT_EQ(Polls(), 1);
  EXPECT_NE(Logged().find("waiting for kubernetes version v1.31.0 update\n"), std::string::npos);

  // Workers still at v1.30.1 never reach v1.31.0; nothing changes, so the unchanged limit ends it.
  hook_ = {};
  standin_->ClearRequests();
  auto st = client->WaitK8sVersionUpdateForWorkerNodes("c1", "default", "v1.31.0", client.get());
  EXPECT_EQ(ErrorText(st), "timed out waiting for update to complete");
  EXPECT_EQ(Polls(), 121);
  // The minute, then 120 sleeps between 121 polls: 1860s in all.
  EXPECT_EQ(hook_.Elapsed(), 60s + 120 * 15s);
  std::string logged = Logged();
  EXPECT_NE(logged.find("worker machines [c1-md-0-a c1-md-0-b] are still not upgraded, retrying"),
            std::string::npos);
}

TEST_F(WaitsTest, AWorkerWithoutAVersionIsNotUpgraded) {
  HealthyCluster();
  // One worker is at the target and the other reports no version, so the wait must hang on the
  // second alone.
  SetMachine("c1-md-0-a", false, "Running", "v1.31.0");
  SetMachine("c1-md-0-b", false, "Running", "");
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  int poll = 0;
  hook_.on_sleep = [&](auto d) {
    // The settling minute is not a sleep between polls and must not be counted.
    if (d == 60s) return;
    // The third sleep between polls follows poll 3, so poll 4 is the first to see the version.
    if (++poll == 3) SetMachine("c1-md-0-b", false, "Running", "v1.31.0");
  };
  ASSERT_TRUE(client->WaitK8sVersionUpdateForWorkerNodes("c1", "default", "v1.31.0", nullptr));
  EXPECT_EQ(Polls(), 4);
  // Only the worker without a version is named, so the finished one has dropped out of the list.
  EXPECT_NE(Logged().find("worker machines [c1-md-0-b] are still not upgraded, retrying"), std::string::npos);
}

// Keeps the standstill counter at zero by changing the cluster before each poll, which leaves the
// overall limit of 5400s / 15s = 360 intervals to end the wait.
TEST_F(WaitsTest, ChangingStateStillEndsOnThe361stPoll) {
  HealthyCluster();
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  int poll = 1;
  auto state = [&] {
    SetCluster({Cond("ControlPlaneInitialized", "True"),
                Cond("ControlPlaneAvailable", "False", "RollingOut", "",
                     fmt::format("2026-01-01T00:00:{:02d}Z", poll % 60))});
  };
  state();
  hook_.on_sleep = [&](auto d) {
    if (d == 60s) return;
    ++poll;
    state();
  };
  auto st = client->WaitK8sVersionUpdateForCPNodes("c1", "default", "", nullptr);
  EXPECT_EQ(ErrorText(st), "timed out waiting for update to complete");
  EXPECT_EQ(Polls(), 361);
  // Poll 1 sends no patch and polls 2 to 361 send one each; the last is sent because the patch
  // comes before the limits are tested.
  EXPECT_EQ(Patches(), 360);
}

TEST_F(WaitsTest, CallerCheckReplacesTheBuiltInUpdateCheck) {
  HealthyCluster();
  // Declared before the client, so it outlives the client that refers to it.
  VerificationClientFactory factory;
  int calls = 0;
  factory.VerifyKubernetesUpgradeFunc = [&](const ClusterStatusInfo& info,
                                            const std::string& version) -> errors::Status {
    EXPECT_EQ(version, "v9.9.9");
    EXPECT_EQ(info.cluster_object.metadata.name, "c1");
    // Fails twice and passes on the third call, which shows that an error from the caller's check
    // means another poll.
    if (++calls < 3) return errors::Fail(errors::New("not yet"));
    return {};
  };
  auto client = MustConnectFast(&factory);
  ASSERT_TRUE(client);
  // The built-in check would fail at once on the version.
  ASSERT_TRUE(client->WaitK8sVersionUpdateForWorkerNodes("c1", "default", "v9.9.9", client.get()));
  EXPECT_EQ(calls, 3);
}

TEST_F(WaitsTest, WaitForClusterReady) {
  HealthyCluster();
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForClusterReady("c1", "default", true));
  // Keeps the reads of namespaced objects and drops the other requests the client makes.
  std::vector<std::string> reads;
  for (const auto& line : RequestLines())
    if (line.find("/namespaces/") != std::string::npos) reads.push_back(line);
  // The order matters: cluster, control plane, deployments, machines. One request each shows that
  // every step passed on its first poll.
  EXPECT_EQ(reads, (std::vector<std::string>{
                       "GET /apis/cluster.x-k8s.io/v1beta2/namespaces/default/clusters/c1",
                       "GET "
                       "/apis/controlplane.cluster.x-k8s.io/v1beta2/namespaces/default/"
                       "kubeadmcontrolplanes?labelSelector=cluster.x-k8s.io%2Fcluster-name%3Dc1",
                       "GET "
                       "/apis/cluster.x-k8s.io/v1beta2/namespaces/default/"
                       "machinedeployments?labelSelector=cluster.x-k8s.io%2Fcluster-name%3Dc1",
                       "GET "
                       "/apis/cluster.x-k8s.io/v1beta2/namespaces/default/"
                       "machines?labelSelector=cluster.x-k8s.io%2Fcluster-name%3Dc1",
                   }));

  // Without the replica checks a machine deployment short of replicas is not looked at, but a
  // machine without a node keeps the wait going until the operation time-out.
  SetMD("c1-md-0", 2, 1);
  SetMachine("c1-md-0-b", false, "Provisioning", "v1.30.1", false);
  standin_->ClearRequests();
  hook_ = {};
  auto st = client->WaitForClusterReady("c1", "default", false);
  EXPECT_EQ(ErrorText(st), "machine c1-md-0-b is still being provisioned");
  // The cluster read passes at once, so the whole operation time-out is spent on the machines.
  EXPECT_EQ(hook_.Elapsed(), 1800s);
  EXPECT_EQ(
      CountRequests("GET /apis/cluster.x-k8s.io/v1beta2/namespaces/default/machinedeployments"), 0);

  hook_ = {};
  st = client->WaitForClusterReady("c1", "default", true);
  // The deployment is tested before the machines, so its error comes out although the same machine
  // is still not ready.
  EXPECT_EQ(ErrorText(st),
            "worker nodes are still being created for MachineDeployment 'c1-md-0', "
            "DesiredReplicas=2 Replicas=2 ReadyReplicas=1 UpToDateReplicas=1");
}

// A failed reconciliation does not end the wait early: it is retried until the time-out, and its
// message is then what the caller gets.
TEST_F(WaitsTest, WaitForPackageInstall) {
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  Put({{"apiVersion", "packaging.brisco.dev/v1alpha1"},
       {"kind", "PackageInstall"},
       {"metadata", {{"name", "cni"}, {"namespace", "pkgs"}}},
       {"status",
        {{"conditions", {{{"type", "ReconcileFailed"}}}}, {"usefulErrorMessage", "bad values"}}}});
  struct Case {
    Duration timeout;
    Duration waited;
  };
  // Zero stands for the default of 1500s, while 30s is taken as given.
  for (const auto& c : {Case{0s, 1500s}, Case{30s, 30s}}) {
    hook_ = {};
    auto st = client->WaitForPackageInstall("cni", "pkgs", c.timeout);
    EXPECT_EQ(ErrorText(st), "package reconciliation failed. package: cni, reason: bad values");
    EXPECT_EQ(hook_.Elapsed(), c.waited);
  }
  int sleeps = 0;
  hook_ = {};
  hook_.on_sleep = [&](auto) {
    // The package turns good in the second sleep, so the third read passes after 2 * 10s.
    if (++sleeps == 2)
      Put({{"apiVersion", "packaging.brisco.dev/v1alpha1"},
           {"kind", "PackageInstall"},
           {"metadata", {{"name", "cni"}, {"namespace", "pkgs"}}},
           {"status", {{"conditions", {{{"type", "ReconcileSucceeded"}}}}}}});
  };
  ASSERT_TRUE(client->WaitForPackageInstall("cni", "pkgs", 0s));
  EXPECT_EQ(hook_.Elapsed(), 20s);
}

TEST_F(WaitsTest, WaitForResourceDeletion) {
  HealthyCluster();
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  auto machine = NewGenericObject(kinds::kMachine);

  auto st =
      client->WaitForResourceDeletion(machine.get(), "c1-md-0-a", "default", nullptr, std::nullopt);
  EXPECT_EQ(ErrorText(st), "missing pollOptions");
  // The missing poll options are refused before any request is sent.
  EXPECT_TRUE(RequestLines().empty());

  // A list is a runtime object but has no object metadata, so it must be refused as a target.
  auto list = NewGenericList(kinds::kMachine);
  st = client->WaitForResourceDeletion(list.get(), "c1-md-0-a", "default", nullptr,
                                       PollOptions{5s, 60s});
  EXPECT_EQ(ErrorText(st), "invalid object type");

  st = client->WaitForResourceDeletion(machine.get(), "c1-md-0-a", "default", nullptr,
                                       PollOptions{5s, 60s});
  EXPECT_EQ(ErrorText(st), "resource is still present");
  // hook_ has not been cleared since the start, so exactly 60s also proves that the two refused
  // calls did not sleep.
  EXPECT_EQ(hook_.Elapsed(), 60s);

  int sleeps = 0;
  hook_ = {};
  hook_.on_sleep = [&](auto) {
    // The object goes in the third sleep, so the reads at 0s, 5s and 10s find it and the one at
    // 15s does not.
    if (++sleeps == 3)
      standin_->RemoveObject("cluster.x-k8s.io/v1beta2", "Machine", "default", "c1-md-0-a");
  };
  // An empty namespace is the context's.
  ASSERT_TRUE(client->WaitForResourceDeletion(machine.get(), "c1-md-0-a", "", nullptr,
                                              PollOptions{5s, 60s}));
  EXPECT_EQ(hook_.Elapsed(), 15s);
}

}  // namespace
}  // namespace pkg::clusterclient
