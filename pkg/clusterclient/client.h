#pragma once
// The cluster client: one connection to the API server of one kubeconfig context, with the
// object, cluster and release operations that the front end runs against a management cluster.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/kubernetes/v1alpha1/types.gen.h"
#include "gantrix/api/v1alpha2/types.h"
#include "pkg/api/meta/v1/unstructured.h"
#include "pkg/api/runtime/object.h"
#include "pkg/clusterclient/crt_client.h"
#include "pkg/clusterclient/discovery_client.h"
#include "pkg/clusterclient/factories.h"
#include "pkg/clusterclient/poller.h"
#include "platform/errors/errors.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/rest_client.h"

namespace pkg::clusterclient {

namespace metav1 = ::pkg::api::meta::v1;

/// Interval and time-out of one polled operation.
struct PollOptions {
  Duration interval{};
  Duration timeout{};
};

/// A check run on an object just read; its error becomes the operation's error.
using PostVerifyrFunc = std::function<errors::Status(runtime::Object& obj)>;
/// A check run on a list just read.
using PostVerifyListrFunc = std::function<errors::Status(runtime::Object& list)>;

/// One snapshot of a cluster of the cluster-lifecycle API.
struct ClusterStatusInfo {
  std::string kubernetes_version;       ///< from a second client; empty when none was given
  metav1::Unstructured cluster_object;  ///< empty when reading it failed
  std::optional<metav1::Unstructured> kcp_object;
  std::vector<metav1::Unstructured> md_objects;
  /// Control-plane machines by "<name>-<phase>".
  std::map<std::string, metav1::Unstructured> cp_machine_objects;
  /// The other machines by "<name>-<phase>".
  std::map<std::string, metav1::Unstructured> worker_machine_objects;
  std::optional<errors::Error> retrieval_error;
};

/// A cluster's machines, split by role, by "<name>-<phase>".
struct MachineObjects {
  std::map<std::string, metav1::Unstructured> control_plane;
  std::map<std::string, metav1::Unstructured> workers;
};

/// Hooks a caller may hand to NewClient for the cluster update waits (verification.h).
struct VerificationClientFactory;

class Client {
 public:
  virtual ~Client() = default;

