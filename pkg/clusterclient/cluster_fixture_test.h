#pragma once
// Test fixture: a management cluster on the API stand-in (plain HTTP, for speed) with one
// workload cluster "c1" in "default", and a clock that runs a hook before each poll so that a
// test can change the cluster between polls.

#include <functional>
#include <nlohmann/json.hpp>

#include "pkg/clusterclient/standin_fixture_test.h"
#include "pkg/clusterclient/verification.h"

namespace pkg::clusterclient::test_support {

using nlohmann::json;

/// The error's text, or empty for success.
inline std::string ErrorText(const errors::Status& st) { return st ? "" : st.error().Message(); }
template <typename T>
std::string ErrorText(const errors::Result<T>& r) {
  return r ? "" : r.error().Message();
}

/// A clock whose sleeps move time at once and then call a hook.
class HookClock final : public ::platform::kube::Clock {
 public:
  TimePoint Now() override { return now_; }
  void Sleep(Duration d) override {
    sleeps.push_back(d);
    if (d > Duration::zero()) now_ += d;
    if (on_sleep) on_sleep(d);
  }
  Duration Elapsed() const { return now_ - TimePoint{}; }

  std::function<void(Duration)> on_sleep;
  std::vector<Duration> sleeps;

 private:
  TimePoint now_{};
};

inline json Cond(const std::string& type, const std::string& status, const std::string& reason = "",
                 const std::string& message = "",
                 const std::string& time = "2026-01-01T00:00:00Z") {
  return {{"type", type},
          {"status", status},
          {"reason", reason},
          {"message", message},
          {"lastTransitionTime", time}};
}

/// Clients without the client-side rate limit, so that hundreds of polls take no real time.
class UnlimitedCrtClientFactory final : public CrtClientFactory {
 public:
  errors::Result<std::shared_ptr<CrtClient>> NewClient(const ::platform::kube::RestConfig& config,
                                                       const ClientOptions& options) override {
    auto unlimited = config;
    unlimited.qps = -1;
    return NewCrtClient(unlimited, options);
  }
};
class UnlimitedDiscoveryClientFactory final : public DiscoveryClientFactory {
 public:
  errors::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClientForConfig(
      const ::platform::kube::RestConfig& config) override {
    auto unlimited = config;
    unlimited.qps = -1;
    return NewDiscoveryClient(unlimited);
  }
};

class ClusterTest : public StandinTest {
 protected:
  /// A client of the stand-in on the hook clock, without rate limit.
  std::unique_ptr<Client> MustConnectFast(const VerificationClientFactory* factory = nullptr) {
    auto c = NewClient(kubeconfig_, "", poller_, std::make_shared<UnlimitedCrtClientFactory>(),
                       std::make_shared<UnlimitedDiscoveryClientFactory>(), nullptr, 2s, 5s, 0s,
                       factory);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) return nullptr;
    standin_->ClearRequests();
    Logged();
    return std::move(*c);
  }

  void SetUp() override {
    poller_ = std::make_shared<PollerProxy>(hook_);
    StandinTest::SetUp();
    standin_->AddManagementClusterResources();
  }

  kt::StandinOptions Options() const override {
    auto options = StandinTest::Options();
    options.tls = false;
    return options;
  }

  static json Meta(const std::string& name, json labels = json::object()) {
    labels["cluster.x-k8s.io/cluster-name"] = "c1";
    return {{"name", name}, {"namespace", "default"}, {"labels", labels}};
  }

  void Put(json obj) {
    auto st = standin_->AddObject(std::move(obj));
    ASSERT_TRUE(st) << st.error().Message();
  }

  void SetCluster(json conditions, json spec = json::object()) {
    Put({{"apiVersion", "cluster.x-k8s.io/v1beta2"},
         {"kind", "Cluster"},
         {"metadata", Meta("c1")},
         {"spec", spec},
         {"status", {{"conditions", std::move(conditions)}}}});
  }
  void SetKCP(const std::string& name, int desired, int ready) {
    Put({{"apiVersion", "controlplane.cluster.x-k8s.io/v1beta2"},
         {"kind", "KubeadmControlPlane"},
         {"metadata", Meta(name)},
         {"spec", {{"replicas", desired}}},
         {"status",
          {{"replicas", desired}, {"readyReplicas", ready}, {"upToDateReplicas", ready}}}});
  }
  void SetMD(const std::string& name, int desired, int ready) {
    Put({{"apiVersion", "cluster.x-k8s.io/v1beta2"},
         {"kind", "MachineDeployment"},
         {"metadata", Meta(name)},
         {"spec", {{"replicas", desired}}},
         {"status",
          {{"replicas", desired}, {"readyReplicas", ready}, {"upToDateReplicas", ready}}}});
  }
  /// A machine of c1; an empty version leaves spec.version out.
  void SetMachine(const std::string& name, bool control_plane, const std::string& phase,
                  const std::string& version, bool has_node = true) {
    json labels = json::object();
    if (control_plane) labels["cluster.x-k8s.io/control-plane"] = "";
    json status = {{"phase", phase}};
    if (has_node) status["nodeRef"] = {{"name", name + "-node"}};
    Put({{"apiVersion", "cluster.x-k8s.io/v1beta2"},
         {"kind", "Machine"},
         {"metadata", Meta(name, labels)},
         {"spec", version.empty() ? json::object() : json{{"version", version}}},
         {"status", status}});
  }

  /// A healthy cluster: one control-plane machine, one machine deployment with two workers.
  void HealthyCluster() {
    SetCluster({Cond("ControlPlaneInitialized", "True"), Cond("ControlPlaneAvailable", "True"),
                Cond("InfrastructureReady", "True"), Cond("Available", "True")});
    SetKCP("c1-kcp", 1, 1);
    SetMD("c1-md-0", 2, 2);
    SetMachine("c1-cp-1", true, "Running", "v1.30.1");
    SetMachine("c1-md-0-a", false, "Running", "v1.30.1");
    SetMachine("c1-md-0-b", false, "Running", "v1.30.1");
  }

  /// Requests whose line begins with `prefix`.
  int CountRequests(const std::string& prefix) {
    int n = 0;
    for (const auto& line : RequestLines()) n += line.starts_with(prefix);
    return n;
  }
  /// Polls of a cluster wait so far: each reads the cluster's control planes once.
  int Polls() {
    return CountRequests(
        "GET /apis/controlplane.cluster.x-k8s.io/v1beta2/namespaces/default/kubeadmcontrolplanes");
  }
  int Patches() {
    return CountRequests("PATCH /apis/cluster.x-k8s.io/v1beta2/namespaces/default/clusters/c1");
  }

  HookClock hook_;
};

}  // namespace pkg::clusterclient::test_support
