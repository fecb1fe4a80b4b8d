/*
 * Builds the type registry that the cluster client creates and decodes objects with. Static tables
 * list kinds by name and AddGeneric turns one such table into a registration step, while the typed
 * packages bring an AddToScheme of their own. kRegistrations puts both sorts of step into one
 * ordered table, and RegisterAll runs that table against a scheme. Registry does this once, on the
 * first call of InitScheme or GetScheme, and both share the resulting object from then on. The
 * registry refers to records by address, so the tables have to live as long as it does.
 */
#include "pkg/clusterclient/scheme.h"

#include "apis/addonconfigs/cni/v1alpha1/types.gen.h"
#include "apis/addonconfigs/cpi/v1alpha1/types.gen.h"
#include "apis/addonconfigs/csi/v1alpha1/types.gen.h"
#include "apis/cli/v1alpha1/types.gen.h"
#include "apis/config/v1alpha1/types.gen.h"
#include "apis/kubernetes/addons/v1alpha1/types.gen.h"
#include "apis/kubernetes/v1alpha1/types.gen.h"
#include "apis/run/v1alpha1/types.gen.h"
#include "apis/run/v1alpha2/types.gen.h"
#include "apis/run/v1alpha3/types.gen.h"
#include "gantrix/api/v1alpha2/types.h"
#include "pkg/api/meta/v1/generic.h"
#include "pkg/api/meta/v1/register.h"
#include "pkg/api/mxc/v1alpha1/types.gen.h"