  virtual errors::Status ActivateMirelKubernetesReleases(const std::string& name) = 0;
  virtual errors::Status Apply(const std::string& yaml) = 0;
  virtual errors::Status ApplyFile(const std::string& path) = 0;
  virtual errors::Status ApplyFileRecursively(const std::string& path, const std::string& ns) = 0;
  /// Creates the object its metadata names; `name` and `ns` serve only the error message.
  virtual errors::Status CreateResource(runtime::Object* obj, const std::string& name,
                                        const std::string& ns, const CreateOptions& options) = 0;
  virtual errors::Status DeactivateMirelKubernetesReleases(const std::string& name) = 0;
  virtual errors::Status DeleteCluster(const std::string& name, const std::string& ns) = 0;
  virtual errors::Status DeleteResource(runtime::Object* obj) = 0;
  /// The controller client.
  virtual std::shared_ptr<CrtClient> GetClientSet() = 0;
  virtual ClusterStatusInfo GetClusterStatusInfo(const std::string& name, const std::string& ns,
                                                 Client* version_client) = 0;
  /// The cluster of the named context, else of the kubeconfig file's current context.
  virtual errors::Result<std::string> GetCurrentClusterName(const std::string& context) = 0;
  /// The kubeconfig file's current context.
  virtual errors::Result<std::string> GetCurrentKubeContext() = 0;
  virtual std::string GetCurrentKubeconfigFile() = 0;
  /// The namespace of the client's context, or "default" when it names none.
  virtual errors::Result<std::string> GetCurrentNamespace() = 0;
  virtual errors::Result<metav1::Unstructured> GetKCPObjectForCluster(const std::string& name,
                                                                      const std::string& ns) = 0;
  virtual errors::Result<std::string> GetKubeConfigForCluster(const std::string& name,
                                                              const std::string& ns,
                                                              std::optional<PollOptions> poll) = 0;
  virtual errors::Result<std::vector<::apis::kubernetes::v1alpha1::KubernetesRelease>>
  GetKubernetesReleases(const std::string& prefix) = 0;
  virtual errors::Result<std::string> GetKubernetesVersion() = 0;
  virtual errors::Result<std::vector<metav1::Unstructured>> GetMDObjectForCluster(
      const std::string& name, const std::string& ns) = 0;
  virtual errors::Result<MachineObjects> GetMachineObjectsForCluster(const std::string& name,
                                                                     const std::string& ns) = 0;
  /// Reads a package into `package`, which keeps what was read also on error.
  virtual errors::Status GetPackage(const std::string& name, const std::string& ns,
                                    metav1::Unstructured& package) = 0;
  /// Reads one object into `obj` (an empty namespace is the current one), then runs `check`.
  /// With poll options, every error but a denied request is retried until the time-out.
  virtual errors::Status GetResource(runtime::Object* obj, const std::string& name,
                                     const std::string& ns, const PostVerifyrFunc& check,
                                     std::optional<PollOptions> poll) = 0;
  /// Reads the objects of a cluster (by its cluster-name label) into `list`, then runs `check`.
  virtual errors::Status GetResourceList(runtime::Object* list, const std::string& cluster_name,
                                         const std::string& ns, const PostVerifyListrFunc& check,
                                         std::optional<PollOptions> poll) = 0;
  virtual errors::Result<std::string> GetSecretValue(const std::string& name,
                                                     const std::string& key, const std::string& ns,
                                                     std::optional<PollOptions> poll) = 0;
  virtual errors::Result<std::vector<::gantrix::api::v1alpha2::VirtualMachineClass>> GetVirtualMachineClasses(
      const std::string& ns) = 0;
  virtual errors::Result<bool> IsClusterClassBased(const std::string& name,
                                                   const std::string& ns) = 0;
  virtual errors::Result<bool> IsClusterExist(const std::string& name, const std::string& ns) = 0;
  virtual errors::Status IsRegionalCluster() = 0;
  virtual errors::Result<std::vector<metav1::Unstructured>> ListClusters(const std::string& ns) = 0;
  /// Lists into the list object `list` with the options unchanged.
  virtual errors::Status ListResources(runtime::Object* list, const ListOptions& options) = 0;
  virtual errors::Status PatchClusterObject(const std::string& name, const std::string& ns,
                                            const std::string& patch) = 0;
  virtual errors::Status PatchClusterObjectWithPollOptions(const std::string& name,
                                                           const std::string& ns,
                                                           const std::string& patch,
                                                           std::optional<PollOptions> poll) = 0;
  /// Reads the object (the namespace is used as given) and sends the patch.
  virtual errors::Status PatchResource(runtime::Object* obj, const std::string& name,
                                       const std::string& ns, const std::string& patch,
                                       ::platform::kube::PatchType type,
                                       std::optional<PollOptions> poll) = 0;
  /// Fills an empty namespace with the current one.
  virtual errors::Status SetNamespace(std::string& ns) = 0;
  virtual errors::Status UpdateResource(runtime::Object* obj, const std::string& name,
                                        const std::string& ns, const UpdateOptions& options) = 0;
  virtual errors::Status WaitForClusterInitialized(const std::string& name,
                                                   const std::string& ns) = 0;
  virtual errors::Status WaitForClusterReady(const std::string& name, const std::string& ns,
                                             bool check_replicas) = 0;
  virtual errors::Status WaitForPackageInstall(const std::string& name, const std::string& ns,
                                               Duration timeout) = 0;
  virtual errors::Status WaitForResourceDeletion(runtime::Object* obj, const std::string& name,
                                                 const std::string& ns,
                                                 const PostVerifyrFunc& check,
                                                 std::optional<PollOptions> poll) = 0;
  virtual errors::Status WaitK8sVersionUpdateForCPNodes(const std::string& name,
                                                        const std::string& ns,
                                                        const std::string& version,
                                                        Client* version_client) = 0;
  virtual errors::Status WaitK8sVersionUpdateForWorkerNodes(const std::string& name,
                                                            const std::string& ns,
                                                            const std::string& version,
                                                            Client* version_client) = 0;
};

/// A client connected to the API server of `context` (the file's current context when empty)
/// of the kubeconfig file at `kubeconfig_path` (the default file when empty). Absent poller or
/// factories take the defaults; a zero interval, client time-out or operation time-out takes
/// 10 s, 300 s or 1800 s. Returns only after the server has answered a version request, retried
/// every `get_client_interval` until `get_client_timeout`.
errors::Result<std::unique_ptr<Client>> NewClient(
    const std::string& kubeconfig_path, const std::string& context, std::shared_ptr<Poller> poller,
    std::shared_ptr<CrtClientFactory> crt_client_factory,
    std::shared_ptr<DiscoveryClientFactory> discovery_client_factory,
    std::shared_ptr<DynamicClientFactory> dynamic_client_factory, Duration get_client_interval,
    Duration get_client_timeout, Duration operation_timeout,
    const VerificationClientFactory* verification_client_factory);

/// The record behind Client.
class ClusterClient final : public Client {
 public:
  errors::Status ActivateMirelKubernetesReleases(const std::string& name) override;
  errors::Status Apply(const std::string& yaml) override;
  errors::Status ApplyFile(const std::string& path) override;
  errors::Status ApplyFileRecursively(const std::string& path, const std::string& ns) override;
  errors::Status CreateResource(runtime::Object* obj, const std::string& name,
                                const std::string& ns, const CreateOptions& options) override;
  errors::Status DeactivateMirelKubernetesReleases(const std::string& name) override;
  errors::Status DeleteCluster(const std::string& name, const std::string& ns) override;
  errors::Status DeleteResource(runtime::Object* obj) override;
  std::shared_ptr<CrtClient> GetClientSet() override { return client_set_; }
  ClusterStatusInfo GetClusterStatusInfo(const std::string& name, const std::string& ns,
                                         Client* version_client) override;
  errors::Result<std::string> GetCurrentClusterName(const std::string& context) override;
  errors::Result<std::string> GetCurrentKubeContext() override;
  std::string GetCurrentKubeconfigFile() override { return kube_config_path_; }
  errors::Result<std::string> GetCurrentNamespace() override;
  errors::Result<metav1::Unstructured> GetKCPObjectForCluster(const std::string& name,
                                                              const std::string& ns) override;
  errors::Result<std::string> GetKubeConfigForCluster(const std::string& name,
                                                      const std::string& ns,
                                                      std::optional<PollOptions> poll) override;
  errors::Result<std::vector<::apis::kubernetes::v1alpha1::KubernetesRelease>>
  GetKubernetesReleases(const std::string& prefix) override;
  errors::Result<std::string> GetKubernetesVersion() override;
  errors::Result<std::vector<metav1::Unstructured>> GetMDObjectForCluster(
      const std::string& name, const std::string& ns) override;
  errors::Result<MachineObjects> GetMachineObjectsForCluster(const std::string& name,
                                                             const std::string& ns) override;
  errors::Status GetPackage(const std::string& name, const std::string& ns,
                            metav1::Unstructured& package) override;
  errors::Status GetResource(runtime::Object* obj, const std::string& name, const std::string& ns,
                             const PostVerifyrFunc& check,
                             std::optional<PollOptions> poll) override;
  errors::Status GetResourceList(runtime::Object* list, const std::string& cluster_name,
                                 const std::string& ns, const PostVerifyListrFunc& check,
                                 std::optional<PollOptions> poll) override;
  errors::Result<std::string> GetSecretValue(const std::string& name, const std::string& key,
                                             const std::string& ns,
                                             std::optional<PollOptions> poll) override;
  errors::Result<std::vector<::gantrix::api::v1alpha2::VirtualMachineClass>> GetVirtualMachineClasses(
      const std::string& ns) override;
  errors::Result<bool> IsClusterClassBased(const std::string& name, const std::string& ns) override;
  errors::Result<bool> IsClusterExist(const std::string& name, const std::string& ns) override;
  errors::Status IsRegionalCluster() override;
  errors::Result<std::vector<metav1::Unstructured>> ListClusters(const std::string& ns) override;
  errors::Status ListResources(runtime::Object* list, const ListOptions& options) override;
  errors::Status PatchClusterObject(const std::string& name, const std::string& ns,
                                    const std::string& patch) override;
  errors::Status PatchClusterObjectWithPollOptions(const std::string& name, const std::string& ns,
                                                   const std::string& patch,
                                                   std::optional<PollOptions> poll) override;
  errors::Status PatchResource(runtime::Object* obj, const std::string& name, const std::string& ns,
                               const std::string& patch, ::platform::kube::PatchType type,
                               std::optional<PollOptions> poll) override;
  errors::Status SetNamespace(std::string& ns) override;
  errors::Status UpdateResource(runtime::Object* obj, const std::string& name,
                                const std::string& ns, const UpdateOptions& options) override;
  errors::Status WaitForClusterInitialized(const std::string& name, const std::string& ns) override;
  errors::Status WaitForClusterReady(const std::string& name, const std::string& ns,
                                     bool check_replicas) override;
  errors::Status WaitForPackageInstall(const std::string& name, const std::string& ns,
                                       Duration timeout) override;
  errors::Status WaitForResourceDeletion(runtime::Object* obj, const std::string& name,
                                         const std::string& ns, const PostVerifyrFunc& check,
                                         std::optional<PollOptions> poll) override;
  errors::Status WaitK8sVersionUpdateForCPNodes(const std::string& name, const std::string& ns,
                                                const std::string& version,
                                                Client* version_client) override;
  errors::Status WaitK8sVersionUpdateForWorkerNodes(const std::string& name, const std::string& ns,
                                                    const std::string& version,
                                                    Client* version_client) override;

