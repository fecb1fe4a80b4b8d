#pragma once
// Objects of the kinds the client registers by name (cluster-lifecycle, package, secret and
// provider kinds): making them from the registry and reading their JSON members.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/api/meta/v1/unstructured.h"
#include "pkg/api/runtime/gvk.h"

namespace pkg::clusterclient {

namespace metav1 = ::pkg::api::meta::v1;
namespace runtime = ::pkg::api::runtime;

/// Kinds the cluster operations read and write.
namespace kinds {
inline const runtime::GroupVersionKind kCluster{"cluster.x-k8s.io", "v1beta2", "Cluster"};
inline const runtime::GroupVersionKind kMachine{"cluster.x-k8s.io", "v1beta2", "Machine"};
inline const runtime::GroupVersionKind kMachineDeployment{"cluster.x-k8s.io", "v1beta2",
                                                          "MachineDeployment"};
inline const runtime::GroupVersionKind kKubeadmControlPlane{"controlplane.cluster.x-k8s.io",
                                                            "v1beta2", "KubeadmControlPlane"};
inline const runtime::GroupVersionKind kPackageInstall{"packaging.brisco.dev", "v1alpha1",
                                                       "PackageInstall"};
inline const runtime::GroupVersionKind kPackage{"data.packaging.brisco.dev", "v1alpha1", "Package"};
inline const runtime::GroupVersionKind kMirelKubernetesRelease{"run.mirel.corvan.com", "v1alpha1",
                                                               "MirelKubernetesRelease"};
inline const runtime::GroupVersionKind kProvider{"clusterctl.cluster.x-k8s.io", "v1alpha3",
                                                 "Provider"};
inline const runtime::GroupVersionKind kSecret{"", "v1", "Secret"};
}  // namespace kinds

/// A new empty object of a kind registered by name.
std::unique_ptr<metav1::Unstructured> NewGenericObject(const runtime::GroupVersionKind& gvk);
/// A new empty list of the kind's objects.
std::unique_ptr<metav1::UnstructuredList> NewGenericList(const runtime::GroupVersionKind& gvk);
/// The object as one of the kind, or null for a value of another type.
const metav1::Unstructured* AsKind(const runtime::Object& obj,
                                   const runtime::GroupVersionKind& gvk);
/// The list as a list of the kind's objects, or null.
const metav1::UnstructuredList* AsListOf(const runtime::Object& obj,
                                         const runtime::GroupVersionKind& gvk);

/// The member at `path` below the object's top level, or null when any step is missing or not
/// an object.
const runtime::Json* Member(const metav1::Unstructured& obj,
                            std::initializer_list<std::string_view> path);
/// The text at `path`; empty when missing or not a text.
std::string TextAt(const metav1::Unstructured& obj, std::initializer_list<std::string_view> path);
/// The integer at `path`, if there is one.
std::optional<long long> IntAt(const metav1::Unstructured& obj,
                               std::initializer_list<std::string_view> path);

/// One entry of "status.conditions", by type.
struct Condition {
  std::string status;
  std::string reason;
  std::string message;
  std::string last_transition_time;
};
std::optional<Condition> FindCondition(const metav1::Unstructured& obj, std::string_view type);
/// Whether the condition is present with that status ("True" or "False").
bool ConditionIs(const metav1::Unstructured& obj, std::string_view type, std::string_view status);

/// Whether the object was read at all (an empty object stands for a failed read).
bool HasContent(const metav1::Unstructured& obj);

}  // namespace pkg::clusterclient