namespace pkg::clusterclient {

namespace {

namespace metav1 = ::pkg::api::meta::v1;

// Groups of the platform and of other tools, registered by kind name over the generic object:
// the client reads and writes them as JSON with typed metadata.
struct GenericGroup {
  std::string_view group;
  std::string_view version;
  // A view, not a copy: it has to point at an array of static storage duration, because the scheme
  // hands these records out by address.
  std::span<const runtime::RecordType> types;
};

// The empty third member leaves the record without field descriptions, and the codec and factory
// of the generic object take over. Kinds made here therefore differ in name and version alone. The
// tests use the empty field list and the codec's address to tell such a record from a typed one.
constexpr runtime::RecordType Kind(std::string_view name, std::string_view version) {
  return {name, version, {}, &metav1::codec::kUnstructured, &metav1::MakeUnstructured, false};
}
// Takes the list codec and sets the final flag to true; the factory is the same one that Kind
// uses.
constexpr runtime::RecordType ListKind(std::string_view name, std::string_view version) {
  return {name, version, {}, &metav1::codec::kUnstructuredList, &metav1::MakeUnstructured, true};
}

// Expands to two initialisers: OZV_KIND("Job", "v1") yields the records Job and JobList. The list
// name is made by joining adjacent string literals, so `name` must be a literal and not a
// variable. Kinds without a list form call Kind directly.
#define OZV_KIND(name, version) Kind(name, version), ListKind(name "List", version)

// With constinit the compiler rejects a table that would need run-time initialisation. The tables
// are thus complete before any dynamic initialiser of the program could ask for the registry.
constinit const runtime::RecordType kClusterV1beta2[] = {
    OZV_KIND("Cluster", "v1beta2"),    OZV_KIND("ClusterClass", "v1beta2"),       OZV_KIND("Machine", "v1beta2"),
    OZV_KIND("MachineDeployment", "v1beta2"), OZV_KIND("MachineSet", "v1beta2"), OZV_KIND("MachinePool", "v1beta2"),
    OZV_KIND("MachineHealthCheck", "v1beta2"), OZV_KIND("MachineDrainRule", "v1beta2"),
};
// 17 kinds with a list and ten without make 44 records. Passing one of the last ten through
// OZV_KIND would also register a list name for it, such as BindingList.
constinit const runtime::RecordType kCoreV1[] = {
    OZV_KIND("Pod", "v1"),
    OZV_KIND("PodTemplate", "v1"),
    OZV_KIND("ReplicationController", "v1"),
    OZV_KIND("Service", "v1"),
    OZV_KIND("Endpoints", "v1"),
    OZV_KIND("Node", "v1"),
    OZV_KIND("Namespace", "v1"),
    OZV_KIND("Event", "v1"),
    OZV_KIND("LimitRange", "v1"),
    OZV_KIND("ResourceQuota", "v1"),
    OZV_KIND("Secret", "v1"),
    OZV_KIND("ServiceAccount", "v1"),
    OZV_KIND("ConfigMap", "v1"),
    OZV_KIND("PersistentVolume", "v1"),
    OZV_KIND("PersistentVolumeClaim", "v1"),
    OZV_KIND("ComponentStatus", "v1"),
    OZV_KIND("RangeAllocation", "v1"),
    Kind("Binding", "v1"),
    Kind("PodStatusResult", "v1"),
    Kind("SerializedReference", "v1"),
    Kind("PodLogOptions", "v1"),
    Kind("PodAttachOptions", "v1"),
    Kind("PodExecOptions", "v1"),
    Kind("PodPortForwardOptions", "v1"),
    Kind("PodProxyOptions", "v1"),
    Kind("NodeProxyOptions", "v1"),
    Kind("ServiceProxyOptions", "v1"),
};
constinit const runtime::RecordType kAppsV1[] = {
    OZV_KIND("Deployment", "v1"), OZV_KIND("StatefulSet", "v1"),        OZV_KIND("DaemonSet", "v1"),
    OZV_KIND("ReplicaSet", "v1"), OZV_KIND("ControllerRevision", "v1"),
};
constinit const runtime::RecordType kClusterctlV1alpha3[] = {OZV_KIND("Provider", "v1alpha3")};
constinit const runtime::RecordType kControlPlaneV1beta2[] = {
    OZV_KIND("KubeadmControlPlane", "v1beta2"),
    OZV_KIND("KubeadmControlPlaneTemplate", "v1beta2"),
};
constinit const runtime::RecordType kInfrastructureV1beta2[] = {
    OZV_KIND("NimbaraCluster", "v1beta2"),         OZV_KIND("NimbaraClusterTemplate", "v1beta2"),
    OZV_KIND("NimbaraClusterIdentity", "v1beta2"), OZV_KIND("NimbaraMachine", "v1beta2"),
    OZV_KIND("NimbaraMachineTemplate", "v1beta2"), OZV_KIND("NimbaraVM", "v1beta2"),
    OZV_KIND("NimbaraFailureDomain", "v1beta2"),   OZV_KIND("NimbaraDeploymentZone", "v1beta2"),
};
constinit const runtime::RecordType kBootstrapV1beta2[] = {
    OZV_KIND("KubeadmConfig", "v1beta2"),
    OZV_KIND("KubeadmConfigTemplate", "v1beta2"),
};
constinit const runtime::RecordType kBatchV1[] = {OZV_KIND("Job", "v1"), OZV_KIND("CronJob", "v1")};
constinit const runtime::RecordType kApiextensionsV1[] = {OZV_KIND("CustomResourceDefinition", "v1")};
constinit const runtime::RecordType kRbacV1[] = {
    OZV_KIND("Role", "v1"),
    OZV_KIND("ClusterRole", "v1"),
    OZV_KIND("RoleBinding", "v1"),
    OZV_KIND("ClusterRoleBinding", "v1"),
};
constinit const runtime::RecordType kAddonsV1beta2[] = {
    OZV_KIND("ClusterResourceSet", "v1beta2"),
    OZV_KIND("ClusterResourceSetBinding", "v1beta2"),
};
constinit const runtime::RecordType kPackagingV1alpha1[] = {
    OZV_KIND("PackageInstall", "v1alpha1"),
    OZV_KIND("PackageRepository", "v1alpha1"),
};
constinit const runtime::RecordType kDataPackagingV1alpha1[] = {
    OZV_KIND("Package", "v1alpha1"),
    OZV_KIND("PackageMetadata", "v1alpha1"),
};
constinit const runtime::RecordType kPlyxctrlV1alpha1[] = {OZV_KIND("App", "v1alpha1")};

#undef OZV_KIND

// The group is a template argument, so each instance is a plain function that fits the `add`
// member of Registration without any captured state. The first kind that the scheme refuses ends
// the step with its error; kinds added before it stay registered.
template <const GenericGroup& G>
api::errors::Status AddGeneric(runtime::Scheme& scheme) {
  const runtime::GroupVersion gv{std::string(G.group), std::string(G.version)};
  // Iterates by reference on purpose: a copy would give the scheme the address of a loop variable
  // that is gone after the iteration.
  for (const auto& type : G.types)
    if (auto st = scheme.AddKnownType(gv, type); !st) return st;
  // Reached after all kinds of the group were accepted; an earlier failure skips this call for the
  // group version.
  return metav1::AddToGroupVersion(scheme, gv);
}

// These objects serve as reference template arguments, which requires static storage duration; a
// local GenericGroup could not be passed to AddGeneric.
constexpr GenericGroup kClusterGroup{"cluster.x-k8s.io", "v1beta2", kClusterV1beta2};
constexpr GenericGroup kCoreGroup{"", "v1", kCoreV1};
constexpr GenericGroup kAppsGroup{"apps", "v1", kAppsV1};
constexpr GenericGroup kClusterctlGroup{"clusterctl.cluster.x-k8s.io", "v1alpha3", kClusterctlV1alpha3};
constexpr GenericGroup kControlPlaneGroup{"controlplane.cluster.x-k8s.io", "v1beta2", kControlPlaneV1beta2};
constexpr GenericGroup kInfrastructureGroup{"infrastructure.cluster.x-k8s.io", "v1beta2", kInfrastructureV1beta2};
constexpr GenericGroup kBootstrapGroup{"bootstrap.cluster.x-k8s.io", "v1beta2", kBootstrapV1beta2};
constexpr GenericGroup kBatchGroup{"batch", "v1", kBatchV1};
constexpr GenericGroup kApiextensionsGroup{"apiextensions.k8s.io", "v1", kApiextensionsV1};
constexpr GenericGroup kRbacGroup{"rbac.authorization.k8s.io", "v1", kRbacV1};
constexpr GenericGroup kAddonsGroup{"addons.cluster.x-k8s.io", "v1beta2", kAddonsV1beta2};
constexpr GenericGroup kPackagingGroup{"packaging.brisco.dev", "v1alpha1", kPackagingV1alpha1};
constexpr GenericGroup kDataPackagingGroup{"data.packaging.brisco.dev", "v1alpha1", kDataPackagingV1alpha1};
constexpr GenericGroup kPlyxctrlGroup{"plyxctrl.zorvi.io", "v1alpha1", kPlyxctrlV1alpha1};

// The group and version of a row are what callers of SchemeRegistrations see, but the step
// registers under the names held in its own GenericGroup or package. The two must agree, so a
// version bump has to touch the row, the GenericGroup and its kind table together. 14 rows are
// generic and 12 typed; the test repeats the table, so a new or moved row has to change there too.
constexpr Registration kRegistrations[] = {
    {"cluster.x-k8s.io", "v1beta2", &AddGeneric<kClusterGroup>},
    {"", "v1", &AddGeneric<kCoreGroup>},
    {"apps", "v1", &AddGeneric<kAppsGroup>},
    {"clusterctl.cluster.x-k8s.io", "v1alpha3", &AddGeneric<kClusterctlGroup>},
    {"controlplane.cluster.x-k8s.io", "v1beta2", &AddGeneric<kControlPlaneGroup>},
    {"run.mirel.corvan.com", "v1alpha2", &::apis::run::v1alpha2::AddToScheme},
    {"infrastructure.cluster.x-k8s.io", "v1beta2", &AddGeneric<kInfrastructureGroup>},
    {"bootstrap.cluster.x-k8s.io", "v1beta2", &AddGeneric<kBootstrapGroup>},
    {"run.mirel.corvan.com", "v1alpha1", &::apis::run::v1alpha1::AddToScheme},
    {"batch", "v1", &AddGeneric<kBatchGroup>},
    {"clusters.mxc.cloud.corvan.com", "v1alpha1", &::pkg::api::mxc::v1alpha1::AddToScheme},
    {"apiextensions.k8s.io", "v1", &AddGeneric<kApiextensionsGroup>},
    {"rbac.authorization.k8s.io", "v1", &AddGeneric<kRbacGroup>},
    {"addons.cluster.x-k8s.io", "v1beta2", &AddGeneric<kAddonsGroup>},
    {"run.mirel.corvan.com", "v1alpha3", &::apis::run::v1alpha3::AddToScheme},
    {"packaging.brisco.dev", "v1alpha1", &AddGeneric<kPackagingGroup>},
    {"cli.mirel.corvan.com", "v1alpha1", &::apis::cli::v1alpha1::AddToScheme},
    {"config.mirel.corvan.com", "v1alpha1", &::apis::config::v1alpha1::AddToScheme},
    {"data.packaging.brisco.dev", "v1alpha1", &AddGeneric<kDataPackagingGroup>},
    {"plyxctrl.zorvi.io", "v1alpha1", &AddGeneric<kPlyxctrlGroup>},
    {"csi.mirel.corvan.com", "v1alpha1", &::apis::addonconfigs::csi::v1alpha1::AddToScheme},
    {"cpi.mirel.corvan.com", "v1alpha1", &::apis::addonconfigs::cpi::v1alpha1::AddToScheme},
    {"cni.mirel.corvan.com", "v1alpha1", &::apis::addonconfigs::cni::v1alpha1::AddToScheme},
    {"kubernetes.corvan.com", "v1alpha1", &::apis::kubernetes::v1alpha1::AddToScheme},
    {"addons.kubernetes.corvan.com", "v1alpha1", &::apis::kubernetes::addons::v1alpha1::AddToScheme},
    {"gantrix.corvan.com", "v1alpha2", &::gantrix::api::v1alpha2::AddToScheme},
};

// Never destroyed: taking the registry's thousands of entries apart at exit only delays the end
// of every command.
runtime::Scheme& Registry() {
  // Initialisation of a function-local static runs once, even if several threads arrive together.
  // A registration step must not call InitScheme or GetScheme, since re-entering this initialiser
  // is undefined behaviour.
  static runtime::Scheme& scheme = *new runtime::Scheme([] {
    // The name given here ends up in lookup errors, as in: no kind "Nope" is registered for
    // version "v1" in scheme "pkg/clusterclient".
    runtime::Scheme s("pkg/clusterclient");
    RegisterAll(s, kRegistrations);
    return s;
  }());
  return scheme;
}

}  // namespace

// The view covers a constant table, so it stays valid for the whole run, and calling this does not
// build the registry.
std::span<const Registration> SchemeRegistrations() { return kRegistrations; }

void RegisterAll(runtime::Scheme& scheme, std::span<const Registration> steps) {
  // The cast drops the returned status. A group that failed to register shows up later, when a
  // lookup of one of its kinds reports that no such kind is registered.
  for (const auto& step : steps) (void)step.add(scheme);
}

void InitScheme() { Registry(); }

const runtime::Scheme& GetScheme() { return Registry(); }

}  // namespace pkg::clusterclient