  /// The kubeconfig file in use.
  const std::string& GetKubeConfigPath() const { return kube_config_path_; }
  /// The context asked for at construction; empty when none was.
  const std::string& current_context() const { return current_context_; }
  Duration get_client_interval() const { return get_client_interval_; }
  Duration get_client_timeout() const { return get_client_timeout_; }
  Duration operation_timeout() const { return operation_timeout_; }
  /// The default loading rules, kept when the kubeconfig path was defaulted.
  const std::optional<::platform::kube::LoadingRules>& config_loading_rules() const {
    return config_loading_rules_;
  }
  const std::shared_ptr<DiscoveryClient>& discovery_client() const { return discovery_client_; }
  const std::shared_ptr<DynamicClient>& dynamic_client() const { return dynamic_client_; }

  /// Marks the cluster object with the current time in its annotation
  /// MKGOperationLastObservedTimestamp; a failure is only logged.
  void PatchClusterWithOperationObservedTimestamp(const std::string& name, const std::string& ns);

 private:
  friend errors::Result<std::unique_ptr<Client>> NewClient(const std::string&, const std::string&,
                                                           std::shared_ptr<Poller>,
                                                           std::shared_ptr<CrtClientFactory>,
                                                           std::shared_ptr<DiscoveryClientFactory>,
                                                           std::shared_ptr<DynamicClientFactory>,
                                                           Duration, Duration, Duration,
                                                           const VerificationClientFactory*);

