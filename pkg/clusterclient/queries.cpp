/*
 * Answers questions about the cluster and makes a few small changes, building on the client's
 * generic list, get, patch and delete calls. Clusters, providers, secrets and packages travel as
 * unstructured objects whose fields are read by path, while releases and machine classes are
 * listed into typed structs. Release listing, label patches, secrets and packages are retried at
 * an interval; the other lookups make a single call. DeleteCluster depends on IsClusterClassBased,
 * so a cluster is read before it is deleted.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/clusterclient/client.h"
#include "pkg/clusterclient/generic_objects.h"
#include "pkg/clusterclient/scheme.h"
#include "pkg/log/log.h"
#include "platform/kube/base64.h"
#include "platform/kube/status_error.h"

namespace pkg::clusterclient {

namespace {

namespace kr = ::apis::kubernetes::v1alpha1;
using namespace std::chrono_literals;

constexpr Duration kReleaseInterval = 5s;
constexpr Duration kReleaseTimeout = 10s;
constexpr Duration kSecretInterval = 5s;
constexpr Duration kPackageGetInterval = 5s;
constexpr const char* kInactiveLabel = "inactive";
constexpr const char* kRequiredProviderTypes[] = {"CoreProvider", "BootstrapProvider",
                                                  "InfrastructureProvider", "ControlPlaneProvider"};

/// The objects of a kind registered by name, in one namespace or (empty) all of them.
errors::Result<std::vector<metav1::Unstructured>> ListGeneric(Client& client,
                                                              const runtime::GroupVersionKind& gvk,
                                                              const std::string& ns) {
  auto list = NewGenericList(gvk);
  ListOptions options;
  options.namespace_ = ns;
  if (auto st = client.ListResources(list.get(), options); !st) return errors::Fail(st.error());
  return std::move(list->items);
}

// Patches one label on the release `name`. With a merge patch an empty string stores the label
// with an empty value, whereas JSON null removes the key; labels not named in the patch stay.
errors::Status SetInactiveLabel(Client& client, const std::string& name, nlohmann::json value) {
  // The kind is typed in the registry: the patch goes through whatever object it makes.
  auto release = GetScheme().New(kinds::kMirelKubernetesRelease);
  if (!release)
    return errors::Fail(
        errors::Wrap(release.error(), "unable to patch the MKr object with inactive label"));
  nlohmann::json patch;
  // Indexing a null JSON value creates the nested objects, giving
  // {"metadata":{"labels":{"inactive":""}}} for a deactivation.
  patch["metadata"]["labels"][kInactiveLabel] = std::move(value);
  // The namespace is empty and PatchResource passes it on as it is, without putting the context's
  // namespace in its place.
  if (auto st = client.PatchResource(release->get(), name, "", patch.dump(),
                                     ::platform::kube::PatchType::kMergePatch,
                                     PollOptions{kReleaseInterval, kReleaseTimeout});
      !st)
    return errors::Fail(
        errors::Wrap(st.error(), "unable to patch the MKr object with inactive label"));
  return {};
}

}  // namespace

errors::Result<std::vector<kr::KubernetesRelease>> ClusterClient::GetKubernetesReleases(
    const std::string& prefix) {
  auto got =
      poller_->PollImmediateWithGetter(kReleaseInterval, kReleaseTimeout, [&]() -> GetterResult {
        // A fresh list for each attempt keeps whatever a failed one decoded out of the next.
        kr::KubernetesReleaseList list;
        if (auto st = ListResources(&list, {}); !st) return {{}, st.error()};
        return {std::move(list), std::nullopt};
      });
  if (!got) return errors::Fail(errors::Wrap(got.error(), "failed to list current Kr's"));
  // The cast matches what is stored: a successful poll holds the value of the attempt without an
  // error, which is a KubernetesReleaseList.
  auto& list = std::any_cast<kr::KubernetesReleaseList&>(*got);
  std::vector<kr::KubernetesRelease> out;
  // value_or copies the items of the lvalue list, so moving out of r leaves the list alone.
  // Missing items count as none, and an empty prefix keeps every release.
  for (auto& r : list.items.value_or(std::vector<kr::KubernetesRelease>{}))
    if (r.GetName().starts_with(prefix)) out.push_back(std::move(r));
  return out;
}

errors::Status ClusterClient::DeactivateMirelKubernetesReleases(const std::string& name) {
  return SetInactiveLabel(*this, name, "");
}

errors::Status ClusterClient::ActivateMirelKubernetesReleases(const std::string& name) {
  // null, not an empty string: deactivation stores an empty value, so only removing the key undoes
  // it.
  return SetInactiveLabel(*this, name, nullptr);
}

errors::Result<std::vector<::gantrix::api::v1alpha2::VirtualMachineClass>> ClusterClient::GetVirtualMachineClasses(
    const std::string& ns) {
  auto list = ::gantrix::api::v1alpha2::NewVirtualMachineClassList();
  ListOptions options;
  options.namespace_ = ns;
  if (auto st = ListResources(&list, options); !st) return errors::Fail(st.error());
  return std::move(list.items).value_or(std::vector<::gantrix::api::v1alpha2::VirtualMachineClass>{});
}

errors::Result<std::vector<metav1::Unstructured>> ClusterClient::ListClusters(
    const std::string& ns) {
  return ListGeneric(*this, kinds::kCluster, ns);
}

// Passes when the providers of all namespaces together cover the required types. The first type
// missing in array order is named, so with only a bootstrap and a control-plane provider the error
// says CoreProvider, although InfrastructureProvider is missing too.
errors::Status ClusterClient::IsRegionalCluster() {
  auto providers = ListGeneric(*this, kinds::kProvider, "");
  if (!providers) return errors::Fail(providers.error());
  for (const char* type : kRequiredProviderTypes) {
    bool found = false;
    for (const auto& p : *providers) found = found || TextAt(p, {"type"}) == type;
    if (!found)
      return errors::Fail(
          errors::New(fmt::format("not a valid management cluster, missing provider: {}", type)));
  }
  return {};
}

errors::Result<std::string> ClusterClient::GetSecretValue(const std::string& name,
                                                          const std::string& key,
                                                          const std::string& ns,
                                                          std::optional<PollOptions> poll) {
  // No options means the default retry here, unlike GetResource, where it means a single attempt.
  // A caller that gives none may wait for the whole operation_timeout_.
  if (!poll) poll = PollOptions{kSecretInterval, operation_timeout_};
  auto secret = NewGenericObject(kinds::kSecret);
  if (auto st = GetResource(secret.get(), name, ns, nullptr, poll); !st)
    return errors::Fail(st.error());
  // Only the fetch is retried; a secret that arrives without the key, or with a non-string value,
  // fails at once.
  const runtime::Json* value = Member(*secret, {"data", key});
  if (!value || !value->is_string())
    return errors::Fail(
        errors::New(fmt::format("Unable to obtain {} field from secret's data", "value")));
  auto bytes = ::platform::kube::Base64Decode(value->get<std::string>());
  if (!bytes) return errors::Fail(bytes.error());
  return *bytes;
}

errors::Result<std::string> ClusterClient::GetKubeConfigForCluster(
    const std::string& name, const std::string& ns, std::optional<PollOptions> poll) {
  ::pkg::log::V(4).Info("getting secret for cluster");
  // Cluster "c1" has its kubeconfig in the secret "c1-kubeconfig".
  return GetSecretValue(fmt::format("{}-{}", name, "kubeconfig"), "value", ns, poll);
}

errors::Status ClusterClient::GetPackage(const std::string& name, const std::string& ns,
                                         metav1::Unstructured& package) {
  ::pkg::log::V(9).Infof("getting package:{} in namespace:{}", name, ns);
  auto obj = NewGenericObject(kinds::kPackage);
  auto st = GetResource(obj.get(), name, ns, nullptr,
                        PollOptions{kPackageGetInterval, operation_timeout_});
  package = std::move(*obj);
  // By now `package` has been overwritten, on failure too, so a caller can't count on its earlier
  // contents.
  if (!st)
    return errors::Fail(errors::Wrap(
        st.error(), fmt::format("unable to get the package: '{}' in namespace: '{}'", name, ns)));
  return {};
}

errors::Result<bool> ClusterClient::IsClusterClassBased(const std::string& name,
                                                        const std::string& ns) {
  auto cluster = NewGenericObject(kinds::kCluster);
  if (auto st = GetResource(cluster.get(), name, ns, nullptr, std::nullopt); !st)
    return errors::Fail(st.error());
  const runtime::Json* topology = Member(*cluster, {"spec", "topology"});
  // A class name is required besides a non-empty topology: {"classRef":{"name":""}} is not
  // class-based.
  return topology && topology->is_object() && !topology->empty() &&
         !TextAt(*cluster, {"spec", "topology", "classRef", "name"}).empty();
}

errors::Status ClusterClient::DeleteCluster(const std::string& name, const std::string& ns) {
  auto class_based = IsClusterClassBased(name, ns);
  if (!class_based)
    return errors::Fail(errors::Wrap(class_based.error(), "unable to determine cluster type"));
  if (!*class_based) return errors::Fail(errors::New("unsupported cluster type"));
  // The cluster read above came from the current namespace when none was named; delete that one.
  std::string namespace_ = ns;
  if (auto st = SetNamespace(namespace_); !st) return st;
  auto cluster = NewGenericObject(kinds::kCluster);
  // DeleteResource takes no name of its own, so the object's metadata has to say what to delete.
  cluster->metadata.name = name;
  cluster->metadata.namespace_ = namespace_;
  return DeleteResource(cluster.get());
}

errors::Result<bool> ClusterClient::IsClusterExist(const std::string& name, const std::string& ns) {
  auto cluster = NewGenericObject(kinds::kCluster);
  auto st = GetResource(cluster.get(), name, ns, nullptr, std::nullopt);
  if (st) return true;
  // Only a not-found answer means false; a 403, for instance, is passed on as an error rather than
  // read as absence.
  if (::platform::kube::IsNotFound(st.error())) return false;
  return errors::Fail(st.error());
}

errors::Result<std::string> ClusterClient::GetKubernetesVersion() {
  auto v = discovery_client_->ServerVersion();
  if (!v) return errors::Fail(v.error());
  return v->git_version;
}

}  // namespace pkg::clusterclient