  struct K8ClientSet {
    std::shared_ptr<CrtClient> crt;
    std::shared_ptr<DiscoveryClient> discovery;
    std::shared_ptr<DynamicClient> dynamic;
  };

  ClusterClient() = default;
  errors::Status UpdateK8sClients(const std::string& context);
  errors::Result<::platform::kube::Config> LoadKubeconfigAndEnsureContext(
      const std::string& context) const;
  errors::Result<K8ClientSet> GetK8sClients(const ::platform::kube::Config& kubeconfig) const;

  errors::Status Get(const std::string& name, const std::string& ns, runtime::Object& obj,
                     const PostVerifyrFunc& check);
  errors::Status List(const std::string& cluster_name, const std::string& ns, runtime::Object& list,
                      const PostVerifyListrFunc& check);
  errors::Status PatchResourceOnce(runtime::Object* obj, const std::string& name,
                                   const std::string& ns, const std::string& patch,
                                   ::platform::kube::PatchType type);

  struct LongWait;
  /// The loop of the creation and update waits: polls the cluster's snapshot every 15 s until
  /// the wait's check passes or a limit is reached.
  errors::Status WaitClusterUpdateGeneric(const std::string& name, const std::string& ns,
                                    const LongWait& wait);
  errors::Status WaitK8sVersionUpdate(const std::string& name, const std::string& ns,
                                      const std::string& version, Client* version_client,
                                      bool control_plane);
  /// Sleeps on the poller's clock (the real one for a poller of another kind).
  void Sleep(Duration d);
  /// One kubectl apply, ended with its process group when `time_limit` is up.
  errors::Status KubectlApplyFileImpl(const std::string& path, bool recursive,
                                      const std::string& ns, Duration time_limit);
  errors::Status KubectlApply(const std::string& yaml, Duration time_limit);
  /// Runs `attempt` every 5 s for 30 s, stopping early on a denied request; each attempt is
  /// given the real time left of the 30 s.
  errors::Status ApplyWithRetry(const std::function<errors::Status(Duration)>& attempt);

  std::shared_ptr<CrtClient> client_set_;
  std::shared_ptr<DiscoveryClient> discovery_client_;
  std::shared_ptr<DynamicClient> dynamic_client_;
  std::string kube_config_path_;
  std::string current_context_;
  std::shared_ptr<Poller> poller_;
  std::shared_ptr<CrtClientFactory> crt_client_factory_;
  std::shared_ptr<DiscoveryClientFactory> discovery_client_factory_;
  std::shared_ptr<DynamicClientFactory> dynamic_client_factory_;
  std::optional<::platform::kube::LoadingRules> config_loading_rules_;
  Duration get_client_interval_{};
  Duration get_client_timeout_{};
  Duration operation_timeout_{};
  const VerificationClientFactory* verification_client_factory_ = nullptr;
};

/// The text of a time as the cluster annotation holds it: "2006-01-02 15:04:05.999999999
/// +0000 UTC" (UTC, trailing zeros of the fraction dropped).
std::string ObservedTimestampText(std::chrono::system_clock::time_point t);

}  // namespace pkg::clusterclient
